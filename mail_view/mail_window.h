// mail_window.h - the mail program's main window over the user's Maildir:
// the explorer of mail_host made visible (folders, messages, preview,
// command bars, shortcut pane, folder picker).
#pragma once

#include <memory>

class QWidget;

namespace ostrella::mailhost {
class HostApplication;
class Explorer;
}  // namespace ostrella::mailhost

namespace ostrella::mailview {

// Builds and shows the main window for `explorer` of `app` and installs the
// store's folder picker; the window deletes itself when closed, after raising
// the explorer's Close event. Needs a QApplication.
QWidget* showMailWindow(std::shared_ptr<mailhost::HostApplication> app,
                        std::shared_ptr<mailhost::Explorer> explorer);

}  // namespace ostrella::mailview
