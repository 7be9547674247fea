// Diagnostic output: the program's log file and the debug trace.
//
// Log line: local date and time, "|", the tag, " | ", the message, "\n",
// appended to "<program>.log" in $OSTRELLA_LOG_DIR (else
// ${XDG_STATE_HOME:-~/.local/state}/ostrella) with one write on an O_APPEND
// descriptor, so lines of several threads and programs never interleave.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace ostrella {

// Names the running program ("OstrellaControl", ...): its log file and the
// project part of the tags the shared code writes. Called once in main(),
// before any thread starts; later calls are ignored, so a library loaded
// into a program (the bridge) can never change the host's identity.
void setProgram(std::string_view name);
const std::string& programName();

namespace internal {
// Tests only: replaces the program's name while no other thread logs.
void setProgramForTests(std::string_view name);
}  // namespace internal

// Returns the log folder from the environment.
std::string logDirectory();

// Returns "<date> <time>|<tag> | <message>\n", the local date and time of
// the log's clock.
std::string formatLogLine(std::string_view tag, std::string_view message);

// Appends one log line; any failure loses the line silently.
void writeLog(std::string_view tag, std::string_view message);

// Writes "<program>[<pid>]: <text>" to standard error when the "Debug"
// setting is exactly "True" (read at every call).
void debugTrace(std::string_view text);

// Test seam: while set, log lines go to `sink` instead of the file.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);
// Test seam: while set, log lines take their date and time from `clock`
// (null: the system clock).
void setLogClock(std::shared_ptr<const Clock> clock);

}  // namespace ostrella
