// ostrella-invoke: calls one member of any class of the suite from a shell.
//
// Usage: ostrella-invoke [--byref] PROGID METHOD [ARG...]
//
// PROGID is a ProgID or a class identifier in braces. Each ARG is passed as
// a string; "@FILE" passes the bytes of FILE, "@-" those of standard input.
// The result's bytes go to standard output exactly, without a newline added
// (booleans as "True"/"False", numbers in decimal, an array as its elements
// each followed by a line feed). With --byref, each argument's value after
// the call goes to standard error as "argN=value" (N from 1). Exit status 0
// when the call returned, 1 when the class or member does not exist or the
// call raised an error, 2 on a usage error.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/message_parser.h"
#include "conn_check/cnet_connect.h"
#include "oe_engine/classes.h"
#include "outlook_util/classes.h"
#include "platform/automation.h"

namespace {

using ostrella::automation::Variant;

std::optional<std::string> readArgument(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '@') return arg;
  std::ostringstream bytes;
  if (arg == "@-") {
    bytes << std::cin.rdbuf();
    if (std::cin.bad()) return std::nullopt;
    return bytes.str();
  }
  std::ifstream file(arg.substr(1), std::ios::binary);
  if (!file) return std::nullopt;
  bytes << file.rdbuf();
  return bytes.str();
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The bytes a value prints as.
std::string printed(const Variant& v) {
  if (v.type() == Variant::Type::kStringArray) {
    std::string out;
    for (const auto& e : v.asStringArray()) out.append(e).push_back('\n');
    return out;
  }
  if (v.type() == Variant::Type::kObject) return "[object]";
  return v.toString().valueOr("");
}

int fail(const std::string& message) {
  writeAll(STDERR_FILENO, "ostrella-invoke: " + message + "\n");
  return 1;
}

int invoke(bool byRef, const std::string& progId, const std::string& member, const std::vector<std::string>& raw) {
  std::vector<Variant> args;
  for (const auto& a : raw) {
    auto value = readArgument(a);
    if (!value) return fail("cannot read " + a.substr(1));
    args.emplace_back(std::move(*value));
  }
  auto object = ostrella::automation::createObject(progId);
  if (!object) return fail(object.error().message);
  auto result = (*object)->invoke(member, args);
  if (!result) return fail(result.error().message);
  writeAll(STDOUT_FILENO, printed(*result));
  if (byRef)
    for (std::size_t i = 0; i < args.size(); ++i)
      writeAll(STDERR_FILENO, "arg" + std::to_string(i + 1) + "=" + printed(args[i]) + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ostrella::startUp("ostrella-invoke");
  std::vector<std::string> words(argv + 1, argv + argc);
  bool byRef = false;
  if (!words.empty() && words.front() == "--byref") {
    byRef = true;
    words.erase(words.begin());
  }
  if (words.size() < 2) {
    std::fprintf(stderr, "usage: ostrella-invoke [--byref] PROGID METHOD [ARG...]\n");
    return 2;
  }
  ostrella::oe::registerExpressUtilClasses();
  ostrella::registerMessageParserClass();
  ostrella::outlook::registerOutlookUtilClasses();
  ostrella::netcheck::registerConnectionCheckerClasses();
  return invoke(byRef, words[0], words[1], {words.begin() + 2, words.end()});
}
