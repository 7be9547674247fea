// A library in the bridge's place that lacks its exports.
extern "C" int NotTheBridge() { return 0; }
