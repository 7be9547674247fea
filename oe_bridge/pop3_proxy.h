// The POP3 filtering proxy: accepts a mail program's connections on a
// loopback address, runs the login phase itself, connects to the real
// server named in the user name ("user/server"), and from then on relays
// the dialogue both ways, handing each retrieved message to the spam engine
// and sending on the engine's text.
//
// One thread per session with non-blocking sockets under poll(): the two
// directions of a session share its dialogue state (which command each
// answer belongs to) and its TLS connection, so one thread serves both
// without locks; a relay stalled on one side still reads the other. Engine
// calls run on that thread too, watched by a process-wide watchdog that
// hands the session to a new thread when a call overruns. Every thread is
// owned and joined: stop() (or the destructor) ends the sessions and joins
// their threads within a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "oe_bridge/pop3_dialogue.h"
#include "oe_bridge/server_address.h"
#include "platform/result.h"

namespace ostrella::oe {

// The spam engine each session creates on first use and calls by name
// ("checkForSpam") with each message it judges.
inline constexpr std::string_view kEngineProgId = suite::kUtilityOEProgId;

// The answer to a connection the proxy cannot take on now (too many
// sessions, out of descriptors); RFC 3206's code for a passing condition.
inline constexpr std::string_view kBusyReply = "-ERR [SYS/TEMP] The proxy is busy, try again later\r\n";

struct ProxyOptions {
  ListenAddress listen;  // 127.0.0.1:3110
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // RFC 1939's inactivity limit: a session quiet this long in both
  // directions is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(10);
  // The whole login phase, greeting to valid USER line: a connection that
  // does not log in holds a descriptor and a thread, and anyone on this
  // machine can open one.
  std::chrono::milliseconds loginTimeout = std::chrono::minutes(1);
  // An engine that does not answer a message within this time is given up:
  // that message, and every session's messages until the engine answers
  // again, pass unexamined.
  std::chrono::milliseconds engineTimeout = std::chrono::seconds(60);
  // Sessions at once; further connections get kBusyReply. 0: derived from
  // the descriptor limit when the proxy starts (defaultMaxSessions()).
  std::size_t maxSessions = 0;
  // Read-ahead: once the client has retrieved a message, the proxy asks the
  // server (one command at a time, when it owes nothing) for the list of
  // messages and for the ones after it, and has them judged side by side
  // while the client reads; when the client asks for one, its answer is
  // ready or on its way. At most this many messages are held ahead; 0 turns
  // read-ahead off (every message is judged when the client asks for it).
  std::size_t readAhead = 16;
  // Only messages the server lists at this size or smaller are read ahead,
  // and only while the held ones add up to at most readAheadBytes.
  std::size_t readAheadMessageLimit = std::size_t{4} << 20;
  // Read-ahead starts once three messages in a row that the client asked
  // for took the engine at least this long each: a fast engine judges on
  // the session's thread sooner than any hand-over to another thread would
  // (0: from the first message on).
  std::chrono::microseconds readAheadWhenSlower = std::chrono::milliseconds(2);
  // Read-ahead also starts, however fast the engine, once the client has
  // asked for this many messages in a row each the one after the last: it
  // is walking the maildrop, and judging the next message while it reads
  // this one hides the engine's time behind the client's own (0: only for
  // a slow engine).
  std::uint32_t readAheadAfterInOrder = 2;
  std::size_t readAheadBytes = std::size_t{16} << 20;
  DialogueLimits limits;
  // Where the certificate shown to mail programs that ask for STLS is kept
  // (made there on first start, see proxy_certificate.h); empty: the proxy
  // offers no STLS and mail programs log in plainly.
  std::filesystem::path certificateFolder;
  // How long the destructor waits for the sessions' threads once it has
  // asked them to end (see Pop3Proxy::stop).
  std::chrono::milliseconds stopTimeout = std::chrono::seconds(2);
};

// Raises this process's soft descriptor limit to its hard limit (a desktop
// session's soft limit of 1024 is easily reached by idle connections);
// returns the soft limit in force afterwards.
std::uint64_t raiseDescriptorLimit();

// The session cap for the current descriptor limit: three descriptors per
// session (client, server, engine object), with headroom for the rest of
// the process, and at most 1024.
std::size_t defaultMaxSessions();

class Pop3Proxy {
 public:
  // Binds and listens (loopback addresses only) and starts the listener
  // thread. Fails when the address is not a loopback address or cannot be
  // bound.
  static Result<std::unique_ptr<Pop3Proxy>> start(const ProxyOptions& options);
  // Stops the proxy (stop(options.stopTimeout)) unless stop() already ran.
  ~Pop3Proxy();
  Pop3Proxy(const Pop3Proxy&) = delete;
  Pop3Proxy& operator=(const Pop3Proxy&) = delete;

  // The port listened on (useful with port 0).
  std::uint16_t port() const;
  // Closes the listener; sessions already running are not touched.
  void stopListening();
  bool listening() const;
  // Closes the listener, asks every session of this proxy to end (each
  // closes both its connections at its next wake-up, at once when it
  // waits) and joins their threads, waiting at most `bound`. True when all
  // have ended; false when one is still held in an engine call, which is
  // never interrupted: that thread ends its session when the call returns,
  // and is joined after it.
  bool stop(std::chrono::milliseconds bound);
  // Sessions of this proxy still running.
  std::size_t sessions() const;

  // Sessions running in this process, over every proxy.
  static std::size_t activeSessions();
  // Waits until no session runs; false on time-out (tests).
  static bool waitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct Listener;
  explicit Pop3Proxy(std::unique_ptr<Listener> listener);
  std::unique_ptr<Listener> listener_;
};

}  // namespace ostrella::oe
