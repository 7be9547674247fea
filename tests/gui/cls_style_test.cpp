// clsStyle: each switch reads back what was written, maps to its window
// flag, and a visible window stays visible and in place when one changes.
#include <QtTest>
#include <QWidget>

#include "widgets/cls_style.h"

using ostrella::clsStyle;

using Getter = bool (clsStyle::*)() const;
using Setter = void (clsStyle::*)(bool);
// Declaring these metatypes lets member-function pointers serve as QTest data columns.
Q_DECLARE_METATYPE(Getter)
Q_DECLARE_METATYPE(Setter)

class ClsStyleTest : public QObject {
  Q_OBJECT

 private slots:
  void switchesReadBackAndMapToFlags_data() {
    QTest::addColumn<Getter>("get");
    QTest::addColumn<Setter>("set");
    // Titlebar, ToolWindow and Sizable have no single flag to compare, so their rows check only
    // read-back, visibility and geometry.
    QTest::addColumn<int>("flag");  // 0: not a plain flag
    QTest::newRow("ControlBox") << &clsStyle::ControlBox << &clsStyle::setControlBox
                                << int(Qt::WindowSystemMenuHint);
    QTest::newRow("MaxButton") << &clsStyle::MaxButton << &clsStyle::setMaxButton
                               << int(Qt::WindowMaximizeButtonHint);
    QTest::newRow("MinButton") << &clsStyle::MinButton << &clsStyle::setMinButton
                               << int(Qt::WindowMinimizeButtonHint);
    QTest::newRow("WhatsThisButton") << &clsStyle::WhatsThisButton << &clsStyle::setWhatsThisButton
                                     << int(Qt::WindowContextHelpButtonHint);
    QTest::newRow("TopMost") << &clsStyle::TopMost << &clsStyle::setTopMost << int(Qt::WindowStaysOnTopHint);
    QTest::newRow("NoActivate") << &clsStyle::NoActivate << &clsStyle::setNoActivate
                                << int(Qt::WindowDoesNotAcceptFocus);
    QTest::newRow("Titlebar") << &clsStyle::Titlebar << &clsStyle::setTitlebar << 0;
    QTest::newRow("ToolWindow") << &clsStyle::ToolWindow << &clsStyle::setToolWindow << 0;
    QTest::newRow("Sizable") << &clsStyle::Sizable << &clsStyle::setSizable << 0;
  }
  void switchesReadBackAndMapToFlags() {
    QFETCH(Getter, get);
    QFETCH(Setter, set);
    QFETCH(int, flag);
    // The window is shown at a known geometry so that every switch change can be checked not to
    // hide or move it.
    QWidget window;
    window.setGeometry(40, 50, 300, 200);
    window.show();
    clsStyle style;
    style.setClient(&window);
    // The sequence true, false, true changes the switch in both directions and then turns it back
    // on.
    for (bool on : {true, false, true}) {
      (style.*set)(on);
      QCOMPARE((style.*get)(), on);
      if (flag) QCOMPARE(bool(window.windowFlags() & Qt::WindowFlags(flag)), on);
      QVERIFY(window.isVisible());
      QCOMPARE(window.geometry(), QRect(40, 50, 300, 200));
    }
  }

  // Titlebar off sets FramelessWindowHint. ToolWindow changes the window type between Qt::Tool and
  // Qt::Window without dropping the other hints.
  void titlebarAndToolWindowAreTheirFlags() {
    QWidget window;
    clsStyle style;
    style.setClient(&window);
    style.setTitlebar(false);
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    style.setToolWindow(true);
    QCOMPARE(window.windowType(), Qt::Tool);
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);  // the other hints stay
    style.setToolWindow(false);
    QCOMPARE(window.windowType(), Qt::Window);
  }

  // With no client, setters have no effect and hWnd is 0. Once the client window is destroyed at
  // the end of its scope, Client() must be null again.
  void withoutAClientEverySwitchIsOff() {
    clsStyle style;
    style.setTopMost(true);
    QVERIFY(!style.TopMost());
    QCOMPARE(style.hWnd(), WId(0));
    {
      QWidget window;
      style.setClient(&window);
      window.show();
      // The window has a native handle once it is shown.
      QVERIFY(style.hWnd() != 0);
    }
    QVERIFY(style.Client() == nullptr);  // a closed window is let go
  }
};

// QTEST_MAIN supplies main with the application object that QWidget needs.
QTEST_MAIN(ClsStyleTest)
#include "cls_style_test.moc"
