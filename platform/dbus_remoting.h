// Automation objects across processes over the D-Bus session bus.
//
// A server process offers some classes of its class table under a
// well-known bus name; D-Bus activation starts it on the first request. A
// client creates an object there and gets a local stand-in whose calls travel
// to that one server object: one server object per client object, ended when
// the client drops its last reference or when the client process goes away.
// Each object's calls run in the order they were made, on a thread of the
// object's own, so a slow call on one object never holds up another's.
//
// On the bus, one dispatch object creates every served object:
//   CreateObject(ay progId) -> (h socket)
// The reply carries one end of a socket pair; the object's own thread takes
// its calls on the other end and answers there, without the bus daemon in
// between. Only the holder of the socket can call the object, and the
// object ends when the socket reaches end of file. Every string, names
// included, travels byte for byte, NUL and 8-bit bytes included.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation.h"

namespace ostrella::automation::dbus {

// Where a server's classes are found on the session bus.
struct ServiceAddress {
  std::string busName;     // well-known name, the one activation knows
  std::string objectPath;  // the server's dispatch object
};

// Creates `progId` in the server that owns address.busName, which the bus
// starts when none runs. Fails with kUnavailable when no session bus is
// reachable or no server answers, kNotFound when the server offers no such
// class, and with the class's own error when creating the object fails.
Result<ObjectRef> createRemoteObject(const ServiceAddress& address, std::string_view progId);

// Serves objects of this process's class table to other processes.
class ObjectServer {
 public:
  struct Options {
    std::vector<std::string> progIds;  // the classes clients may create
    std::chrono::milliseconds idleExit = std::chrono::minutes(1);
  };

  // Connects to the session bus and takes address.busName. Fails with
  // kUnavailable without a bus, kBusy when another process owns the name.
  static Result<std::unique_ptr<ObjectServer>> start(const ServiceAddress& address, Options options);
  ~ObjectServer();
  ObjectServer(const ObjectServer&) = delete;
  ObjectServer& operator=(const ObjectServer&) = delete;

  // Serves until no object has existed for options.idleExit, then gives up
  // the name, finishes what was already sent to it and returns.
  Status run();

 private:
  struct Impl;
  explicit ObjectServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrella::automation::dbus
