// What the add-in's tests share: the Outlook side's store, settings and
// recording reporting service (tests/outlook), store events delivered on
// the test's thread as the mail program delivers them on its window's
// thread, the connection checker over a given connection state with the
// service as its test site, and a Connect with these surroundings.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <functional>
#include <memory>

#include "conn_check/cnet_connect.h"
#include "outlook_addin/connect.h"
#include "platform/clock.h"
#include "tests/outlook/outlook_fixture.h"

namespace ostrella::testing {

// The connection flags the connection checker sees.
class GivenConnection : public netcheck::ConnectionState {
 public:
  explicit GivenConnection(std::int32_t flags) : flags_(flags) {}
  bool connectedState(std::int32_t& flags) override {
    flags = flags_;
    return flags_ != 0;
  }

 private:
  std::int32_t flags_;
};

// Runs the test thread's pending events until `condition` holds; false
// when it still does not after `limit`.
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return eventually(
      [&] {
        QCoreApplication::processEvents();
        return condition();
      },
      limit);
}

// A calendar time whose local seconds are `second`.
inline Clock::WallTime atSecond(int second) {
  std::tm local{};
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 13;
  local.tm_hour = 12;
  local.tm_min = 30;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

class AddinTest : public OutlookTest {
 protected:
  AddinTest() : clock_(std::make_shared<ManualClock>(atSecond(5))) {
    outlook::addin::registerOutlookAddinClasses();
    mailstore::setEventThread([](std::function<void()> f) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
    });
  }
  ~AddinTest() override { mailstore::setEventThread({}); }

  // The add-in's surroundings: the test clock, "," as the separator, the
  // checker over `flags_` with the service as its site, the service's
  // client, the import dialog counted, the cleanse question answered by
  // cleanseAnswer_, the icon from the build's program folder.
  outlook::addin::ConnectOptions options() {
    outlook::addin::ConnectOptions o;
    o.clock = clock_;
    o.groupSeparator = ",";
    o.makeNetConnect = [this]() -> Result<ObjectRef> {
      auto check = std::make_shared<netcheck::CNetConnect>(std::make_shared<GivenConnection>(flags_),
                                                           netcheck::CheckOptions{std::chrono::seconds(2),
                                                                                  std::chrono::seconds(5)});
      check->setSites({gateway_.wsdl()});
      return ObjectRef(check);
    };
    o.makeSoapClient = [this]() -> Result<ObjectRef> { return client_; };
    o.registerOptions = [this](const ObjectRef& application) {
      ++importShown_;
      importApplication_ = application;
    };
    o.cleanseOptions = [this] { return cleanseAnswer_; };
    o.addinFolder = binDir();
    return o;
  }

  std::shared_ptr<outlook::addin::Connect> makeConnect() {
    return std::make_shared<outlook::addin::Connect>(options());
  }

  // Connects `addin` to `application` as the mail program does.
  static void connect(const std::shared_ptr<outlook::addin::Connect>& addin, ObjectRef application) {
    ASSERT_TRUE(addin->call("OnConnection", {Variant(application), std::int32_t{1}, Variant(),
                                             Variant(std::vector<std::string>{})}));
    ASSERT_TRUE(addin->call("OnStartupComplete", {Variant(std::vector<std::string>{})}));
  }

  std::shared_ptr<mailstore::MailFolder> folder(const std::string& name) {
    for (const auto& f : inbox_->parent()->subfolders())
      if (f->name() == name) return f;
    return *inbox_->parent()->addFolder(name);
  }

  std::shared_ptr<ManualClock> clock_;
  std::int32_t flags_ = netcheck::kLan;
  int importShown_ = 0;
  ObjectRef importApplication_;
  outlook::forms::CleanseChoice cleanseAnswer_;
};

}  // namespace ostrella::testing
