// A desk for looking at express-sim's windows in one process: a store with a
// few messages and a folder, the program's windows, and a toolbar put into
// the folder-bar frame the way another library inserts one (four buttons
// with generated 16x16 icons). The frame is subclassed to record the
// WM_COMMAND its buttons send.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/common_controls.h"
#include "sim/express/express_store.h"
#include "sim/express/express_windows.h"
#include "tests/support/test_env.h"

namespace ostrella::testing {

// The buttons the toolbar gets, in order, and their command ids.
struct SampleButton {
  int command;
  const char* text;
};
inline constexpr SampleButton kSampleButtons[] = {
    {40001, "Add To Blocked"}, {40002, "Add To SafeList"}, {40003, "Configure"}, {40004, "Reports"}};

// The messages the Inbox gets: subject and sender.
struct SampleMessage {
  const char* subject;
  const char* sender;
};
inline constexpr SampleMessage kSampleMessages[] = {
    {"Lunch on Friday?", "ann@friends.example"},
    {"Your parcel is on its way", "dispatch@shop.example"},
    {"Minutes of the Monday meeting", "bob@work.example"},
    {"WIN A FREE CRUISE NOW", "deals@prizes.example"},
};

// A 16x16 icon picture for button `index` (PNG bytes).
std::string sampleIconPng(int index);

// Makes a "ToolbarWindow32" in `frame` with kSampleButtons, their texts and
// icons in an image list, as a library loaded into the program would.
win::HWND insertSampleToolbar(win::HWND frame);

class ExpressDesk {
 public:
  // Opens a store in a fresh folder with kSampleMessages in the Inbox and a
  // folder "Spam" holding one message, then makes the program's windows
  // and (with `sampleToolbar`) the sample toolbar.
  explicit ExpressDesk(bool sampleToolbar = true);
  ~ExpressDesk();
  ExpressDesk(const ExpressDesk&) = delete;
  ExpressDesk& operator=(const ExpressDesk&) = delete;

  sim::ExpressStore& store() { return *store_; }
  sim::ExpressWindows& windows() { return *windows_; }
  win::HWND toolbar() const { return toolbar_; }
  sim::FolderId spam() const { return spam_; }
  // The command ids the folder-bar frame received as WM_COMMAND BN_CLICKED
  // from the toolbar, in order.
  static std::vector<int>& commands();

 private:
  TempDir dir_;
  IsolatedSettings settings_{dir_.path()};
  std::unique_ptr<sim::ExpressStore> store_;
  std::unique_ptr<sim::ExpressWindows> windows_;
  win::HWND toolbar_ = 0;
  sim::FolderId spam_ = 0;
};

}  // namespace ostrella::testing
