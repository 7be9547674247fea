// CNetConnect: whether this computer reaches the Internet, how it is
// connected (modem, LAN, proxy), and dial-up where the system has it.
// The flags come from the system's interfaces and proxy settings; the
// reachability test downloads the known test sites with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mail_store/model_object.h"

namespace ostrella::netcheck {

using automation::ObjectRef;
using automation::Variant;

// The connection flags, as the system's connected-state call gives them.
inline constexpr std::int32_t kModem = 1;
inline constexpr std::int32_t kLan = 2;
inline constexpr std::int32_t kProxy = 4;
inline constexpr std::int32_t kModemBusy = 8;

// Where the flags come from (a seam: tests give their own).
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
  // The flags; the result says whether the system reports a connection.
  virtual bool connectedState(std::int32_t& flags) = 0;
};

// The system's state: LAN when an interface other than loopback is up and
// not a point-to-point link, modem when a point-to-point link is up, proxy
// when the environment or the suite's settings ("ProxyType" "CUSTOM" with a
// "ProxyServer") name one.
std::shared_ptr<ConnectionState> systemConnectionState();

struct CheckOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(10);
};

// Members in interface order: KnownTestSites (read; set with a collection,
// a text array or "^"-joined text), Connected, ConnectMode, ConnectModeDesc,
// Dial(Flags), HangUp, Refresh. The sites start from the setting
// "KnownTestSites".
class CNetConnect : public mailstore::ModelObject {
 public:
  explicit CNetConnect(std::shared_ptr<ConnectionState> state = systemConnectionState(), CheckOptions options = {});

  void Refresh();
  bool connected();
  std::int32_t connectMode();
  std::string connectModeDesc();
  bool Dial(std::int32_t flags);
  bool HangUp();
  std::vector<std::string> sites() const { return sites_; }
  void setSites(std::vector<std::string> sites) { sites_ = std::move(sites); }

 private:
  bool reachable() const;
  std::shared_ptr<ConnectionState> state_;
  CheckOptions options_;
  std::vector<std::string> sites_;
  bool connected_ = false;
  std::int32_t flags_ = 0;
  std::string description_;
};

// Registers "OstrellaConnectionChecker.CNetConnect".
void registerConnectionCheckerClasses();

}  // namespace ostrella::netcheck
