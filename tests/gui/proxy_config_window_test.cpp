// The proxy settings window offscreen: texts and object names, the load
// rules, option clicks, Apply with either option (password into the keyring
// when one answers, else kept in the hive with a status that says so), and
// Test against the reference service directly, through tinyproxy with basic
// authentication, and failing with its exact status text; a test against a
// service that does not answer leaves the window responsive.
//
// Run twice by ctest: under with_keyring.sh (OSTRELLA_TEST_KEYRING=1) and
// with no session bus at all.
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/proxy_password.h"
#include "common/settings.h"
#include "proxy_config/connection_check.h"
#include "proxy_config/frm_proxy_config.h"
#include "tests/support/gateway_server.h"
#include "tests/support/silent_server.h"
#include "tests/support/test_env.h"
#include "tests/support/tinyproxy.h"

using ostrella::frmProxyConfig;
namespace settings = ostrella::settings;
namespace testing = ostrella::testing;

namespace {

// A failure status starts with this fixed text, which ends in two spaces, and the client's error
// message follows directly.
const QString kFailed = QStringLiteral(
    "Unable to communicate through proxy.  Please double-check proxy settings -- Detailed Error Description:  ");

std::string stored(const ostrella::Setting& s) { return testing::stored(s); }
void store(const ostrella::Setting& s, const std::string& text) { testing::store(s, text); }
// Decides which outcome Apply must show: a keyring save, or the password kept in the hive.
bool haveKeyring() { return std::getenv("OSTRELLA_TEST_KEYRING") != nullptr; }

}  // namespace

class ProxyConfigWindowTest : public QObject {
  Q_OBJECT

 private:
  // Held by pointer so init and cleanup can build a fresh directory and settings for each test
  // function.
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::IsolatedSettings> isolated_;
  // The system proxy of "<CURRENT_USER>" must not come from the machine.
  std::unique_ptr<testing::ProxyFreeEnvironment> noProxy_;
  // Keeps the gateway and website variables in place for the whole run, since the window reads
  // them.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  // One reference service serves every test; OSTRELLA_GATEWAY carries its WSDL address.
  std::unique_ptr<testing::GatewayServer> gateway_;

  void expectCustomEnabled(const frmProxyConfig& w, bool on) {
    // Checks the frame and all eight fields and labels of the custom area, and names the failing
    // widget in the message.
    for (QWidget* c : std::initializer_list<QWidget*>{w.frmCustom, w.txtProxyServer, w.txtProxyPort,
                                                      w.txtProxyUser, w.txtProxyPassword, w.lblServer, w.lblPort,
                                                      w.lblUser, w.lblPassword})
      QVERIFY2(c->isEnabled() == on, qPrintable(c->objectName()));
  }

  // Waits for the window's background work (password lookup, test, save).
  static bool settled(const frmProxyConfig& w) {
    // Gives up after 60 seconds and returns false, so callers wrap it in QVERIFY.
    return QTest::qWaitFor([&w] { return !w.busy(); }, 60000);
  }

  void fillCustom(frmProxyConfig& w, const QString& server, const QString& port, const QString& user,
                  const QString& password) {
    // Index 1 is the custom option; clicking it first enables the fields before any text is typed.
    w.optProxyOption[1]->click();
    w.txtProxyServer->setText(server);
    w.txtProxyPort->setText(port);
    w.txtProxyUser->setText(user);
    w.txtProxyPassword->setText(password);
  }

