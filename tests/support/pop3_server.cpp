// Dovecot as the POP3 peer of tests.
#include "tests/support/pop3_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostrella::testing {

namespace fs = std::filesystem;

namespace {

// Dovecot refuses mail access as root: mail belongs to an ordinary uid.
constexpr unsigned kNobody = 65534;

// Truncates any earlier file; the single check after the write catches both a file that could not
// be opened and a write that failed, since either leaves the stream failed.
void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened yields an empty string: the unopened buffer gives no characters to
// copy.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only root can give files away; for anyone else the files already belong to the caller, who is
// also the mail uid, so this does nothing.
void own(const fs::path& path, unsigned uid, unsigned gid) {
  if (::geteuid() == 0 && ::chown(path.c_str(), uid, gid) != 0)
    throw std::runtime_error("cannot chown " + path.string());
}

// Whether a POP3 greeting arrives on 127.0.0.1:port within the time-out.
bool greets(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Stays empty while connects are refused, so eventually() keeps retrying; once a connection is
  // accepted the true or false found on it is final and ends the loop.
  std::optional<bool> greeted;  // set once a connection is accepted
  eventually(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          pollfd p{fd, POLLIN, 0};
          char buf[64] = {};
          // Waits up to five seconds for the first bytes and accepts only a reply that starts with
          // exactly "+OK".
          greeted = ::poll(&p, 1, 5000) == 1 && ::read(fd, buf, 3) == 3 && std::string_view(buf, 3) == "+OK";
        }
        ::close(fd);
        // True as soon as any connection got through, whether or not it greeted, which stops the
        // retries.
        return greeted.has_value();
      },
      timeout);
  // False when no connection was accepted before the time-out.
  return greeted.value_or(false);
}

// runCommand reports -1 for a child that was killed or never started, so those count as failures
// here too, with its stderr in the message.
void run(const std::vector<std::string>& argv) {
  const auto r = runCommand(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

// Binding port 0 makes the kernel choose a free port, which getsockname reads back; the socket is
// closed before returning, so the port may be taken again before it is used, which is why
// Pop3Server::tryStart is retried.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Directories, the password file and the certificates are made once; only the port choice and the
// Dovecot start are repeated, up to five times.
Pop3Server::Pop3Server(Pop3ServerOptions options) : options_(std::move(options)) {
  const bool root = ::geteuid() == 0;
  // As root the mail files and processes use uid and gid 65534; otherwise they stay with the
  // current user.
  mailUid_ = root ? kNobody : ::getuid();
  mailGid_ = root ? kNobody : ::getgid();
  // The mail processes run as mailUid_ and must reach their home below us.
  ::chmod(dir_.path().c_str(), 0711);
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "state");
  fs::create_directories(dir_ / "home");
  ::chmod((dir_ / "home").c_str(), 0755);
  std::string passwd;
  for (const auto& a : options_.accounts) {
    // One passwd-file line per account, e.g. alice and secret give "alice:{PLAIN}secret".
    passwd += a.user + ":{PLAIN}" + a.password + "\n";
    // The empty suffix makes the Maildir itself; each of it and its new, cur and tmp folders is
    // handed to the mail uid.
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
      const fs::path p = maildir(a.user).string() + sub;
      fs::create_directories(p);
      own(p, mailUid_, mailGid_);
    }
    // The parent is home/<user>, the home the userdb section of the configuration names for that
    // user, so it must belong to the mail uid as well.
    own(maildir(a.user).parent_path(), mailUid_, mailGid_);
  }
  writeFile(dir_ / "passwd", passwd);
  if (options_.tls) makeCertificates();
  // Each attempt picks fresh ports, so a port taken by someone else in between costs one attempt
  // rather than the whole start.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (tryStart()) return;
  throw std::runtime_error("Dovecot did not start:\n" + logText());
}

Pop3Server::~Pop3Server() = default;

// Empty without the tls option, since no CA was made.
fs::path Pop3Server::caFile() const { return options_.tls ? dir_ / "ca.pem" : fs::path(); }

fs::path Pop3Server::maildir(std::string_view user) const {
  return dir_ / "home" / std::string(user) / "Maildir";
}

