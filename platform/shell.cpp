// The shell stand-in: posix_spawn, and a reaper thread per child.
#include "platform/shell.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace ostrella::shell {

namespace {

// Spawns argv (looked up in PATH when `searchPath`) and reaps the child on a
// detached thread. A thread per child rather than SIGCHLD handling: the
// signal's disposition belongs to the whole process, and other parts of it
// (tests, libraries) wait for children of their own.
Status spawnDetached(const std::vector<std::string>& argv, bool searchPath) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = searchPath ? ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ)
                            : ::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return makeError(Error::Code::kNotFound, argv[0] + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::filesystem::path programFolder() {
  if (const char* dir = std::getenv("OSTRELLA_PROGRAM_DIR"); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

Status startProgram(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back((programFolder() / program).string());
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnDetached(argv, false);
}

Status openDocument(std::string_view target) {
  const char* opener = std::getenv("OSTRELLA_OPEN");
  return spawnDetached({opener && *opener ? opener : "xdg-open", std::string(target)}, true);
}

}  // namespace ostrella::shell
