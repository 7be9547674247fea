// OstrellaMail's ways of running.
#include "mail_app/mail_program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mail_app/cleanse_command.h"
#include "mail_app/terminal_progress.h"
#include "mail_host/addin_site.h"
#include "mail_view/mail_window.h"
#include "outlook_util/gateway_object.h"
#include "platform/shell.h"

namespace ostrella::mailapp {

namespace {

// The signal pipe: [0] is the reading end, [1] the end the handler writes to; both stay -1 until
// installStopSignals succeeds.
int gStopPipe[2] = {-1, -1};

// The handler only calls write(), and it restores errno so the code it interrupted does not see a
// changed value.
void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // The pipe is non-blocking, so when it is full the byte is dropped instead of blocking the
  // handler; one byte already waiting is enough to wake the reader.
  [[maybe_unused]] auto n = ::write(gStopPipe[1], &byte, 1);
  errno = saved;
}

bool hasDisplay() {
  // Any one of these set to a non-empty value counts as a display.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// Store events (ItemAdd) run on the Qt main thread, where the add-in lives.
void postStoreEventsToQt() {
  // Each store event is queued to the application object and runs later on the Qt main thread;
  // with no application instance the event is dropped.
  mailstore::setEventThread([](std::function<void()> f) {
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
  });
}

// Loads and connects the add-in; nullptr (said on standard error) when it
// is missing or will not load: the program runs without it.
std::unique_ptr<mailhost::AddInSite> connectAddIn(const std::shared_ptr<mailhost::HostApplication>& app) {
  const auto library = addInLibrary();
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) {
    std::fprintf(stderr, "OstrellaMail: the add-in %s is not installed; running without it.\n", library.c_str());
    return nullptr;
  }
  auto site = mailhost::AddInSite::load(library);
  if (!site) {
    std::fprintf(stderr, "OstrellaMail: the add-in did not load (%s); running without it.\n", site.error().message.c_str());
    return nullptr;
  }
  // A failed connect is reported, but the loaded site is still returned, so disconnectAddIn runs
  // on it at exit.
  if (auto st = (*site)->connect(app); !st)
    std::fprintf(stderr, "OstrellaMail: the add-in reported an error while connecting: %s\n", st.error().message.c_str());
  return std::move(*site);
}

void disconnectAddIn(std::unique_ptr<mailhost::AddInSite>& site) {
  if (!site) return;
  if (auto st = site->disconnect(); !st)
    std::fprintf(stderr, "OstrellaMail: the add-in reported an error while disconnecting: %s\n", st.error().message.c_str());
  // The site is released only after disconnect has run, whether or not it succeeded.
  site.reset();
}

// Quits `app` when a stop signal comes.
void quitOnStopSignal(QCoreApplication& app) {
  // The notifier is parented to `app` and goes with it; installStopSignals returns the existing
  // reading end when called again.
  auto* notifier = new QSocketNotifier(installStopSignals(), QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char drain[64];
    (void)::read(gStopPipe[0], drain, sizeof drain);
    // Only a GUI application has windows to close; a QCoreApplication just quits.
    if (qobject_cast<QApplication*>(&app)) QApplication::closeAllWindows();
    app.quit();
  });
}

}  // namespace

int installStopSignals() {
  // Later calls reuse the pipe and handlers already installed.
  if (gStopPipe[0] >= 0) return gStopPipe[0];
  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  return gStopPipe[0];
}

std::filesystem::path addInLibrary() { return shell::libraryPath("libOstrellaForOutlook.so"); }

int runWindow(std::vector<std::string> qtArgs) {
  if (!hasDisplay()) {
    std::fprintf(stderr, "OstrellaMail: no display to open the window on; use --headless to run without one.\n");
    return 1;
  }
  // Qt keeps argc and argv for the application's lifetime, so `qtArgs`, which owns the strings,
  // must outlive `qt`; as a by-value parameter it lasts the whole call.
  std::vector<char*> argv;
  for (auto& a : qtArgs) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  QApplication qt(argc, argv.data());
  // Qt took its own options; what is left is not ours either.
  if (const auto left = QCoreApplication::arguments(); left.size() > 1) {
    std::fprintf(stderr, "OstrellaMail: unknown argument: %s\nTry 'OstrellaMail --help'.\n", left[1].toLocal8Bit().constData());
    return 2;
  }
  auto app = std::make_shared<mailhost::HostApplication>(
      std::make_shared<const mailstore::StoreConfig>(mailstore::StoreConfig::fromEnvironment()));
  auto explorer = app->openExplorer();
  // Store events are routed to the Qt thread before the window and the add-in, which may both
  // receive them, are set up.
  postStoreEventsToQt();
  mailview::showMailWindow(app, explorer);
  auto site = connectAddIn(app);
  quitOnStopSignal(qt);
  const int status = QApplication::exec();
  // Disconnects the add-in, then clears the event route so no event is posted once the application
  // is gone.
  disconnectAddIn(site);
  mailstore::setEventThread({});
  return status;
}

int runHeadless(const std::string& programName) {
  std::string name = programName;
  // A mutable copy of the name, because QCoreApplication takes char* arguments.
  char* argv[] = {name.data(), nullptr};
  int argc = 1;
  QCoreApplication qt(argc, argv);
  auto app = std::make_shared<mailhost::HostApplication>(
      std::make_shared<const mailstore::StoreConfig>(mailstore::StoreConfig::fromEnvironment()));
  postStoreEventsToQt();
  quitOnStopSignal(qt);
  auto site = connectAddIn(app);
  const int status = QCoreApplication::exec();
  disconnectAddIn(site);
  mailstore::setEventThread({});
  return status;
}

int runCleanseCommand(const Options& options) {
  auto store = std::make_shared<const mailstore::StoreConfig>(mailstore::StoreConfig::fromEnvironment());
  auto ns = std::make_shared<mailstore::MailNamespace>(store);
  // An unknown folder is said at once, before the service is asked for.
  if (auto folder = findFolder(*ns, options.folder); !folder) {
    std::fprintf(stderr, "OstrellaMail: %s\n", folder.error().message.c_str());
    return 1;
  }
  CleanseRequest request;
  request.folder = options.folder;
  request.onlyUnread = options.onlyUnread;
  // Without the reporting client the cleanse still runs: `request.client` stays empty.
  auto client = outlook::makeGatewayClientObject();
  if (client) {
    request.client = automation::Variant(*client);
  } else {
    std::fprintf(stderr, "OstrellaMail: no reporting service (%s); judging by the lists only.\n",
                 client.error().message.c_str());
  }
  auto progress = TerminalProgress::forStandardError();
  request.window = automation::Variant(automation::ObjectRef(progress));
  // Signals now go to the pipe, whose reading end lets runCleanse stop the run.
  request.interruptFd = installStopSignals();
  const int status = runCleanse(ns, request, stderr);
  // Called whatever the status, so the progress line is ended before the program exits.
  progress->finish();
  return status;
}

}  // namespace ostrella::mailapp
