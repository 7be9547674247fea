// Log file and debug trace.
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "common/settings.h"

namespace ostrella {

namespace {

std::mutex gMu;  // guards the sink, and the name until it is set
std::string gProgram = "Ostrella";
// Once true, setProgram ignores further calls; only setProgramForTests overrides the name after
// that.
bool gProgramSet = false;
LogSink gSink;
std::shared_ptr<const Clock> gClock;  // null: the system clock

}  // namespace

void setProgram(std::string_view name) {
  std::lock_guard lock(gMu);
  if (gProgramSet) return;
  gProgram = name;
  gProgramSet = true;
}

// This ignores gProgramSet, so tests can switch names between cases.
void internal::setProgramForTests(std::string_view name) {
  std::lock_guard lock(gMu);
  gProgram = name;
  gProgramSet = true;
}

const std::string& programName() {
  // Set once at start-up, before threads exist; read freely afterwards.
  return gProgram;
}

std::string logDirectory() {
  if (const char* d = std::getenv("OSTRELLA_LOG_DIR"); d && *d) return d;
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".local" / "state";
  }
  return (base / "ostrella").string();
}

std::string formatLogLine(std::string_view tag, std::string_view message) {
  // gClock is copied under the lock into a local shared_ptr, so a concurrent setLogClock cannot
  // destroy the clock while wallTime runs.
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard lock(gMu);
    clock = gClock;
  }
  const std::time_t now = std::chrono::system_clock::to_time_t((clock ? *clock : systemClock()).wallTime());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const auto n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  // 5 covers "|", " | " and "\n"; the stamp "YYYY-MM-DD HH:MM:SS" is 19 characters, well within
  // the 32 bytes.
  line.reserve(n + tag.size() + message.size() + 5);
  line.append(stamp, n).append("|").append(tag).append(" | ").append(message).append("\n");
  return line;
}

void writeLog(std::string_view tag, std::string_view message) {
  const std::string line = formatLogLine(tag, message);
  std::string file;
  {
    std::lock_guard lock(gMu);
    // The sink runs while gMu is held, so a sink must neither log nor set a sink itself.
    if (gSink) {
      gSink(line);
      return;
    }
    file = gProgram + ".log";
  }
  const std::filesystem::path dir = logDirectory();
  std::error_code ec;
  // Directory errors are collected in ec and ignored; if the folder is still missing, open fails
  // and the line is dropped.
  std::filesystem::create_directories(dir, ec);
  const int fd = ::open((dir / file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps concurrent writers' lines whole.
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void debugTrace(std::string_view text) {
  // A store that cannot be read means no trace, like an absent setting.
  if (settings::getString(settings::Debug).valueOr("") != "True") return;
  // The process id tells apart the traces of several running instances of one program.
  std::string line = programName() + "[" + std::to_string(::getpid()) + "]: ";
  line.append(text).append("\n");
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(gMu);
  gSink = std::move(sink);
}

void setLogClock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(gMu);
  gClock = std::move(clock);
}

}  // namespace ostrella
