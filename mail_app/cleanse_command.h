// "Clean Mailbox Now" from the command line: one folder of the store
// checked message by message on a hosted clsUtilityOutlook, spam moved to
// the spam folder, progress drawn on the terminal; Ctrl+C stops it between
// two messages.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mail_store/objects.h"

namespace ostrella::mailapp {

// The display name of a folder as the program shows it: "Inbox",
// "Archive" for ".Archive", "Archive/2026" for ".Archive.2026", "Inbox/B"
// for ".INBOX.B".
std::string displayName(const mailstore::MailFolder& folder);

// Every mail folder of the store, the Inbox first, each before its subfolders.
std::vector<std::shared_ptr<mailstore::MailFolder>> allFolders(const mailstore::MailNamespace& ns);

// The folder whose display name is `name` (without regard to case); fails
// naming the folders there are.
Result<std::shared_ptr<mailstore::MailFolder>> findFolder(const mailstore::MailNamespace& ns, const std::string& name);

// The folder spam goes to: the one the "SpamFolder" setting names (name and
// entry identifier joined by "^") while it exists, else the top-level
// "Spam", made when missing.
Result<std::shared_ptr<mailstore::MailFolder>> spamFolder(const mailstore::MailNamespace& ns);

struct CleanseRequest {
  std::string folder;
  bool onlyUnread = false;
  // The service client (outlook::makeGatewayClientObject()), or nothing.
  automation::Variant client;
  // The progress window (TerminalProgress), or nothing.
  automation::Variant window;
  // Readable when the run is to stop (the signal pipe); -1: never.
  int interruptFd = -1;
};

// Runs the cleanse on the store of `ns` and returns the exit status: 0 when
// it ran to the end, 130 when stopped through `interruptFd`, 1 with a
// message on `err` when it could not start (unknown folder, no store).
int runCleanse(const std::shared_ptr<mailstore::MailNamespace>& ns, const CleanseRequest& request, std::FILE* err);

}  // namespace ostrella::mailapp
