// The progress window of "Clean Mailbox Now" offscreen: its automation face
// (reads from its own values, typed properties, unknown members, writes
// from another thread reaching the widgets, the face outliving the window)
// and the window driven by a real hosted cleanse
// ("OstrellaUtilOutlook.clsUtilityOutlook" in a ThreadHost, asking the
// recording reporting service): a full run, Cancel while the service
// hangs (the GUI thread never waits for the worker), and the title bar's
// close button.
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/settings.h"
#include "common/soap_client.h"
#include "common/suite.h"
#include "outlook_forms/forms.h"
#include "outlook_forms/frm_processing.h"
#include "outlook_util/classes.h"
#include "outlook_util/gateway_object.h"
#include "platform/launcher_fake.h"
#include "platform/thread_host.h"
#include "tests/outlook_forms/forms_fixture.h"
#include "tests/support/recording_gateway.h"

namespace forms = ostrella::outlook::forms;
namespace testing = ostrella::testing;
using ostrella::automation::ObjectRef;
using ostrella::automation::Variant;

namespace {

// Lets the GUI thread run until `condition` holds (bounded).
bool eventuallyWithEvents(const std::function<bool()>& condition) {
  return testing::eventually([&] {
    QCoreApplication::processEvents();
    return condition();
  });
}

Variant propertyOf(const std::shared_ptr<ostrella::automation::Object>& window, const char* control, const char* member) {
  auto c = window->call(control);
  if (!c) return Variant("<no control>");
  auto v = c->asObject()->call(member);
  return v ? *v : Variant("<error>");
}

std::string message(const std::string& from) {
  return "Received: from mx.example.net (mx.example.net [93.184.216.34]) by mail.example.org\r\nFrom: <" + from +
         ">\r\nTo: me@example.org\r\nSubject: test\r\nContent-Type: text/plain\r\n\r\nhttp://www.spamvertised.com/\r\n";
}

}  // namespace

class FormsProcessingTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testing::FormsDesk> desk_;
  std::unique_ptr<testing::ProxyFreeEnvironment> noProxy_;
  std::shared_ptr<ostrella::shell::RecordingLauncher> launcher_;
  std::unique_ptr<ostrella::shell::ScopedLauncher> scopedLauncher_;
  std::unique_ptr<testing::RecordingGateway> gateway_;
  ObjectRef client_;
  int delivered_ = 0;

  void deliver(const std::shared_ptr<ostrella::mailstore::MailFolder>& folder, const std::string& bytes) {
    std::ofstream(folder->path() / "new" / (std::to_string(1000000000 + ++delivered_) + ".M1P1.test"),
                  std::ios::binary)
        << bytes;
  }

  // Starts the cleanse of the Inbox the way the add-in does and hands the
  // host to a new window.
  struct Run {
    std::shared_ptr<ostrella::threadhost::ThreadHost> host;
    QPointer<forms::ProcessingWindow> window;
    std::shared_ptr<ostrella::automation::Object> face;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };
  Run startCleanse() {
    Run run;
    run.host = std::make_shared<ostrella::threadhost::ThreadHost>();
    if (!run.host->createObject(ostrella::suite::kUtilityOutlookProgId)) return run;
    auto sync = run.host->syncObject();
    (void)sync->call("InitCancelObject", {run.host->cancelEvent()});
    forms::ProcessingWindow* w = forms::newProcessingWindow();
    run.window = w;
    run.face = forms::processingObject(w);
    auto ns = desk_->app()->mapiNamespace();
    (void)sync->call("DefineCleanseNowValues",
                     {Variant(ObjectRef(desk_->inbox())), Variant(ObjectRef(desk_->folder("Spam"))), Variant(ObjectRef(ns)),
                      false, Variant(run.face), Variant(client_)});
    run.host->onFinish([f = run.finished](const std::string&) { *f = true; });
    run.host->onCancel([c = run.cancelled](const std::string&) { *c = true; });
    (void)run.host->asyncObject()->call("Begin_cleanseNow");
    forms::setProcessingHost(w, run.host);
    w->show();
    return run;
  }

 private slots:
  void initTestCase() {
    ostrella::internal::setProgramForTests("OstrellaMail");
    ostrella::outlook::registerOutlookUtilClasses();
  }
  void init() {
    desk_ = std::make_unique<testing::FormsDesk>();
    noProxy_ = std::make_unique<testing::ProxyFreeEnvironment>();
    launcher_ = std::make_shared<ostrella::shell::RecordingLauncher>();
    scopedLauncher_ = std::make_unique<ostrella::shell::ScopedLauncher>(launcher_);
    gateway_ = std::make_unique<testing::RecordingGateway>();
    auto client = std::make_unique<ostrella::SoapClient>();
    (void)client->ConnectorProperty("ProxyServer", "");
    QVERIFY(client->MSSoapInit(gateway_->wsdl()));
    client->setTimeouts(std::chrono::seconds(5), std::chrono::seconds(20));
    client_ = ostrella::outlook::makeGatewayClientObject(std::move(client));
  }
  void cleanup() {
    client_.reset();
    gateway_.reset();
    scopedLauncher_.reset();
    launcher_.reset();
    noProxy_.reset();
    desk_.reset();
  }

  void faceStartsWithTheWindowsValues_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value");
    const struct {
      const char* control;
      const char* member;
      const char* value;
    } cases[] = {
        {"lblProcessingStatus", "Caption", ""}, {"lblMessagesFound", "caption", ""}, {"prgBar", "Min", "0"},
        {"prgBar", "Max", "100"},               {"PRGBAR", "Value", "0"},            {"cmdClose", "Caption", "Cancel"},
        {"cmdClose", "Enabled", "True"},        {"cmdClose", "Visible", "True"},     {"prgBar", "Caption", "<error>"},
        {"picProcessing", "Visible", "<no control>"},
    };
    for (const auto& c : cases)
      QTest::newRow((std::string(c.control) + "." + c.member).c_str()) << c.control << c.member << c.value;
  }
  void faceStartsWithTheWindowsValues() {
    QFETCH(QString, control);
    QFETCH(QString, member);
    QFETCH(QString, value);
    std::unique_ptr<forms::ProcessingWindow> w(forms::newProcessingWindow());
    const Variant v =
        propertyOf(forms::processingObject(w.get()), control.toLatin1().constData(), member.toLatin1().constData());
    QCOMPARE(QString::fromStdString(v.toString().valueOr("?")), value);
  }

  // Writes from another thread are answered at once from the face and
  // reach the widgets once the GUI thread runs; the face outlives the window.
  void writesFromAWorkerReachTheWidgets() {
    auto* w = forms::newProcessingWindow();
    QPointer<forms::ProcessingWindow> alive(w);
    w->show();
    auto face = forms::processingObject(w);
    std::thread worker([face] {
      auto set = [&](const char* control, const char* member, Variant v) {
        QVERIFY((*face->call(control)).asObject()->call(member, {std::move(v)}));
      };
      set("prgBar", "Max", "7");  // text converts to the property's type
      for (std::int32_t i = 1; i <= 5; ++i) set("prgBar", "Value", i);
      set("lblProcessingStatus", "Caption", "Processing message 5 of 7");
      set("lblMessagesFound", "Caption", "Messages found: 2");
      set("cmdClose", "Caption", "Close");
      set("cmdClose", "Enabled", false);
      QVERIFY(face->call("Refresh"));
      QCOMPARE(propertyOf(face, "prgBar", "Value"), Variant(std::int32_t{5}));
      QVERIFY(!(*face->call("prgBar")).asObject()->call("Value", {"many"}));
      QVERIFY(!face->call("NoSuchControl"));
    });
    worker.join();
    QVERIFY(eventuallyWithEvents([&] { return w->lblMessagesFound->text() == "Messages found: 2"; }));
    QCOMPARE(w->lblProcessingStatus->text(), QString("Processing message 5 of 7"));
    QCOMPARE(w->prgBar->maximum(), 7);
    QCOMPARE(w->prgBar->value(), 5);
    QCOMPARE(w->cmdClose->text(), QString("Close"));
    QVERIFY(!w->cmdClose->isEnabled());
    // Without a host, Cancel just closes.
    w->cmdClose_Click();
    QTRY_VERIFY(alive.isNull());
    QVERIFY((*face->call("lblProcessingStatus")).asObject()->call("Caption", {"after"}));
    QCOMPARE(propertyOf(face, "lblProcessingStatus", "Caption"), Variant("after"));
  }

  void fullCleanseThenClose() {
    for (int i = 0; i < 3; ++i) deliver(desk_->inbox(), message("s" + std::to_string(i) + "@example.net"));
    gateway_->answerSpam(true);
    Run run = startCleanse();
    QVERIFY(run.window);
    QVERIFY(eventuallyWithEvents([&] { return run.finished->load(); }));
    QVERIFY(eventuallyWithEvents([&] { return run.window->cmdClose->text() == "Close"; }));
    QCOMPARE(run.window->lblProcessingStatus->text(), QString("Done Processing: 3 Messages Processed"));
    QCOMPARE(run.window->lblMessagesFound->text(), QString("Messages found: 3"));
    QCOMPARE(run.window->prgBar->maximum(), 3);
    QCOMPARE(run.window->prgBar->value(), 3);
    QVERIFY(run.window->cmdClose->isEnabled());
    QCOMPARE(ostrella::mailstore::MailItems(desk_->folder("Spam")).count(), 3);

    std::weak_ptr<ostrella::threadhost::ThreadHost> host = run.host;
    run.host.reset();  // the window holds the only reference
    run.window->cmdClose->click();
    QVERIFY(eventuallyWithEvents([&] { return run.window.isNull(); }));
    QVERIFY(host.expired());  // released
  }

  // Cancel while the cleanse waits for the service: the click returns at
  // once (the service is released only after it), the window hides, and
  // once the worker lets messages run the cleanse stops before its next
  // item and the window goes.
  void cancelWhileTheServiceHangs() {
    for (int i = 0; i < 5; ++i) deliver(desk_->inbox(), message("s" + std::to_string(i) + "@example.net"));
    gateway_->answerSpam(true);
    gateway_->hang(true);
    Run run = startCleanse();
    QVERIFY(testing::eventually([&] { return gateway_->calls().size() == 1; }));
    std::weak_ptr<ostrella::threadhost::ThreadHost> host = run.host;
    run.host.reset();
    // Should the click wait for the worker, the service is released after a
    // bound so the test fails instead of hanging.
    std::atomic<bool> clicked{false}, releasedForTheClick{false};
    std::thread releaser([&] {
      if (!testing::eventually([&] { return clicked.load(); })) {
        releasedForTheClick = true;
        gateway_->hang(false);
      }
    });
    run.window->cmdClose->click();
    clicked = true;
    releaser.join();
    QVERIFY(!releasedForTheClick);
    QVERIFY(run.window->stopping());
    QVERIFY(!run.window->isVisible());
    QVERIFY(!run.window->holdsHost());
    QCoreApplication::processEvents();
    QVERIFY(!run.window.isNull());  // still waiting for the host
    gateway_->hang(false);
    QVERIFY(eventuallyWithEvents([&] { return run.window.isNull(); }));
    QVERIFY(host.expired());
    QCOMPARE(gateway_->calls().size(), 1u);
    QCOMPARE(ostrella::mailstore::MailItems(desk_->folder("Spam")).count(), 1);
    QCOMPARE(propertyOf(run.face, "cmdClose", "Caption"), Variant("Cancel"));
  }

  // The title bar's close button ends the cleanse like Cancel.
  void closingTheWindowCancels() {
    for (int i = 0; i < 3; ++i) deliver(desk_->inbox(), message("s" + std::to_string(i) + "@example.net"));
    gateway_->hang(true);
    Run run = startCleanse();
    QVERIFY(testing::eventually([&] { return gateway_->calls().size() == 1; }));
    std::weak_ptr<ostrella::threadhost::ThreadHost> host = run.host;
    run.host.reset();
    QVERIFY(!run.window->close());  // not yet: the host has to end first
    QVERIFY(run.window->stopping());
    gateway_->hang(false);
    QVERIFY(eventuallyWithEvents([&] { return run.window.isNull(); }));
    QVERIFY(host.expired());
    QCOMPARE(gateway_->calls().size(), 1u);
  }
};

QTEST_MAIN(FormsProcessingTest)
#include "forms_processing_test.moc"
