// OstrellaMail's three ways of running: the mail window with the add-in,
// the add-in without a window (--headless), and the command-line cleanse.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mail_app/options.h"

namespace ostrella::mailapp {

// Makes SIGTERM, SIGINT and SIGHUP write a byte to a pipe and returns its
// reading end, so a loop can wait for them with its other work.
int installStopSignals();

// The add-in library the program loads: libOstrellaForOutlook.so of the
// suite's library folder (shell::libraryPath).
std::filesystem::path addInLibrary();

// Runs the mail window over the user's store with the add-in until the
// window closes or a stop signal comes; returns the exit status. `qtArgs`
// starts with the program name.
int runWindow(std::vector<std::string> qtArgs);

// Runs the add-in without a window until a stop signal comes, then
// disconnects it; returns the exit status (0 after a clean stop).
int runHeadless(const std::string& programName);

// Runs the command-line cleanse of `options`; returns the exit status.
int runCleanseCommand(const Options& options);

}  // namespace ostrella::mailapp
