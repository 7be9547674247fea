// What the client and the object server of dbus_remoting.h share on the
// session bus: the dispatch interface's name, errors as bus errors, and byte
// arrays and descriptors in messages. Private to remote_client.cpp and
// remote_server.cpp.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace ostrella::automation::dbus {

inline constexpr const char* kInterface = "org.ostrella.Automation";

// `text` as a D-Bus string, which must be UTF-8 without NUL: bytes that are
// not UTF-8, and NUL, become U+FFFD. For error descriptions, which are text
// for people and may quote a caller's bytes.
std::string busText(std::string_view text);

// An error as the bus carries it: our own error name per code.
sdbus::Error toBusError(const Error& e);
// A bus error as ours: our own names give back their code, anything else
// (no reply, unknown service, spawn failure, lost connection) means no
// server answered and is kUnavailable.
Error fromBusError(const sdbus::Error& e);

// The binding appends and reads an array element by element, a library call
// per byte, and has no plain way to pass a descriptor; sd-bus does both in
// one piece, so those go to the message underneath.
struct RawMessage : sdbus::Message {
  static sd_bus_message* of(const sdbus::Message& m) {
    return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_));
  }
};

// Appends `bytes` to `m` as a byte array (`ay`); throws sdbus::Error.
void writeBytes(sdbus::Message& m, std::string_view bytes);
// Reads a byte array (`ay`) from `m`; throws sdbus::Error.
std::string readBytes(sdbus::Message& m);

}  // namespace ostrella::automation::dbus