void Pop3Server::makeCertificates() {
  const std::string d = dir_.path().string() + "/";
  writeFile(dir_ / "server.ext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
            "basicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  const std::string openssl = "/usr/bin/openssl";
  run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Ostrella Test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "server.key", "-out", d + "server.csr", "-subj", "/CN=localhost"});
  run({openssl, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
       "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "server.ext"});
}

// Reads port_ and tlsPort_, so it must run after tryStart has chosen them.
void Pop3Server::writeConfig() {
  const std::string d = dir_.path().string();
  std::ostringstream c;
  c << "protocols = pop3\n"
    << "listen = 127.0.0.1" << (options_.ipv6 ? ", ::1" : "") << "\n"
    << "base_dir = " << d << "/run\n"
    << "state_dir = " << d << "/state\n"
    << "log_path = " << d << "/dovecot.log\n"
    << "disable_plaintext_auth = no\n"
    << "auth_mechanisms = plain login\n"
    << "mail_location = maildir:~/Maildir\n"
    << "pop3_uidl_format = %08Xu%08Xv\n"
    << "first_valid_uid = 1\n"
    // Load tests hold a few hundred sessions at once.
    << "default_process_limit = 1000\n"
    << "default_client_limit = 4000\n"
    << "protocol pop3 {\n  mail_max_userip_connections = 1000\n}\n"
    << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/passwd\n}\n"
    << "userdb {\n  driver = static\n  args = uid=" << mailUid_ << " gid=" << mailGid_ << " home=" << d
    << "/home/%u\n}\n";
  // In Dovecot's syntax a value beginning with "<" is read from the named file.
  if (options_.tls)
    c << "ssl = yes\nssl_cert = <" << d << "/server.pem\nssl_key = <" << d << "/server.key\n";
  else
    c << "ssl = no\n";
  // Without tls tlsPort_ is 0, and port 0 turns a listener off, the same way both IMAP listeners
  // stay closed.
  c << "service pop3-login {\n"
    << "  inet_listener pop3 {\n    port = " << port_ << "\n  }\n"
    << "  inet_listener pop3s {\n    port = " << tlsPort_ << "\n    ssl = yes\n  }\n"
    << "  process_min_avail = 1\n"
    << "}\n"
    << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
    << "  inet_listener imaps {\n    port = 0\n  }\n}\n";
  writeFile(dir_ / "dovecot.conf", c.str());
}

// The previous Dovecot is stopped first so it lets go of its ports and run folder before the new
// configuration is written.
bool Pop3Server::tryStart() {
  dovecot_.reset();
  port_ = freeLoopbackPort();
  tlsPort_ = options_.tls ? freeLoopbackPort() : 0;
  // The two free-port calls can return the same number because the first socket is already closed;
  // that attempt is then given up.
  if (tlsPort_ == port_) return false;
  writeConfig();
  dovecot_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", (dir_ / "dovecot.conf").string()});
  // On failure the process is stopped at once so the next attempt starts clean.
  if (greets(port_, std::chrono::seconds(10))) return true;
  dovecot_.reset();
  return false;
}

fs::path Pop3Server::deliver(std::string_view message, std::string_view user) {
  // Maildir delivery: write into tmp/, then rename into new/. The zero-padded
  // counter keeps Dovecot's listing in delivery order.
  char name[64];
  // The name starts with a ten-digit counter: the seventh delivery (delivered_ 6) is
  // "1000000006.M6P<pid>.ostrella", so names sort in delivery order.
  std::snprintf(name, sizeof name, "%010u.M%uP%d.ostrella", 1000000000u + delivered_, delivered_,
                static_cast<int>(::getpid()));
  ++delivered_;
  const fs::path tmp = maildir(user) / "tmp" / name;
  const fs::path dest = maildir(user) / "new" / name;
  // Written in tmp/, chowned, then renamed into new/ on the same file system, so Dovecot never
  // lists a half-written message.
  writeFile(tmp, message);
  own(tmp, mailUid_, mailGid_);
  fs::rename(tmp, dest);
  return dest;
}

void Pop3Server::clearMailbox(std::string_view user) {
  // Messages in new/ and cur/ are removed, while tmp/ is left alone; a missing folder makes
  // directory_iterator throw.
  for (const char* sub : {"new", "cur"})
    for (const auto& e : fs::directory_iterator(maildir(user) / sub)) fs::remove(e.path());
}

// Empty while Dovecot has written no log yet.
std::string Pop3Server::logText() const { return readFile(dir_ / "dovecot.log"); }

}  // namespace ostrella::testing
