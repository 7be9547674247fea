// The cleanse's progress on a terminal.
#include "mail_app/terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/ascii.h"

namespace ostrella::mailapp {

using automation::Variant;

namespace {

// One control of the window: its members are read and set by name and
// kept by the window, which draws after each set.
class Control : public automation::Object {
 public:
  // The window is held weakly: once its last shared owner lets it go, every member call on this
  // control fails with kNotFound.
  Control(std::weak_ptr<TerminalProgress> window, std::string name) : window_(std::move(window)), name_(std::move(name)) {}
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    auto window = window_.lock();
    if (!window) return makeError(Error::Code::kNotFound, "The window has been closed.");
    // With no arguments the member is read, and with exactly one it is assigned. The member name
    // is lowercased, so reads and writes reach the same lowercase key in the window's value map
    // whatever case the caller used.
    if (args.empty()) return window->get(name_, ascii::lower(member));
    if (args.size() != 1) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
    window->set(name_, ascii::lower(member), args[0]);
    return Variant();
  }

 private:
  std::weak_ptr<TerminalProgress> window_;
  std::string name_;
};

// A value that does not convert to a 32-bit integer, such as the empty Variant of an unset key,
// counts as 0.
std::int64_t number(const Variant& v) { return v.toInt32().valueOr(0); }

}  // namespace

TerminalProgress::TerminalProgress(std::FILE* out, bool redraw, int columns)
    : out_(out), redraw_(redraw), columns_(columns) {}

std::shared_ptr<TerminalProgress> TerminalProgress::forStandardError() {
  // Redraw mode and the width come only from a terminal. When standard error is a pipe or file,
  // captions are printed as lines and columns stays 0, which means no truncation. If the size
  // query fails on a terminal, columns also stays 0.
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  int columns = 0;
  winsize ws{};
  if (tty && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) columns = ws.ws_col;
  return std::make_shared<TerminalProgress>(stderr, tty, columns);
}

Result<Variant> TerminalProgress::invoke(std::string_view member, std::vector<Variant>& args) {
  const std::string name = ascii::lower(member);
  if (name == "refresh") {
    std::lock_guard lock(mu_);
    // Refresh repaints only in redraw mode; in line mode it writes nothing.
    if (redraw_) drawLocked();
    return Variant();
  }
  // The name was lowercased above, so lblProcessingStatus and LBLPROCESSINGSTATUS reach the same
  // control.
  for (const char* control : {"lblprocessingstatus", "lblmessagesfound", "prgbar", "cmdclose"}) {
    if (name != control) continue;
    if (!args.empty()) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
    std::lock_guard lock(mu_);
    // Controls are created on first access and cached, so repeated reads of one name return the
    // same object. If the window is not owned by a shared_ptr, weak_from_this gives an empty
    // pointer and every call on the control fails.
    auto& c = controls_[name];
    if (!c) c = std::make_shared<Control>(weak_from_this(), name);
    return Variant(c);
  }
  return makeError(Error::Code::kNotFound, "Object doesn't support this property or method: " + std::string(member));
}

void TerminalProgress::set(const std::string& control, const std::string& member, const Variant& value) {
  std::lock_guard lock(mu_);
  const std::string key = control + "." + member;
  // operator[] inserts an empty Variant for a new key, so assigning an empty value to an unset
  // member counts as no change and draws nothing.
  const bool changed = !(values_[key] == value);
  values_[key] = value;
  if (!changed) return;
  // Drawing happens under the lock taken above, so concurrent sets cannot interleave their output.
  if (redraw_) {
    drawLocked();
    return;
  }
  // Line by line: the texts, not the bar's every step.
  if (member == "caption" && (control == "lblprocessingstatus" || control == "lblmessagesfound")) {
    // A caption that fails to convert prints as an empty line.
    std::fprintf(out_, "%s\n", value.toString().valueOr("").c_str());
    std::fflush(out_);
  }
}

Variant TerminalProgress::get(const std::string& control, const std::string& member) const {
  std::lock_guard lock(mu_);
  // Expects the member in lower case, as the controls pass it; an unset member reads as an empty
  // Variant.
  auto it = values_.find(control + "." + member);
  return it == values_.end() ? Variant() : it->second;
}

std::string TerminalProgress::shown(const std::string& what) const {
  static const std::map<std::string, std::string> keys = {
      {"status", "lblprocessingstatus.caption"}, {"found", "lblmessagesfound.caption"},
      {"max", "prgbar.max"}, {"value", "prgbar.value"}, {"close", "cmdclose.caption"}};
  std::lock_guard lock(mu_);
  // keys.at throws std::out_of_range for any name outside the five listed.
  auto it = values_.find(keys.at(what));
  return it == values_.end() ? std::string() : it->second.toString().valueOr("");
}

std::string TerminalProgress::lineLocked() const {
  auto value = [&](const char* key) {
    auto it = values_.find(key);
    return it == values_.end() ? Variant() : it->second;
  };
  const std::int64_t max = number(value("prgbar.max"));
  // The upper bound is raised to 0 when max is negative, so the clamp's low bound never exceeds
  // its high bound. The value is then kept within 0..max, and a negative value shows as 0.
  const std::int64_t at = std::clamp<std::int64_t>(number(value("prgbar.value")), 0, std::max<std::int64_t>(max, 0));
  constexpr int kWidth = 24;
  // Worked example: max 200 and value 50 give 50 * 24 / 200 = 6 filled cells and 18 dashes. With
  // max 0 or below, the bar stays empty.
  const int filled = max > 0 ? static_cast<int>(at * kWidth / max) : 0;
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kWidth - filled), '-') + "] ";
  line += value("lblprocessingstatus.caption").toString().valueOr("");
  const std::string found = value("lblmessagesfound.caption").toString().valueOr("");
  if (!found.empty()) line += "  " + found;
  // With a known width of 80, a 90-byte line is cut to 79, one short of the width. Widths of 0 or
  // 1 leave the line whole.
  if (columns_ > 1 && static_cast<int>(line.size()) >= columns_) line.resize(static_cast<std::size_t>(columns_ - 1));
  return line;
}

void TerminalProgress::drawLocked() {
  // Carriage return and erase-line: the line is drawn again in place.
  std::fprintf(out_, "\r\033[K%s", lineLocked().c_str());
  std::fflush(out_);
  // Records that a line is on screen without a line feed, so finish can end it.
  drawn_ = true;
}

void TerminalProgress::finish() {
  std::lock_guard lock(mu_);
  // With no drawing done (line mode, or nothing set yet), no line feed is written. Clearing drawn_
  // makes a second call write nothing.
  if (!drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace ostrella::mailapp
