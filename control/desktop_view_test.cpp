// The desktop view: a notice is a visible, non-modal message box.
#include "control/desktop_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include "tests/support/test_env.h"

namespace ostrella::control {
namespace {

// The offscreen platform lets QApplication start without a display. showNotice returns nothing and
// does not block, so the box is found among the top-level widgets by its "frmNotice" object name.
TEST(DesktopViewTest, ANoticeIsAVisibleMessageBoxThatDoesNotBlock) {
  testing::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "desktop_view_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  DesktopView view;
  view.showNotice("Ostrella", proxyNotListeningNotice("cannot listen on 127.0.0.1:3110: Address already in use"));
  QMessageBox* shown = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "frmNotice") shown = box;
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->isVisible());
  EXPECT_FALSE(shown->isModal());
  EXPECT_EQ(shown->windowTitle(), "Ostrella");
  EXPECT_TRUE(shown->text().contains("Address already in use"));
  // "set back" comes from the wording that proxyNotListeningNotice adds around the error.
  EXPECT_TRUE(shown->text().contains("set back"));
  // Closing the box deletes it, because the view set WA_DeleteOnClose, and it goes before the
  // application does.
  shown->close();
}

}  // namespace
}  // namespace ostrella::control
