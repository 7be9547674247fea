// The proxy settings window.
#include "proxy_config/frm_proxy_config.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "common/gateway.h"
#include "common/proxy_password.h"
#include "common/settings.h"
#include "widgets/suite_font.h"

namespace ostrella {

// Status texts shown in lblStatus. kTestFailed is always followed by the error's own message.
const QString frmProxyConfig::kSaved = QStringLiteral("Settings Saved.");
const QString frmProxyConfig::kSavedWithoutKeyring = QStringLiteral(
    "Settings Saved.  No keyring answered, so the password is kept in your settings, which only you can read.");
const QString frmProxyConfig::kTesting = QStringLiteral("Starting test...");
const QString frmProxyConfig::kTestPassed =
    QStringLiteral("Test Successful!  Make sure to click Apply to save proxy settings");
const QString frmProxyConfig::kTestFailed = QStringLiteral(
    "Unable to communicate through proxy.  Please double-check proxy settings -- Detailed Error Description:  ");

namespace {

// Both directions go through QString's UTF-8 conversion, so typed text reaches the settings and
// the connector unchanged.
QString fromStored(const std::string& text) { return QString::fromStdString(text); }
std::string toStored(const QString& text) { return text.toStdString(); }

// A value that cannot be read shows as empty, like an absent one; Apply
// then says whether the settings can be written.
std::string stored(const Setting& s) { return settings::getString(s).valueOr(""); }

// Sets the objectName and hands back the same pointer, so a control is created, named and stored
// in one expression.
template <class W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

// Form_Load runs last because it fills every box and starts the password lookup. Apply and Test
// are therefore already disabled when the window first shows.
frmProxyConfig::frmProxyConfig(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmProxyConfig"));
  setWindowTitle(QStringLiteral("Ostrella Proxy Configuration"));
  setFont(suiteFont(9));

  // The group ids 0 and 1 equal both the array index and the "index" property, so idClicked passes
  // optProxyOption_Click the same number.
  auto* options = new QButtonGroup(this);
  const char* optionTexts[2] = {"Use Default System Settings", "Use Custom Settings"};
  for (int i = 0; i < 2; ++i) {
    optProxyOption[i] = named(new QRadioButton(QString::fromLatin1(optionTexts[i]), this), "optProxyOption");
    optProxyOption[i]->setProperty("index", i);
    options->addButton(optProxyOption[i], i);
  }
  // This is only the initial state; Form_Load checks the button that the stored ProxyType calls
  // for.
  optProxyOption[0]->setChecked(true);
  connect(options, &QButtonGroup::idClicked, this, &frmProxyConfig::optProxyOption_Click);

  frmCustom = named(new QGroupBox(QStringLiteral("Custom Proxy Settings"), this), "frmCustom");
  lblServer = named(new QLabel(QStringLiteral("Proxy Server:"), frmCustom), "lblServer");
  lblPort = named(new QLabel(QStringLiteral("Proxy Port:"), frmCustom), "lblPort");
  lblUser = named(new QLabel(QStringLiteral("Proxy User Name:"), frmCustom), "lblUser");
  lblPassword = named(new QLabel(QStringLiteral("Proxy Password:"), frmCustom), "lblPassword");
  txtProxyServer = named(new QLineEdit(frmCustom), "txtProxyServer");
  txtProxyPort = named(new QLineEdit(frmCustom), "txtProxyPort");
  txtProxyUser = named(new QLineEdit(frmCustom), "txtProxyUser");
  txtProxyPassword = named(new QLineEdit(frmCustom), "txtProxyPassword");
  // Dots, never the password; and no copying it out of the box.
  txtProxyPassword->setEchoMode(QLineEdit::Password);
  // Wide enough for eight digits, plus 16 pixels for the frame and margins.
  txtProxyPort->setMaximumWidth(fontMetrics().horizontalAdvance(QLatin1Char('0')) * 8 + 16);
  lblServer->setBuddy(txtProxyServer);
  lblPort->setBuddy(txtProxyPort);
  lblUser->setBuddy(txtProxyUser);
  lblPassword->setBuddy(txtProxyPassword);

  auto* grid = new QGridLayout(frmCustom);
  grid->addWidget(lblServer, 0, 0);
  grid->addWidget(txtProxyServer, 0, 1);
  grid->addWidget(lblPort, 0, 2);
  grid->addWidget(txtProxyPort, 0, 3);
  grid->addWidget(lblUser, 1, 0);
  // User and password span columns 1 to 3, the combined width of the server and port boxes.
  grid->addWidget(txtProxyUser, 1, 1, 1, 3);
  grid->addWidget(lblPassword, 2, 0);
  grid->addWidget(txtProxyPassword, 2, 1, 1, 3);
  grid->setColumnStretch(1, 1);

  cmdApply = named(new QPushButton(QStringLiteral("&Apply"), this), "cmdApply");
  cmdTest = named(new QPushButton(QStringLiteral("&Test"), this), "cmdTest");
  cmdClose = named(new QPushButton(QStringLiteral("&Close"), this), "cmdClose");
  connect(cmdApply, &QPushButton::clicked, this, &frmProxyConfig::cmdApply_Click);
  connect(cmdTest, &QPushButton::clicked, this, &frmProxyConfig::cmdTest_Click);
  connect(cmdClose, &QPushButton::clicked, this, &frmProxyConfig::cmdClose_Click);

  lblStatus = named(new QLabel(this), "lblStatus");
  lblStatus->setTextFormat(Qt::PlainText);  // error texts come from outside
  lblStatus->setWordWrap(true);
  // Three lines are reserved so that a wrapped error text fits without the window growing.
  lblStatus->setMinimumHeight(fontMetrics().lineSpacing() * 3);
  lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cmdApply);
  buttons->addWidget(cmdTest);
  buttons->addWidget(cmdClose);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(optProxyOption[0]);
  layout->addWidget(optProxyOption[1]);
  layout->addWidget(frmCustom);
  layout->addWidget(lblStatus);
  layout->addLayout(buttons);
  resize(440, sizeHint().height());
  setMinimumSize(400, sizeHint().height());

