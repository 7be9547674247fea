// The command-line cleanse.
#include "mail_app/cleanse_command.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/registry_layout.h"
#include "common/settings.h"
#include "outlook_util/classes.h"
#include "platform/ascii.h"
#include "platform/thread_host.h"
#include "platform/unique_fd.h"

namespace ostrella::mailapp {

using automation::ObjectRef;
using automation::Variant;
using mailstore::MailFolder;

// Builds the name outward from the folder, prefixing each parent's name and a "/" while the parent
// is a mail folder; the climb stops at the first parent of any other kind, so the top of the store
// never shows in the name.
std::string displayName(const MailFolder& folder) {
  std::string name = folder.name();
  for (auto up = folder.parent(); up && up->kind() == MailFolder::Kind::kMail; up = up->parent())
    name = up->name() + "/" + name;
  return name;
}

// Walks depth-first from a top-of-store folder made on the spot, adding each mail subfolder before
// recursing into it; subfolders of any other kind are skipped along with everything under them.
std::vector<std::shared_ptr<MailFolder>> allFolders(const mailstore::MailNamespace& ns) {
  std::vector<std::shared_ptr<MailFolder>> out;
  auto walk = [&](auto& self, const std::shared_ptr<MailFolder>& f) -> void {
    for (auto& sub : f->subfolders()) {
      if (sub->kind() != MailFolder::Kind::kMail) continue;
      out.push_back(sub);
      self(self, sub);
    }
  };
  // The walk starts at a top-level folder built on the spot, not taken from `ns`.
  walk(walk, std::make_shared<MailFolder>(ns.store(), MailFolder::Kind::kTop, ""));
  return out;
}

// Asking for the default Inbox first means a store without one fails with that error before any
// folder is listed.
Result<std::shared_ptr<MailFolder>> findFolder(const mailstore::MailNamespace& ns, const std::string& name) {
  auto inbox = ns.defaultFolder(mailstore::kFolderInbox);
  if (!inbox) return inbox.error();
  std::string known;
  // Matching is on the full display name only, so "2026" does not find "Archive/2026"; the names
  // seen are collected for the error message.
  for (auto& f : allFolders(ns)) {
    const std::string shown = displayName(*f);
    if (ascii::equalsIgnoreCase(shown, name)) return f;
    known += (known.empty() ? "" : ", ") + shown;
  }
  return makeError(Error::Code::kNotFound, "no folder named \"" + name + "\" in " + ns.store()->root.string() +
                                               " (folders: " + known + ")");
}

// The setting's text before the caret is ignored: only the entry identifier after it is looked up,
// and one that resolves to no folder falls through to the top-level search.
Result<std::shared_ptr<MailFolder>> spamFolder(const mailstore::MailNamespace& ns) {
  auto configured = settings::getString(settings::SpamFolder);
  if (configured && !configured->empty()) {
    const auto caret = configured->find('^');
    if (caret != std::string::npos)
      if (auto f = mailstore::folderFromEntryId(ns.store(), configured->substr(caret + 1))) return f;
  }
  auto top = std::make_shared<MailFolder>(ns.store(), MailFolder::Kind::kTop, "");
  // A non-empty dirName skips the store's root folder even when it is named "Spam", so only a real
  // top-level subfolder is reused.
  for (auto& f : top->subfolders())
    if (f->kind() == MailFolder::Kind::kMail && !f->dirName().empty() && f->name() == "Spam") return f;
  // Reached when nothing matched, so a second call finds the folder made here instead of adding
  // another.
  return top->addFolder("Spam");
}

namespace {

// Waits until `done` or `interrupt` is readable; true for `done`.
bool waitFor(int done, int interrupt) {
  for (;;) {
    pollfd fds[2] = {{done, POLLIN, 0}, {interrupt, POLLIN, 0}};
    // With no interrupt descriptor only `done` is polled; a timeout of -1 blocks until one of them
    // is readable.
    const int n = ::poll(fds, interrupt >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // cannot wait: treat as over rather than spin
    }
    if (fds[0].revents) return true;
    if (interrupt >= 0 && fds[1].revents) {
      // Reads up to 64 bytes at once, so a burst of signal bytes counts as a single stop.
      char drain[64];
      (void)::read(interrupt, drain, sizeof drain);
      return false;
    }
  }
}

}  // namespace

int runCleanse(const std::shared_ptr<mailstore::MailNamespace>& ns, const CleanseRequest& request, std::FILE* err) {
  auto folder = findFolder(*ns, request.folder);
  if (!folder) {
    std::fprintf(err, "OstrellaMail: %s\n", folder.error().message.c_str());
    return 1;
  }
  auto spam = spamFolder(*ns);
  if (!spam) {
    std::fprintf(err, "OstrellaMail: no spam folder: %s\n", spam.error().message.c_str());
    return 1;
  }
  outlook::registerOutlookUtilClasses();
  threadhost::ThreadHost host;
  if (auto st = host.createObject("OstrellaUtilOutlook.clsUtilityOutlook"); !st) {
    std::fprintf(err, "OstrellaMail: %s\n", st.error().message.c_str());
    return 1;
  }
  // The eventfd is never read, so once a callback writes to it, it stays readable and every later
  // wait returns at once.
  UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  std::atomic<bool> cancelled{false};
  // The lambdas copy the plain descriptor number, not the UniqueFd that owns it.
  const int doneFd = done.get();
  auto signalDone = [doneFd] {
    const std::uint64_t one = 1;
    (void)::write(doneFd, &one, sizeof one);
  };
  // Finishing and cancelling both wake the wait; only the cancel callback also sets `cancelled`,
  // which tells the two outcomes apart after the loop.
  host.onFinish([signalDone](const std::string&) { signalDone(); });
  host.onCancel([signalDone, &cancelled](const std::string&) {
    cancelled = true;
    signalDone();
  });
  auto sync = host.syncObject();
  (void)sync->call("InitCancelObject", {host.cancelEvent()});
  auto defined = sync->call("DefineCleanseNowValues", {Variant(ObjectRef(*folder)), Variant(ObjectRef(*spam)),
                                                       Variant(ObjectRef(ns)), request.onlyUnread, request.window,
                                                       request.client});
  if (!defined) {
    std::fprintf(err, "OstrellaMail: %s\n", defined.error().message.c_str());
    return 1;
  }
  if (auto started = host.asyncObject()->call("Begin_cleanseNow"); !started) {
    std::fprintf(err, "OstrellaMail: %s\n", started.error().message.c_str());
    return 1;
  }
  bool interrupted = false;
  // After the first interrupt the wait passes -1, so further signals are ignored and the loop only
  // waits for the run to end.
  while (!waitFor(doneFd, interrupted ? -1 : request.interruptFd)) {
    // The stop is in force before the next message: KillProcessing is
    // served between two of them.
    interrupted = true;
    host.setCancelRequested(true);
    (void)sync->call("KillProcessing");
  }
  host.shutDown(true);
  if (interrupted || cancelled) {
    std::fprintf(err, "OstrellaMail: the cleanse of %s was stopped.\n", displayName(**folder).c_str());
    // 130 is the shell's status for a run stopped by SIGINT (128 + 2); a cancel the host reports
    // on its own also ends here.
    return 130;
  }
  return 0;
}

}  // namespace ostrella::mailapp
