// The proxy settings window: the default system proxy or a proxy of the
// user's choice with optional credentials, saved to the settings store by
// Apply and tried with one real service call by Test.
//
// The service test and the keyring calls may take up to a minute (a slow
// proxy, a keyring waiting to be unlocked), so they run on a pool thread;
// the window stays responsive, with Apply and Test disabled meanwhile.
#pragma once

#include <QFutureWatcher>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include <functional>

#include "proxy_config/connection_check.h"

namespace ostrella {

class frmProxyConfig : public QWidget {
  Q_OBJECT

 public:
  // Builds the window and loads the stored settings into it.
  explicit frmProxyConfig(QWidget* parent = nullptr);

  // The status texts.
  static const QString kSaved;
  static const QString kSavedWithoutKeyring;
  static const QString kTesting;
  static const QString kTestPassed;
  static const QString kTestFailed;  // followed by the error's description

  // Enable or disable the custom frame, its four boxes and four labels.
  void EnableCustom();
  void DisableCustom();

  // Returns whether a test, a save or the password lookup is still running.
  bool busy() const;

  // The handlers, public so tests can drive them as the buttons do. Test
  // and Apply return at once; their status appears when the work is done.
  void Form_Load();
  void optProxyOption_Click(int index);
  void cmdApply_Click();
  void cmdTest_Click();
  void cmdClose_Click();

  // The values on the window.
  proxy_config::ProxyValues screenValues() const;

  // The controls, named as designed. optProxyOption is a control array:
  // both buttons carry the objectName "optProxyOption" and an "index"
  // property of 0 or 1.
  QRadioButton* optProxyOption[2] = {};
  QGroupBox* frmCustom = nullptr;
  QLabel* lblServer = nullptr;
  QLabel* lblPort = nullptr;
  QLabel* lblUser = nullptr;
  QLabel* lblPassword = nullptr;
  QLineEdit* txtProxyServer = nullptr;
  QLineEdit* txtProxyPort = nullptr;
  QLineEdit* txtProxyUser = nullptr;
  QLineEdit* txtProxyPassword = nullptr;
  QPushButton* cmdApply = nullptr;
  QPushButton* cmdTest = nullptr;
  QPushButton* cmdClose = nullptr;
  QLabel* lblStatus = nullptr;

 signals:
  // Emitted when the last running piece of work has finished.
  void idle();

 private:
  void setCustomEnabled(bool on);
  void showStatus(const QString& text);
  // Disables Apply and Test while `work` runs on a pool thread, then calls
  // `done` with its result on the window's thread.
  template <class T>
  void runInBackground(std::function<T()> work, std::function<void(const T&)> done);
  void workFinished();

  int running_ = 0;
};

}  // namespace ostrella
