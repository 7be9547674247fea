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
#include "platform/unique_fd.h"

namespace ostrella::automation::dbus {

// Where a server's classes are found on the session bus.
struct ServiceAddress {
  std::string busName;     // well-known name, the one activation knows
  std::string objectPath;  // the server's dispatch object
};

// How long a client waits for a server.
struct ClientOptions {
  // For an object's creation, and for each call's reply: calls may wait for
  // a slow reporting service, and a server that dies closes its sockets at
  // once, so this only bounds a hung server (the call fails with kTimeout).
  std::chrono::milliseconds callTimeout = std::chrono::minutes(2);
  // From a reply's first byte to its last.
  std::chrono::milliseconds frameDeadline = std::chrono::seconds(30);
  // How long dropping an object waits for the server to have ended it.
  std::chrono::milliseconds releaseTimeout = std::chrono::seconds(10);
};

// Creates `progId` in the server that owns address.busName, which the bus
// starts when none runs. Fails with kUnavailable when no session bus is
// reachable or no server answers, kNotFound when the server offers no such
// class, and with the class's own error when creating the object fails.
Result<ObjectRef> createRemoteObject(const ServiceAddress& address, std::string_view progId,
                                     const ClientOptions& options = {});

// Serves objects of this process's class table to other processes. Each
// object has a thread of its own, owned by the server: destroying the
// server ends the objects and waits for their threads (see stop()).
class ObjectServer {
 public:
  struct Options {
    std::vector<std::string> progIds;  // the classes clients may create
    std::chrono::milliseconds idleExit = std::chrono::minutes(1);
    // From a call's first byte to its last; a client that stalls in the
    // middle of a call loses the object (its socket is closed).
    std::chrono::milliseconds frameDeadline = std::chrono::seconds(30);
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

  // Makes run() return as soon as no object is left, without waiting out
  // the idle time. Safe from any thread.
  void requestExit();

  // Ends every object: closes their sockets (their clients' calls fail with
  // kUnavailable) and waits up to `bound` for calls in progress to return.
  // Fails with kTimeout when some are still busy; the process should then
  // end without destroying the server, which waits for them.
  Status stop(std::chrono::milliseconds bound);

 private:
  struct Impl;
  explicit ObjectServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace internal {

// Creates `progId` as createRemoteObject does but hands over the object's
// socket itself, for tests that speak frames to the server directly.
Result<UniqueFd> createObjectSocket(const ServiceAddress& address, std::string_view progId);

}  // namespace internal

}  // namespace ostrella::automation::dbus
