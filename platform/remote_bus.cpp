// What the client and the object server share on the session bus.
#include "platform/remote_bus.h"

#include <cerrno>

namespace ostrella::automation::dbus {

namespace {

constexpr const char* kErrorPrefix = "org.ostrella.Automation.Error.";

// --- errors ---------------------------------------------------------------

struct CodeName {
  Error::Code code;
  const char* name;
};
constexpr CodeName kCodeNames[] = {
    {Error::Code::kFailed, "Failed"},         {Error::Code::kNotFound, "NotFound"},
    {Error::Code::kInvalidArgument, "InvalidArgument"}, {Error::Code::kUnavailable, "Unavailable"},
    {Error::Code::kTimeout, "Timeout"},       {Error::Code::kBusy, "Busy"},
};

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 if
// there is none (overlong forms, surrogates and code points past U+10FFFF are
// not well-formed).
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

// An error's description as a D-Bus string, which must be UTF-8 without NUL:
// a description may quote a caller's bytes (a member name, a ProgID), and one
// the bus cannot carry would turn the error into a failed reply. Bytes that
// are not UTF-8, and NUL, show as U+FFFD; it is text for people.
std::string busText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = text.front() == '\0' ? 0 : utf8SequenceLength(text);
    if (n == 0) out += "\xEF\xBF\xBD";
    else out.append(text.data(), n);
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

sdbus::Error toBusError(const Error& e) {
  for (const auto& c : kCodeNames)
    if (c.code == e.code) return sdbus::Error(std::string(kErrorPrefix) + c.name, busText(e.message));
  return sdbus::Error(std::string(kErrorPrefix) + "Failed", busText(e.message));
}

// Our own error names carry the object's error; anything else (no reply,
// unknown service, spawn failure, lost connection) means no server answered.
Error fromBusError(const sdbus::Error& e) {
  const std::string& name = e.getName();
  if (name.rfind(kErrorPrefix, 0) == 0) {
    const std::string_view suffix = std::string_view(name).substr(std::string_view(kErrorPrefix).size());
    for (const auto& c : kCodeNames)
      if (suffix == c.name) return makeError(c.code, e.getMessage());
    return makeError(e.getMessage());
  }
  return makeError(Error::Code::kUnavailable, name + ": " + e.getMessage());
}

// --- D-Bus messages underneath the binding ---------------------------------

void writeBytes(sdbus::Message& m, std::string_view bytes) {
  if (const int r = sd_bus_message_append_array(RawMessage::of(m), 'y', bytes.data(), bytes.size()); r < 0)
    throw sdbus::createError(-r, "cannot append a byte array");
}

std::string readBytes(sdbus::Message& m) {
  const void* data = nullptr;
  std::size_t size = 0;
  const int r = sd_bus_message_read_array(RawMessage::of(m), 'y', &data, &size);
  if (r < 0) throw sdbus::createError(-r, "cannot read a byte array");
  if (r == 0) throw sdbus::createError(EBADMSG, "a byte array is missing");
  return std::string(static_cast<const char*>(data), size);
}

}  // namespace ostrella::automation::dbus
