// CNetConnect over the system's interfaces and libcurl.
#include "conn_check/cnet_connect.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "common/settings.h"
#include "common/suite.h"
#include "platform/ascii.h"

namespace ostrella::netcheck {

namespace {

// Builds the flags on each call from the live interface list, the process environment and the
// suite's settings; it never sets kModemBusy.
class SystemState : public ConnectionState {
 public:
  bool connectedState(std::int32_t& flags) override {
    flags = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        const unsigned f = a->ifa_flags;
        // Each address entry is visited, so one interface with several addresses sets the same bit
        // again; a machine with only loopback up gets no interface flag.
        if (!(f & IFF_UP) || !(f & IFF_RUNNING) || (f & IFF_LOOPBACK)) continue;
        // A point-to-point link counts as a modem, anything else as a LAN; both bits can be set at
        // once.
        flags |= (f & IFF_POINTOPOINT) ? kModem : kLan;
      }
      ::freeifaddrs(list);
    }
    // A variable that is set but empty does not count as a proxy.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(var);
      if (v && *v) flags |= kProxy;
    }
    if (settings::getString(settings::ProxyType).valueOr("") == "CUSTOM" &&
        !settings::getString(settings::ProxyServer).valueOr("").empty())
      flags |= kProxy;
    // The result is only whether some flag was set; the reachability test happens later, in
    // CNetConnect::Refresh.
    return flags != 0;
  }
};

// A collection of texts: Count, Item(i) from 1, Add(text).
class TextCollection : public mailstore::ModelObject {
 public:
  // The items are a copy taken at construction, so Add changes this collection only, never the
  // sites of the CNetConnect that handed it out.
  explicit TextCollection(std::vector<std::string> items) : items_(std::move(items)) {
    addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(items_.size())); });
    addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto i = args[0].toInt32();
      if (!i) return i.error();
      // Indexes run from 1: with two items, Item(1) gives items_[0], while Item(0) and Item(3)
      // fail.
      if (*i < 1 || *i > static_cast<std::int32_t>(items_.size()))
        return makeError(Error::Code::kInvalidArgument, "Invalid procedure call or argument");
      return Variant(items_[static_cast<std::size_t>(*i - 1)]);
    });
    addMethod("Add", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
      auto t = args[0].toString();
      if (!t) return t.error();
      items_.push_back(*t);
      return Variant();
    });
  }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// Accepts a text array as it is, "^"-joined text with empty pieces dropped ("a^^b" gives "a" and
// "b"), an object read through Count and Item(1..Count), or Empty as an empty list; any other type
// is a mismatch.
Result<std::vector<std::string>> textsOf(const Variant& v) {
  if (v.type() == Variant::Type::kStringArray) return v.asStringArray();
  if (v.type() == Variant::Type::kString) {
    std::vector<std::string> out;
    for (auto s : ascii::split(v.asString(), '^'))
      if (!s.empty()) out.emplace_back(s);
    return out;
  }
  if (v.type() == Variant::Type::kObject && v.asObject()) {
    auto count = v.asObject()->call("Count");
    if (!count) return count.error();
    auto n = count->toInt32();
    if (!n) return n.error();
    std::vector<std::string> out;
    // A Count of zero or less runs no loop and gives an empty list.
    for (std::int32_t i = 1; i <= *n; ++i) {
      auto item = v.asObject()->call("Item", {i});
      if (!item) return item.error();
      auto t = item->toString();
      if (!t) return t.error();
      out.push_back(*t);
    }
    return out;
  }
  if (v.isEmpty()) return std::vector<std::string>{};
  return makeError(Error::Code::kInvalidArgument, "Type mismatch");
}

// libcurl write callback: returning the full byte count accepts the body unread; a smaller value
// would end the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

std::shared_ptr<ConnectionState> systemConnectionState() { return std::make_shared<SystemState>(); }

