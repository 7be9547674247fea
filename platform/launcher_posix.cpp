// The system launcher: posix_spawn, and one reaper thread for the children.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/launcher.h"

extern char** environ;

namespace ostrella::shell {

namespace {

// Reaps the children this process started, each as soon as it ends, on
// one thread that waits on their pidfds. Not SIGCHLD handling: the signal's
// disposition belongs to the whole process, and other parts of it (tests,
// libraries) wait for children of their own; a pidfd concerns one child.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this](std::stop_token stop) { run(stop); }) {}
  // Children still running at exit are left to init, not waited for.
  ~Reaper() {
    thread_.request_stop();
    wakeUp();
    thread_.join();
    for (const auto& child : children_) ::close(child.fd);
    if (wake_ >= 0) ::close(wake_);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Reaps `pid` once it ends. Without a pidfd (an old kernel), waits for it
  // at once rather than leave a zombie.
  void watch(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 || wake_ < 0) {
      if (fd >= 0) ::close(fd);
      waitFor(pid);
      return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(mu_);
      children_.push_back({pid, fd});
    }
    wakeUp();
  }

 private:
  struct Child {
    pid_t pid;
    int fd;
  };

  static void waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  void wakeUp() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void run(const std::stop_token& stop) {
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& child : children_) fds.push_back({child.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
      std::lock_guard lock(mu_);
      std::erase_if(children_, [&](const Child& child) {
        const bool ended = std::any_of(fds.begin() + 1, fds.end(),
                                       [&](const pollfd& p) { return p.fd == child.fd && p.revents; });
        if (!ended) return false;
        waitFor(child.pid);
        ::close(child.fd);
        return true;
      });
    }
  }

  const int wake_;
  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
  std::jthread thread_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

// Spawns argv (looked up in PATH when `searchPath`); the reaper waits for
// the child.
Status spawnDetached(const std::vector<std::string>& argv, bool searchPath) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = searchPath ? ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ)
                            : ::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return makeError(Error::Code::kNotFound, argv[0] + ": " + std::strerror(rc));
  reaper().watch(pid);
  return {};
}

class PosixLauncher final : public Launcher {
 public:
  explicit PosixLauncher(ShellConfig config) : config_(std::move(config)) {}

  Status startProgram(std::string_view program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back((config_.programFolder / program).string());
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnDetached(argv, false);
  }

  Status openDocument(std::string_view target) override {
    return spawnDetached({config_.opener, std::string(target)}, true);
  }

 private:
  const ShellConfig config_;
};

}  // namespace

std::shared_ptr<Launcher> makeSystemLauncher(ShellConfig config) {
  return std::make_shared<PosixLauncher>(std::move(config));
}

}  // namespace ostrella::shell
