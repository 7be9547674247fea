// Test fixtures every area shares: a private temporary folder, environment
// overrides that undo themselves, and child processes with bounded lifetimes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/registry_layout.h"

namespace ostrella {
class Registry;
}

namespace ostrella::testing {

// The folder the suite's programs are built into.
inline std::filesystem::path binDir() { return OSTRELLA_BIN_DIR; }
inline std::filesystem::path sourceDir() { return OSTRELLA_SOURCE_DIR; }

// A fresh 0700 folder under $TMPDIR, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Unsets the proxy variables that curl and libproxy read, until destroyed,
// so the machine's own proxy cannot bend a test that talks to a local peer.
class ProxyFreeEnvironment {
 public:
  ProxyFreeEnvironment();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Points the hive, the log folder and the runtime folder at `dir` (creating
// dir/hive.db, dir/log, dir/run 0700) for this process (its settings store)
// and the programs it starts (the environment); puts the previous store
// back when destroyed.
class IsolatedSettings {
 public:
  explicit IsolatedSettings(const std::filesystem::path& dir);
  ~IsolatedSettings();
  // In a child made by fork(): opens the hive afresh, since a database
  // connection never crosses fork().
  void reopenInChild() const;
  std::filesystem::path logDir() const { return dir_ / "log"; }
  // The text of the log file of `program` ("" when missing).
  std::string log(const std::string& program) const;

 private:
  std::filesystem::path dir_;
  ScopedEnv hive_, logs_, runtime_;
  std::shared_ptr<Registry> previous_;
};

// The process's settings store, for tests that check or arrange what the
// suite's programs read and write: a failure fails the running test.
std::string stored(const Setting& s);
std::string stored(RootKey root, std::string_view path, std::string_view name);
std::uint32_t storedDword(const Setting& s);
std::uint32_t storedDword(RootKey root, std::string_view path, std::string_view name);
void store(const Setting& s, std::string_view text);
void store(RootKey root, std::string_view path, std::string_view name, std::string_view text);
void storeDword(const Setting& s, std::uint32_t value);
void storeDword(RootKey root, std::string_view path, std::string_view name, std::uint32_t value);
// The process's settings store itself.
Registry& userHive();

// Makes every call of the process's settings store fail (an unreadable
// hive) until destroyed, then puts the store back.
class BrokenSettings {
 public:
  BrokenSettings();
  ~BrokenSettings();
  BrokenSettings(const BrokenSettings&) = delete;
  BrokenSettings& operator=(const BrokenSettings&) = delete;

 private:
  std::shared_ptr<Registry> previous_;
};

// The threads of this process. The first call starts and joins a thread
// first, so a sanitizer's own helper thread (started with the first thread
// of the process) is counted before and after alike.
int threadCount();

// Polls `condition` every few milliseconds until it holds; false when it
// still does not after `limit`. The one way tests wait for something that
// happens on another thread or in another process.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

struct CommandResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (a path, not looked up through a shell) with `input` on its
// standard input; kills it after `timeout`.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A background child process: started with its standard output on a pipe,
// killed (SIGTERM, then SIGKILL) and reaped when destroyed.
class ChildProcess {
 public:
  // With `withInput`, the child's standard input is a pipe that
  // writeInput() fills; otherwise it inherits ours.
  explicit ChildProcess(const std::vector<std::string>& argv, bool withInput = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of standard output (without its line feed); nullopt on
  // end of output or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit status; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int signal);
  // Writes `bytes` to the child's standard input; false when it is gone.
  bool writeInput(std::string_view bytes);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace ostrella::testing