  Form_Load();
}

// The frame and each child are switched one by one, so every label and box is set explicitly,
// whatever the frame's state was.
void frmProxyConfig::setCustomEnabled(bool on) {
  frmCustom->setEnabled(on);
  for (QWidget* w : std::initializer_list<QWidget*>{txtProxyServer, txtProxyPort, txtProxyUser, txtProxyPassword,
                                                    lblServer, lblPort, lblUser, lblPassword})
    w->setEnabled(on);
}

void frmProxyConfig::EnableCustom() { setCustomEnabled(true); }
void frmProxyConfig::DisableCustom() { setCustomEnabled(false); }

void frmProxyConfig::showStatus(const QString& text) { lblStatus->setText(text); }

bool frmProxyConfig::busy() const { return running_ > 0; }

// running_ counts overlapping work, such as the password lookup and a test. The buttons stay
// disabled until the last piece ends, however many were started.
template <class T>
void frmProxyConfig::runInBackground(std::function<T()> work, std::function<void(const T&)> done) {
  ++running_;
  cmdApply->setEnabled(false);
  cmdTest->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // The watcher belongs to the window: a window closed meanwhile drops the
  // result, and the work itself holds only copies.
  auto* watcher = new QFutureWatcher<T>(this);
  // The watcher lives on the window's thread, so `done` runs there and may touch the controls. The
  // watcher is deleted only afterwards, and workFinished comes last so that idle follows the
  // status update.
  connect(watcher, &QFutureWatcher<T>::finished, this, [this, watcher, done = std::move(done)] {
    done(watcher->result());
    watcher->deleteLater();
    workFinished();
  });
  watcher->setFuture(QtConcurrent::run(std::move(work)));
}

// Only the call that brings the count back to zero re-enables the buttons, restores the cursor and
// emits idle.
void frmProxyConfig::workFinished() {
  if (--running_ > 0) return;
  cmdApply->setEnabled(true);
  cmdTest->setEnabled(true);
  unsetCursor();
  emit idle();
}

void frmProxyConfig::Form_Load() {
  // Any value other than exactly "CUSTOM", including an empty or unreadable one, selects the
  // default option.
  if (stored(settings::ProxyType) != "CUSTOM") {
    optProxyOption[0]->setChecked(true);
    DisableCustom();
  } else {
    optProxyOption[1]->setChecked(true);
    EnableCustom();
  }
  // Filled in either case: the custom values stay visible, greyed.
  txtProxyServer->setText(fromStored(stored(settings::ProxyServer)));
  txtProxyPort->setText(fromStored(stored(settings::ProxyPort)));
  txtProxyUser->setText(fromStored(stored(settings::ProxyUser)));
  // The keyring may have to be unlocked first.
  runInBackground<std::string>([stored = stored(settings::ProxyPass)] { return resolveProxyPassword(stored); },
                               [this](const std::string& password) {
                                 // Whatever the user typed meanwhile wins.
                                 if (txtProxyPassword->text().isEmpty())
                                   txtProxyPassword->setText(fromStored(password));
                               });
}

// Index 0 is the default option; any other index enables the custom frame.
void frmProxyConfig::optProxyOption_Click(int index) {
  if (index == 0)
    DisableCustom();
  else
    EnableCustom();
}

// custom comes from the second button; the four boxes are read as typed, even when disabled.
proxy_config::ProxyValues frmProxyConfig::screenValues() const {
  return {optProxyOption[1]->isChecked(), toStored(txtProxyServer->text()), toStored(txtProxyPort->text()),
          toStored(txtProxyUser->text()), toStored(txtProxyPassword->text())};
}

// The four strings are saved in order and the first failure stops the rest, leaving the earlier
// ones written. The password is saved only after all four succeed, and it is saved in the
// background.
void frmProxyConfig::cmdApply_Click() {
  const proxy_config::ProxyValues v = screenValues();
  // Written whole, the custom values also when the default option is chosen.
  for (const auto& [setting, text] : {std::pair{&settings::ProxyType, std::string(v.custom ? "CUSTOM" : "DEFAULT")},
                                      std::pair{&settings::ProxyServer, v.server},
                                      std::pair{&settings::ProxyPort, v.port},
                                      std::pair{&settings::ProxyUser, v.user}}) {
    if (auto st = settings::saveString(*setting, text); !st) {
      showStatus(QStringLiteral("Settings not saved: ") + fromStored(st.error().message));
      return;
    }
  }
  // The keyring may take a moment, or wait for the user to unlock it.
  runInBackground<Result<PasswordPlace>>(
      [password = v.password] { return saveProxyPassword(password); },
      [this, withPassword = !v.password.empty()](const Result<PasswordPlace>& place) {
        if (!place) {
          showStatus(QStringLiteral("Settings not saved: ") + fromStored(place.error().message));
          return;
        }
        // The longer note appears only when a non-empty password ended up in the settings store
        // rather than a keyring.
        showStatus(*place == PasswordPlace::kSettings && withPassword ? kSavedWithoutKeyring : kSaved);
      });
}

// The values and gateway address are captured on the window's thread when Test is clicked, so
// later edits do not change a test already running.
void frmProxyConfig::cmdTest_Click() {
  showStatus(kTesting);
  runInBackground<Status>(
      [values = screenValues(), wsdl = gatewayAddress()] { return proxy_config::runConnectionTest(values, wsdl); },
      [this](const Status& result) {
        showStatus(result ? kTestPassed : kTestFailed + fromStored(result.error().message));
      });
}

// Closes the window; any unfinished result is dropped along with its watcher.
void frmProxyConfig::cmdClose_Click() { close(); }

}  // namespace ostrella