 private slots:
  void initTestCase() {
    // Keeps the machine's proxy out of the default option, so tests do not depend on the host.
    noProxy_ = std::make_unique<testing::ProxyFreeEnvironment>();
    gateway_ = std::make_unique<testing::GatewayServer>();
    env_.push_back(std::make_unique<testing::ScopedEnv>("OSTRELLA_GATEWAY", gateway_->wsdlUrl()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("OSTRELLA_WEBSITE", "https://www.ostrella.example"));
    ostrella::internal::setProgramForTests("OstrellaProxyConfig");
  }
  void init() {
    // A fresh directory and isolated settings per test function, so values stored by one test
    // never reach the next.
    dir_ = std::make_unique<testing::TempDir>();
    isolated_ = std::make_unique<testing::IsolatedSettings>(dir_->path());
    // The keyring is cleared only when one is running; the run without a session bus has none.
    if (haveKeyring()) QVERIFY(ostrella::keyring::clear().ok());
  }
  void cleanup() {
    // isolated_ points into dir_, so it is released first.
    isolated_.reset();
    dir_.reset();
  }
  void cleanupTestCase() { gateway_.reset(); }

  void hasTheDesignedTextsAndNames() {
    frmProxyConfig w;
    QVERIFY(settled(w));
    QCOMPARE(w.windowTitle(), QStringLiteral("Ostrella Proxy Configuration"));
    // An empty text means the control must start empty.
    const struct {
      const char* name;
      const char* text;
    } controls[] = {
        {"frmCustom", "Custom Proxy Settings"}, {"lblServer", "Proxy Server:"},
        {"lblPort", "Proxy Port:"},             {"lblUser", "Proxy User Name:"},
        {"lblPassword", "Proxy Password:"},     {"cmdApply", "&Apply"},
        {"cmdTest", "&Test"},                   {"cmdClose", "&Close"},
        {"txtProxyServer", ""},                 {"txtProxyPort", ""},
        {"txtProxyUser", ""},                   {"txtProxyPassword", ""},
        {"lblStatus", ""},
    };
    for (const auto& c : controls) {
      QWidget* widget = w.findChild<QWidget*>(QLatin1String(c.name));
      QVERIFY2(widget, c.name);
      QString text = widget->property("text").toString();
      // The custom frame carries its caption as a title, not a text, so the title is the fallback.
      // A widget with neither yields an empty string, which matches the empty entries.
      if (text.isEmpty()) text = widget->property("title").toString();
      QCOMPARE(text, QString::fromLatin1(c.text));
    }
    // Both radio buttons share the object name optProxyOption and differ only in their index
    // property.
    const QList<QRadioButton*> options = w.findChildren<QRadioButton*>(QStringLiteral("optProxyOption"));
    QCOMPARE(options.size(), 2);
    QCOMPARE(w.optProxyOption[0]->text(), QStringLiteral("Use Default System Settings"));
    QCOMPARE(w.optProxyOption[1]->text(), QStringLiteral("Use Custom Settings"));
    QCOMPARE(w.optProxyOption[0]->property("index").toInt(), 0);
    QCOMPARE(w.optProxyOption[1]->property("index").toInt(), 1);
    QCOMPARE(w.txtProxyPassword->echoMode(), QLineEdit::Password);
  }

  void firstStartShowsTheDefaultOptionAndEmptyGreyFields() {
    frmProxyConfig w;
    QVERIFY(settled(w));
    QVERIFY(w.optProxyOption[0]->isChecked());
    expectCustomEnabled(w, false);
    for (QLineEdit* box : {w.txtProxyServer, w.txtProxyPort, w.txtProxyUser, w.txtProxyPassword})
      QCOMPARE(box->text(), QString());
  }

  void loadsTheStoredValues_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("custom");
    QTest::newRow("custom") << "CUSTOM" << true;
    QTest::newRow("default") << "DEFAULT" << false;
    QTest::newRow("absent") << "" << false;
    // The type is compared case-sensitively: lowercase custom, like an absent type, falls back to
    // the default option.
    QTest::newRow("other case") << "custom" << false;
  }
  void loadsTheStoredValues() {
    QFETCH(QString, type);
    QFETCH(bool, custom);
    if (!type.isEmpty()) store(settings::ProxyType, type.toStdString());
    store(settings::ProxyServer, "proxy.example");
    store(settings::ProxyPort, "8080");
    store(settings::ProxyUser, "alice");
    store(settings::ProxyPass, "plain secret");  // as an older version wrote it
    frmProxyConfig w;
    QVERIFY(settled(w));
    QCOMPARE(w.optProxyOption[1]->isChecked(), custom);
    QCOMPARE(w.optProxyOption[0]->isChecked(), !custom);
    expectCustomEnabled(w, custom);
    // Filled in either case.
    QCOMPARE(w.txtProxyServer->text(), QStringLiteral("proxy.example"));
    QCOMPARE(w.txtProxyPort->text(), QStringLiteral("8080"));
    QCOMPARE(w.txtProxyUser->text(), QStringLiteral("alice"));
    QCOMPARE(w.txtProxyPassword->text(), QStringLiteral("plain secret"));
    // Password echo mode shows mask characters, so the displayed text differs from the real text.
    QVERIFY(w.txtProxyPassword->displayText() != w.txtProxyPassword->text());
  }

  void optionClicksSwitchTheFieldsAndSaveNothing() {
    frmProxyConfig w;
    QVERIFY(settled(w));
    w.optProxyOption[1]->click();
    expectCustomEnabled(w, true);
    w.txtProxyServer->setText(QStringLiteral("typed"));
    w.optProxyOption[0]->click();
    expectCustomEnabled(w, false);
    // Calling the click handler directly must act just as a real click does.
    w.optProxyOption_Click(1);
    expectCustomEnabled(w, true);
    w.optProxyOption_Click(0);
    expectCustomEnabled(w, false);
    // Switching options writes nothing; only Apply stores settings.
    QCOMPARE(stored(settings::ProxyType), std::string());
    QCOMPARE(stored(settings::ProxyServer), std::string());
  }