CNetConnect::CNetConnect(std::shared_ptr<ConnectionState> state, CheckOptions options)
    : state_(std::move(state)), options_(options) {
  // Empty pieces are dropped, so a trailing "^" adds no blank site.
  const std::string stored = settings::getSettingOrDefault(settings::KnownTestSites)
                                 .valueOr(std::string(settings::KnownTestSites.whenAbsent));
  for (auto s : ascii::split(stored, '^'))
    if (!s.empty()) sites_.emplace_back(s);

  // Each read builds a new collection from the current sites; a failed set leaves sites_ as it
  // was.
  addProperty(
      "KnownTestSites", [this]() -> Result<Variant> { return Variant(ObjectRef(std::make_shared<TextCollection>(sites_))); },
      [this](const Variant& NewVal) -> Status {
        auto texts = textsOf(NewVal);
        if (!texts) return texts.error();
        sites_ = std::move(*texts);
        return {};
      });
  // These getters call Refresh, so every read queries the state again and may download the test
  // sites.
  addProperty("Connected", [this]() -> Result<Variant> { return Variant(connected()); });
  addProperty("ConnectMode", [this]() -> Result<Variant> { return Variant(connectMode()); });
  addProperty("ConnectModeDesc", [this]() -> Result<Variant> { return Variant(connectModeDesc()); });
  addMethod("Dial", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto f = args[0].toInt32();
    if (!f) return f.error();
    return Variant(Dial(*f));
  });
  addMethod("HangUp", 0, 0, [this](std::vector<Variant>&) -> Result<Variant> { return Variant(HangUp()); });
  addMethod("Refresh", 0, 0, [this](std::vector<Variant>&) -> Result<Variant> {
    Refresh();
    return Variant();
  });
}

// Modem wins over LAN, and LAN over proxy. A modem without the busy bit keeps the system's answer
// with no download; busy modem, LAN and proxy are decided by reachable(). With no flags,
// connected_ is the system's answer and description_ keeps its last value, empty on a new object.
void CNetConnect::Refresh() {
  connected_ = state_->connectedState(flags_);
  if (flags_ & kModem) {
    description_ = "Modem";
    if (!(flags_ & kModemBusy)) return;  // a modem link is taken as the system reports it
    description_ = "Modem (Busy)";
  } else if (flags_ & kLan) {
    description_ = "LAN";
  } else if (flags_ & kProxy) {
    description_ = "Proxy Server";
  } else {
    return;
  }
  connected_ = reachable();
}

// Sites are tried in order and the first answer ends the loop; an empty list gives false.
// libcurl's global init runs once per process.
bool CNetConnect::reachable() const {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  for (const auto& site : sites_) {
    CURL* curl = curl_easy_init();
    // When a handle cannot be made, the remaining sites are not tried.
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, site.c_str());
    // Any other scheme fails for that site, and the loop moves on to the next.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, but its response still ends the transfer with CURLE_OK, as does
    // an HTTP error status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Timeouts then work without signals, which matters when this runs off the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "OstrellaConnectionChecker");
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);  // a reload, never a cached connection's word
    // With the default options, one site can take up to 5 s to connect and 10 s in all, so each
    // unreachable site adds its own wait.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Any answer opens the address, as a download would.
    if (rc == CURLE_OK) return true;
  }
  return false;
}

bool CNetConnect::connected() {
  Refresh();
  return connected_;
}

std::int32_t CNetConnect::connectMode() {
  Refresh();
  return flags_;
}

std::string CNetConnect::connectModeDesc() {
  Refresh();
  return description_;
}

// The flags are ignored and the answer is always false; the log line is written only when no
// connection is found.
bool CNetConnect::Dial(std::int32_t) {
  if (connected()) return false;
  writeLog("OstrellaConnectionChecker.CNetConnect.Dial", "this system has no dial-up connection to start");
  return false;
}

// Always false; the log line is written only when a connection is found.
bool CNetConnect::HangUp() {
  if (!connected()) return false;
  writeLog("OstrellaConnectionChecker.CNetConnect.HangUp", "this system has no dial-up connection to end");
  return false;
}

// The factory gives each object the system's state and the default timeouts.
void registerConnectionCheckerClasses() {
  automation::registerClass(suite::kNetConnectProgId, "", []() -> Result<ObjectRef> {
    return ObjectRef(std::make_shared<CNetConnect>());
  });
}

}  // namespace ostrella::netcheck
