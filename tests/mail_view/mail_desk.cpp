// The mail window's sample store.
#include "tests/mail_view/mail_desk.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <fstream>

#include "mail_store/maildir.h"

namespace ostrella::testing {

// The store's root and contacts folders sit inside this desk's own temporary folder, and the
// namespace is made only after createMaildir has laid out the Inbox. Each desk therefore starts
// from the same fresh sample mail.
MailDesk::MailDesk() : store_(std::make_shared<mailstore::StoreConfig>()) {
  store_->root = dir_ / "Maildir";
  store_->contacts = dir_ / "contacts";
  (void)mailstore::maildir::createMaildir(store_->root);
  mapi_ = std::make_shared<mailstore::MailNamespace>(store_);
  // Spam and Archive are added to the Inbox's parent, the top of the store, so they appear beside
  // Inbox in the tree. Old is nested under Spam only when Spam was made.
  auto top = inbox()->parent();
  auto spam = top->addFolder("Spam");
  if (spam) (void)(*spam)->addFolder("Old");
  (void)top->addFolder("Archive");
  for (const auto& m : kDeskMessages) put(inbox(), m);
}

std::shared_ptr<mailstore::MailFolder> MailDesk::inbox() const { return *mapi_->defaultFolder(mailstore::kFolderInbox); }

// Names the top-level Spam folder by its Maildir directory, .Spam, directly instead of looking it
// up through the namespace.
std::shared_ptr<mailstore::MailFolder> MailDesk::spam() const {
  return std::make_shared<mailstore::MailFolder>(store_, mailstore::MailFolder::Kind::kMail, ".Spam");
}

void MailDesk::put(const std::shared_ptr<mailstore::MailFolder>& folder, const DeskMessage& m) const {
  // Read messages go to cur/ with the ":2,S" suffix that flags them seen; unread ones go to new/
  // under the bare unique name. For example, the first sample becomes
  // cur/1796000000.M1P1.desk:2,S.
  const std::string name = m.read ? std::string(m.unique) + ":2,S" : std::string(m.unique);
  std::ofstream(folder->path() / (m.read ? "cur" : "new") / name, std::ios::binary)
      << "From: " << m.sender << "\r\nTo: me@home.example\r\nSubject: " << m.subject << "\r\n\r\n"
      << "Hello,\r\n\r\nthis is \"" << m.subject << "\".\r\n";
}

// The index picks one of four colours modulo 4, so index 5 gives the same green face as 1. The
// circle is drawn antialiased on a transparent 16x16 image and encoded as PNG in memory.
std::string sampleFacePng(int index) {
  static const QColor colours[] = {QColor(200, 40, 40), QColor(40, 160, 60), QColor(40, 80, 200), QColor(220, 160, 20)};
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(colours[index % 4]);
  p.setPen(Qt::NoPen);
  p.drawEllipse(1, 1, 14, 14);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

}  // namespace ostrella::testing
