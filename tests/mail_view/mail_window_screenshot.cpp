// Saves a picture of the mail window: the sample store with the suite's
// add-in connected (its command bar with faces and the Configure popup, its
// Spam shortcut), a message selected. Settings are a throw-away hive of its
// own; the connection check asks a closed local port, so no network is
// needed (its notice is answered unseen). scripts/screenshots.sh runs it
// under Xvfb.
//
// Usage: mail_window_screenshot FILE [ADDIN_LIBRARY]
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

#include "common/registry_layout.h"
#include "mail_host/addin_site.h"
#include "mail_host/host_application.h"
#include "mail_view/mail_window.h"
#include "mail_view/message_list.h"
#include "tests/mail_view/mail_desk.h"
#include "widgets/message_box.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: mail_window_screenshot FILE [ADDIN_LIBRARY]\n");
    return 2;
  }
  using namespace ostrella;
  QApplication qt(argc, argv);
  const QString file = QString::fromLocal8Bit(argv[1]);
  const std::filesystem::path library = argc == 3 ? std::filesystem::path(argv[2])
                                                  : testing::binDir() / "libOstrellaForOutlook.so";

  testing::TempDir settingsDir;
  testing::IsolatedSettings settings(settingsDir.path());
  testing::store(settings::ImportOutlookSafeList, "1");  // no first-run import dialog
  testing::store(settings::AutoCheck, "False");          // the sample mail stays where it is
  testing::store(settings::KnownTestSites, "http://127.0.0.1:1/");
  testing::storeDword(settings::SpamFound, 312);
  testing::storeDword(settings::SpamReported, 41);
  testing::storeDword(settings::MessagesProcessed, 1523);
  MessageBox::setNextAnswer(QMessageBox::Ok);

  testing::MailDesk desk;
  auto app = std::make_shared<mailhost::HostApplication>(desk.store());
  auto explorer = app->openExplorer();
  auto* window = new mailview::MailWindow(app->mapiNamespace(), mailview::linkOf(explorer), 0);
  window->resize(980, 520);
  window->show();
  auto site = mailhost::AddInSite::load(library);
  if (!site) {
    std::fprintf(stderr, "mail_window_screenshot: %s\n", site.error().message.c_str());
    return 1;
  }
  if (auto st = (*site)->connect(app); !st) std::fprintf(stderr, "mail_window_screenshot: %s\n", st.error().message.c_str());
  window->messageList()->setCurrentItem(window->messageList()->topLevelItem(3));

  int status = 1;
  QTimer::singleShot(500, window, [&] {
    status = window->grab().save(file) ? 0 : 1;
    if (status != 0) std::fprintf(stderr, "mail_window_screenshot: cannot write %s\n", argv[1]);
    qt.quit();
  });
  QApplication::exec();
  (void)(*site)->disconnect();
  delete window;
  return status;
}
