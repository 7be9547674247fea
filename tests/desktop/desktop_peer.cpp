// A peer program for the named event and clipboard tests: the other process
// that creates, sets and waits on events and holds, fills and reads the
// clipboard. It finds them through $OSTRELLA_RUNTIME_DIR like any program.
//
// Usage (each prints its lines on standard output):
//   desktop_peer event-create NAME [set]
//       Creates NAME (and sets it), prints "ready", then waits up to 60 s
//       on the event NAME-quit, which it creates too, and exits 0.
//   desktop_peer event-wait NAME MS...
//       Creates NAME, prints "ready", then waits MS milliseconds for each
//       argument in turn and prints "signalled" or "timeout" for each.
//   desktop_peer event-set NAME
//       Opens NAME with modify access and sets it: prints "set", or
//       "not found" and exits 3.
//   desktop_peer clip-hold QUIT
//       Opens the clipboard (prints "busy" and exits 4 if it cannot), creates
//       the event QUIT, prints "held", waits up to 60 s on QUIT and exits 0.
//   desktop_peer clip-set HEX
//       Opens the clipboard and puts the bytes HEX spells on it as text.
//   desktop_peer clip-get
//       Opens the clipboard and prints its text as hex, or "none".
// Any other failure prints its message on standard error and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/named_event.h"

namespace {

using namespace ostrella;
using namespace std::chrono_literals;

int fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message.c_str());
  return 1;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

int eventCreate(const std::string& name, bool set) {
  auto e = NamedEvent::create(name);
  if (!e) return fail("create " + name, e.error());
  if (set) (*e)->set();
  auto quit = NamedEvent::create(name + "-quit");
  if (!quit) return fail("create quit", quit.error());
  say("ready");
  return (*quit)->wait(60s) == NamedEvent::WaitResult::kSignalled ? 0 : 1;
}

int eventWait(const std::string& name, const std::vector<std::string>& waits) {
  auto e = NamedEvent::create(name);
  if (!e) return fail("create " + name, e.error());
  say("ready");
  for (const std::string& ms : waits) {
    const auto r = (*e)->wait(std::chrono::milliseconds(std::stoi(ms)));
    say(r == NamedEvent::WaitResult::kSignalled ? "signalled" : "timeout");
  }
  return 0;
}

int eventSet(const std::string& name) {
  auto e = NamedEvent::open(name, NamedEvent::Access::kModify);
  if (!e) {
    if (e.error().code != Error::Code::kNotFound) return fail("open " + name, e.error());
    say("not found");
    return 3;
  }
  (*e)->set();
  say("set");
  return 0;
}

int clipHold(const std::string& quitName) {
  auto c = Clipboard::open();
  if (!c) {
    if (c.error().code != Error::Code::kBusy) return fail("open clipboard", c.error());
    say("busy");
    return 4;
  }
  auto quit = NamedEvent::create(quitName);
  if (!quit) return fail("create " + quitName, quit.error());
  say("held");
  return (*quit)->wait(60s) == NamedEvent::WaitResult::kSignalled ? 0 : 1;
}

int clipSet(const std::string& hexText) {
  auto c = Clipboard::open();
  if (!c) return fail("open clipboard", c.error());
  if (auto st = (*c)->setText(unhex(hexText)); !st) return fail("set text", st.error());
  say("done");
  return 0;
}

int clipGet() {
  auto c = Clipboard::open();
  if (!c) return fail("open clipboard", c.error());
  auto text = (*c)->text();
  if (!text) return fail("text", text.error());
  say(text->has_value() ? hex(**text).c_str() : "none");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "event-create" && (args.size() == 2 || (args.size() == 3 && args[2] == "set"))) {
    return eventCreate(args[1], args.size() == 3);
  }
  if (verb == "event-wait" && args.size() >= 3) return eventWait(args[1], {args.begin() + 2, args.end()});
  if (verb == "event-set" && args.size() == 2) return eventSet(args[1]);
  if (verb == "clip-hold" && args.size() == 2) return clipHold(args[1]);
  if (verb == "clip-set" && args.size() == 2) return clipSet(args[1]);
  if (verb == "clip-get" && args.size() == 1) return clipGet();
  std::fprintf(stderr, "usage: desktop_peer event-create|event-wait|event-set|clip-hold|clip-set|clip-get ...\n");
  return 2;
}
