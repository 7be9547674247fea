// The control panel's running instance: its start-up work and the commands
// it takes from later starts. The windows (main window, bottom bar, tray
// icon, Spam-folder notice) plug in through ControlPanelView; without a
// display the program runs with the headless view and does the same work.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/suite.h"
#include "control/oe_addin.h"
#include "platform/single_instance.h"

namespace ostrella::control {

// The single-instance mutex and the main window's marker.
inline constexpr std::string_view kInstanceMutex = "_APPLICATION_MUTEX";
inline constexpr std::string_view kWindowMarker = "OstrellaControl_APPLICATION";
// How long a later start waits for the running instance to take a command.
inline constexpr std::chrono::milliseconds kCommandTimeout{5000};

inline constexpr std::string_view kKillCommand = "kill";
// What the engine starts the control panel with once the Spam folder exists.
inline constexpr std::string_view kSetupRuleCommand = suite::kSetupRuleCommand;

// What the windows do; every call is a no-op without a display.
class ControlPanelView {
 public:
  virtual ~ControlPanelView() = default;
  // The first instance's main window loads, hidden, with its tray icon.
  virtual void loadMainWindow() {}
  // Shows the main window normally and brings it to the front.
  virtual void restoreWindow() {}
  // Shows the Spam-folder notice (not modal); returns whether one is shown,
  // in which case the process lives until the user closes it.
  virtual bool showSpamFolderCreated() { return false; }
  // The main window's real unload: the tray icon goes.
  virtual void unload() {}
  // Tells the user something they must know, without waiting for them
  // (not modal).
  virtual void showNotice(const std::string& /*title*/, const std::string& /*text*/) {}
};

// What the user is told when the mail filter cannot listen; `reason` is the
// bridge's own.
std::string proxyNotListeningNotice(std::string_view reason);

// The tutorial page for an edition code.
std::string tutorialPageAddress(std::string_view edition);

// The running first instance: what the main window does besides showing.
class ControlPanel {
 public:
  // Takes over the held mutex and the marker (null when it could not be
  // created: the instance then runs without taking commands).
  ControlPanel(std::unique_ptr<InstanceLock> mutex, std::unique_ptr<CommandListener> marker, ControlPanelView& view);
  ~ControlPanel();
  ControlPanel(const ControlPanel&) = delete;
  ControlPanel& operator=(const ControlPanel&) = delete;

  // Clean-up, the bridge, account redirection to where its proxy really
  // listens, the mail rule and the tutorial page, in that order; a failure
  // ends the remaining steps. When the proxy does not listen, the accounts
  // are restored instead, with a log line and a notice.
  void runStartupActions();

  // Executes a command from another instance: "kill" restores the accounts
  // and unloads; anything else does nothing.
  void ParseCommand(std::string_view command);

  // The real unload: the bridge is disabled and the marker and mutex are
  // released, once; later calls do nothing.
  void unload();
  bool unloaded() const { return unloaded_; }

  // Whether the marker (the command socket) is still held.
  bool listening() const { return marker_ != nullptr; }

  // What the main window's receipt of a command message does with its bytes.
  void receiveCommandMessage(std::string_view bytes);

 private:
  std::unique_ptr<InstanceLock> mutex_;
  std::unique_ptr<CommandListener> marker_;
  ControlPanelView& view_;
  std::unique_ptr<OEAddInClass> addin_;
  bool unloaded_ = false;
};

}  // namespace ostrella::control
