// The proxy settings window: the default system proxy or a proxy of the
// user's choice with optional credentials, saved to the settings store by
// Apply and tried with one real service call by Test.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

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

  // The handlers, public so tests can drive them as the buttons do.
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

 private:
  void setCustomEnabled(bool on);
  void showStatus(const QString& text);
};

}  // namespace ostrella
