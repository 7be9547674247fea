// Shared test fixtures.
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/hive.h"
#include "platform/memory_registry.h"

// The current environment, passed unchanged to every spawned child.
extern char** environ;

namespace ostrella::testing {

namespace {

// The pointers point into `argv`'s strings and are only valid while it lives; the trailing null
// ends the list as posix_spawn requires.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR when set and not empty, else /tmp; mkdtemp replaces the X's and makes the folder with
  // mode 0700.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrella-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is kept to restore; a variable that was unset stays an empty optional.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Restores or unsets the old value, so two ScopedEnv objects for one name must end in the
  // reverse order of their creation.
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Removes every proxy variable in both spellings so clients reach the local test servers directly;
// each is put back when vars_ is destroyed.
ProxyFreeEnvironment::ProxyFreeEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

namespace {
// Returns its argument so it can be used inside the member initializers below.
std::filesystem::path makeDir(const std::filesystem::path& p) {
  std::filesystem::create_directories(p);
  ::chmod(p.c_str(), 0700);
  return p;
}
}  // namespace

// The environment variables are set before the hive is opened, and previous_ holds the store that
// was in use, to be put back on destruction.
IsolatedSettings::IsolatedSettings(const std::filesystem::path& dir)
    : dir_(dir),
      hive_("OSTRELLA_HIVE", (dir / "hive.db").string()),
      logs_("OSTRELLA_LOG_DIR", makeDir(dir / "log").string()),
      runtime_("OSTRELLA_RUNTIME_DIR", makeDir(dir / "run").string()),
      previous_(useSettingsStore(Hive::open(dir / "hive.db"))) {}

IsolatedSettings::~IsolatedSettings() { useSettingsStore(std::move(previous_)); }

void IsolatedSettings::reopenInChild() const {
  // The parent's connections must not be closed here: SQLite would think
  // this process the hive's last user and tidy its files away.
  new std::shared_ptr<Registry>(useSettingsStore(Hive::open(dir_ / "hive.db")));
}

// Empty when the program wrote no log.
std::string IsolatedSettings::log(const std::string& program) const {
  std::ifstream in(logDir() / (program + ".log"), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
  int inPipe[2], outPipe[2], errPipe[2];
  // On a pipe failure nothing is started and a default-constructed CommandResult is returned.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = -1;
  auto args = argvOf(argv);
  // posix_spawn does not search PATH, so argv[0] must be a full path; dup2 in the child clears
  // close-on-exec on descriptors 0, 1 and 2 only.
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  CommandResult result;
  // The child's ends are already closed above; only ours remain to close here.
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = "cannot start " + argv[0];
    return result;
  }
  // Feed input from a thread so a child that writes before reading cannot
  // deadlock against us.
  std::thread feeder([fd = inPipe[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const auto n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // One deadline covers the whole run, not each read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // When time runs out the child is killed and the status becomes -1.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so end of file is seen as a read of 0, which closes that
      // pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Pipes still open after a kill or a poll error are closed here.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  feeder.join();
  // An exit code for a normal exit, e.g. exit 3 gives 3; -1 for a kill by time-out or a death by
  // signal.
  result.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

// Only stdout is piped to us (stderr is inherited); stdin is piped only with `withInput`.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool withInput) {
  int outPipe[2];
  int inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (withInput && ::pipe2(inPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  if (withInput) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  auto args = argvOf(argv);
  const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  out_ = outPipe[0];
  if (withInput) {
    ::close(inPipe[0]);
    in_ = inPipe[1];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

// Writes in a loop until every byte went; false at the first failed write. Needs a child made with
// `withInput`.
bool ChildProcess::writeInput(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ChildProcess::~ChildProcess() {
  // Closing stdin first lets a child that reads it see end of input; a child still running then
  // gets SIGTERM and, after five seconds, SIGKILL.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  if (out_ >= 0) ::close(out_);
}

// Serves lines from buffer_ before reading more; a line comes back without its newline, and text
// after the last newline stays buffered. Gives nullopt at the deadline, at end of output or on a
// read error.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  bool lost = false;  // not our child (never started, or reaped elsewhere)
  eventually(
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // An exit code, or 128 plus the signal number, e.g. 143 for SIGTERM; the result is kept in
        // status_, so later calls return it at once.
        if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A failing waitpid, e.g. for pid -1, ends the wait; the result then stays nullopt.
        lost = r < 0;
        return status_ || lost;
      },
      timeout);
  return status_;
}

void ChildProcess::kill(int signal) {
  // Does nothing once the child was reaped, so a reused pid is never signalled.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

int threadCount() {
  // Starts and joins one thread on the first call only, so whatever the first thread start leaves
  // behind is already there at the first count.
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  int n = 0;
  // One entry in /proc/self/task per thread of the process.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Pauses double from 1 ms up to 20 ms (1, 2, 4, 8, 16, 20, …), and the condition is checked one
// last time after the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

namespace {
// Records a non-fatal gtest failure naming `what` and returns T{}, so the test goes on with an
// empty value.
template <class T>
T checked(Result<T> r, std::string_view what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().message;
    return T{};
  }
  return std::move(*r);
}
void checked(const Status& st, std::string_view what) {
  if (!st) ADD_FAILURE() << what << ": " << st.error().message;
}
}  // namespace

// Returns "" after recording the failure when the setting cannot be read.
std::string stored(const Setting& s) { return checked(settings::getString(s), s.name); }
std::string stored(RootKey root, std::string_view path, std::string_view name) {
  return checked(settings::getString(root, path, name), name);
}
std::uint32_t storedDword(const Setting& s) { return checked(settings::getDword(s), s.name); }
std::uint32_t storedDword(RootKey root, std::string_view path, std::string_view name) {
  return checked(settings::getDword(root, path, name), name);
}
void store(const Setting& s, std::string_view text) { checked(settings::saveString(s, text), s.name); }
void store(RootKey root, std::string_view path, std::string_view name, std::string_view text) {
  checked(settings::saveString(root, path, name, text), name);
}
void storeDword(const Setting& s, std::uint32_t value) { checked(settings::savedword(s, value), s.name); }
void storeDword(RootKey root, std::string_view path, std::string_view name, std::uint32_t value) {
  checked(settings::savedword(root, path, name, value), name);
}
// Whatever store is in use now, e.g. the one IsolatedSettings or BrokenSettings installed.
Registry& userHive() { return settingsStore(); }

BrokenSettings::BrokenSettings() {
  // Every call on this store fails with the given error until the destructor puts the previous
  // store back.
  auto broken = std::make_shared<MemoryRegistry>();
  broken->failEveryCall(makeError("hive test.db: cannot open: file is not a database"));
  previous_ = useSettingsStore(std::move(broken));
}

BrokenSettings::~BrokenSettings() { useSettingsStore(std::move(previous_)); }

}  // namespace ostrella::testing