  void applyWritesEverythingWithEitherOption_data() {
    QTest::addColumn<bool>("custom");
    QTest::newRow("default option") << false;
    QTest::newRow("custom option") << true;
  }
  void applyWritesEverythingWithEitherOption() {
    QFETCH(bool, custom);
    frmProxyConfig w;
    QVERIFY(settled(w));
    // The custom fields are filled first, then the default option may be picked, to show that
    // Apply still saves every field.
    fillCustom(w, " proxy.example ", "80a", "bob", "s3cret pass");
    if (!custom) w.optProxyOption[0]->click();
    w.cmdApply->click();
    QVERIFY(settled(w));
    QCOMPARE(stored(settings::ProxyType), std::string(custom ? "CUSTOM" : "DEFAULT"));
    // Neither trimming nor port validation happens: the spaces and the non-numeric port "80a" are
    // stored unchanged.
    QCOMPARE(stored(settings::ProxyServer), std::string(" proxy.example "));  // as typed
    QCOMPARE(stored(settings::ProxyPort), std::string("80a"));
    QCOMPARE(stored(settings::ProxyUser), std::string("bob"));
    // With a keyring, the hive holds only the marker and the keyring holds the password. Without
    // one, the hive keeps the plain password and the status explains why.
    if (haveKeyring()) {
      QCOMPARE(w.lblStatus->text(), QStringLiteral("Settings Saved."));
      QCOMPARE(stored(settings::ProxyPass), std::string(ostrella::kKeyringMarker));
      auto secret = ostrella::keyring::lookup();
      QVERIFY(secret.ok());
      QCOMPARE(*secret, std::string("s3cret pass"));
    } else {
      QCOMPARE(w.lblStatus->text(),
               QStringLiteral("Settings Saved.  No keyring answered, so the password is kept in your settings, "
                              "which only you can read."));
      QCOMPARE(stored(settings::ProxyPass), std::string("s3cret pass"));
    }
    // A new window reads back what was applied.
    frmProxyConfig again;
    QVERIFY(settled(again));
    QCOMPARE(again.optProxyOption[1]->isChecked(), custom);
    QCOMPARE(again.txtProxyPassword->text(), QStringLiteral("s3cret pass"));
  }

  void applyWithoutPasswordSavesPlainly() {
    frmProxyConfig w;
    QVERIFY(settled(w));
    fillCustom(w, "proxy.example", "", "", "");
    w.cmdApply->click();
    QVERIFY(settled(w));
    // With no password there is nothing to keep in a keyring, so the plain saved status shows in
    // both runs.
    QCOMPARE(w.lblStatus->text(), QStringLiteral("Settings Saved."));
    QCOMPARE(stored(settings::ProxyPass), std::string());
  }

  // The stored settings name a proxy nobody runs; the window's default
  // option is what Test uses, and it saves nothing.
  void testReachesTheServiceDirectly() {
    // Port 1 on the local host: nothing is expected to answer there.
    store(settings::ProxyType, "CUSTOM");
    store(settings::ProxyServer, "127.0.0.1");
    store(settings::ProxyPort, "1");
    frmProxyConfig w;
    QVERIFY(settled(w));
    w.optProxyOption[0]->click();
    w.cmdTest->click();
    QVERIFY(settled(w));
    // Success proves that Test bypassed the stored proxy.
    QCOMPARE(w.lblStatus->text(),
             QStringLiteral("Test Successful!  Make sure to click Apply to save proxy settings"));
    QCOMPARE(stored(settings::ProxyType), std::string("CUSTOM"));
    // The wait cursor set during the test must be removed again.
    QVERIFY(QApplication::overrideCursor() == nullptr);
  }

  // The proxy's place as one box ("host:port", port box empty) or two.
  void testGoesThroughTheProxyWithBasicAuthentication_data() {
    QTest::addColumn<bool>("portInServerBox");
    QTest::newRow("server and port") << false;
    QTest::newRow("server:port, empty port") << true;
  }
  void testGoesThroughTheProxyWithBasicAuthentication() {
    QFETCH(bool, portInServerBox);
    // A local tinyproxy that demands basic authentication with the user and password from its
    // options.
    testing::Tinyproxy proxy;
    frmProxyConfig w;
    QVERIFY(settled(w));
    const QString port = QString::number(proxy.port());
    fillCustom(w, portInServerBox ? QStringLiteral("127.0.0.1:") + port : QStringLiteral("127.0.0.1"),
               portInServerBox ? QString() : port, QString::fromStdString(proxy.options().user),
               QString::fromStdString(proxy.options().password));
    w.cmdTest->click();
    QVERIFY(settled(w));
    QCOMPARE(w.lblStatus->text(),
             QStringLiteral("Test Successful!  Make sure to click Apply to save proxy settings"));
    // Both the description and the call went through the proxy.
    const std::string log = proxy.logText();
    // The proxy log must show both the WSDL fetch and the SOAP POST.
    QVERIFY2(log.find("optoutnotifier.asmx?WSDL") != std::string::npos, log.c_str());
    QVERIFY2(log.find("POST") != std::string::npos, log.c_str());
    // Test wrote no setting: the typed server was never stored.
    QCOMPARE(stored(settings::ProxyServer), std::string());
  }

  void aFailedTestShowsTheErrorAfterTheFixedText_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("proxyRunning");
    QTest::newRow("wrong password") << "proxyuser" << "wrong-pass-4711" << true;
    QTest::newRow("no credentials") << "" << "" << true;
    QTest::newRow("nobody listening") << "proxyuser" << "proxypass" << false;
  }
  void aFailedTestShowsTheErrorAfterTheFixedText() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, proxyRunning);
    // The proxy is started in place only to get a port. For "nobody listening" it is stopped
    // again, so nothing answers on that port.
    std::optional<testing::Tinyproxy> proxy(std::in_place);
    const QString port = QString::number(proxy->port());
    if (!proxyRunning) proxy.reset();
    // Stored as DEFAULT so that any write by Test would show in the check below.
    store(settings::ProxyType, "DEFAULT");
    frmProxyConfig w;
    QVERIFY(settled(w));
    fillCustom(w, QStringLiteral("127.0.0.1"), port, user, password);
    w.cmdTest->click();
    QVERIFY(settled(w));
    const QString status = w.lblStatus->text();
    qInfo("%s", qPrintable(status));
    QVERIFY2(status.startsWith(kFailed), qPrintable(status));
    // The description is the client's own, whole; only the time the
    // attempt took ("after 0 ms", "after 1 ms") may differ between two tries.
    const ostrella::Status direct = ostrella::proxy_config::runConnectionTest(w.screenValues(), gateway_->wsdlUrl());
    QVERIFY(!direct.ok());
    // For example, "after 12 ms" and "after 3 ms" both become "after ms", so timing alone cannot
    // fail the comparison.
    const QRegularExpression elapsed(QStringLiteral("after \\d+ ms"));
    QString shown = status, expected = kFailed + QString::fromStdString(direct.error().message);
    QCOMPARE(shown.replace(elapsed, QStringLiteral("after ms")), expected.replace(elapsed, QStringLiteral("after ms")));
    // The fixed text alone is not enough: a description must follow.
    QVERIFY(status.size() > kFailed.size());
    // The status must never reveal the typed password.
    if (!password.isEmpty()) QVERIFY2(!status.contains(password), qPrintable(status));
    QCOMPARE(stored(settings::ProxyType), std::string("DEFAULT"));  // nothing saved
    QVERIFY(QApplication::overrideCursor() == nullptr);
  }

  // A service that takes connections and never answers: the click returns
  // at once, the window goes on handling events with Apply and Test
  // disabled, and the failure shows once the connection is reset.
  void aSlowTestLeavesTheWindowResponsive() {
    testing::SilentServer service;
    // Points the gateway at the silent server for this test.
    testing::ScopedEnv silent("OSTRELLA_GATEWAY", "http://127.0.0.1:" + std::to_string(service.port()) +
                                                      "/gateway/optoutnotifier.asmx?WSDL");
    frmProxyConfig w;
    QVERIFY(settled(w));
    w.cmdTest->click();
    // The click sets this status at once and returns without waiting for the test.
    QCOMPARE(w.lblStatus->text(), QStringLiteral("Starting test..."));
    QVERIFY(w.busy());
    QVERIFY(!w.cmdTest->isEnabled());
    QVERIFY(!w.cmdApply->isEnabled());
    bool timerRan = false;
    // A 10 ms timer that fires proves the event loop keeps running while the test hangs.
    QTimer::singleShot(10, &w, [&timerRan] { timerRan = true; });
    QTRY_VERIFY(timerRan);
    QVERIFY(w.busy());
    // Once the connection is reset, the pending test fails and the window settles.
    service.close();  // resets the waiting connection
    QVERIFY(settled(w));
    QVERIFY2(w.lblStatus->text().startsWith(kFailed), qPrintable(w.lblStatus->text()));
    QVERIFY(w.cmdTest->isEnabled());
    QVERIFY(w.cmdApply->isEnabled());
  }

  void closeClosesTheWindow() {
    frmProxyConfig w;
    QVERIFY(settled(w));
    // The window must be shown first, or isVisible would already be false before Close.
    w.show();
    QVERIFY(w.isVisible());
    w.cmdClose->click();
    QVERIFY(!w.isVisible());
  }
};

// Creates the application object the widgets need. The moc include supplies the meta-object code
// for this Q_OBJECT class, which is defined in a .cpp file.
QTEST_MAIN(ProxyConfigWindowTest)
#include "proxy_config_window_test.moc"
