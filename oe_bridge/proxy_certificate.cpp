// The proxy's own certificate, made once per user.
#include "oe_bridge/proxy_certificate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "oe_bridge/tls_util.h"
#include "platform/hive.h"
#include "platform/unique_fd.h"

namespace ostrella::oe {

namespace {

// Both names live in the same folder; load reads them and create writes them, so a pair one
// program makes is the pair the next program finds.
constexpr std::string_view kCertificateName = "pop3-proxy.crt";
constexpr std::string_view kKeyName = "pop3-proxy.key";
// Ten years counted in days; create multiplies this by 86400, giving 315,360,000 seconds, which
// fits in a long.
constexpr long kValidDays = 3650;

// Turns an OpenSSL free function into a stateless unique_ptr deleter, so each handle below frees
// its object with the matching call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Copies what a memory BIO holds into a string; a BIO with no data gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  // Only a read error on the input stream counts as unreadable; an empty file comes back as an
  // empty string, which the PEM parse in load then rejects.
  if (in.bad()) return std::nullopt;
  return all.str();
}

// Writes `text` to `path` with `mode` whole or not at all: under a temporary
// name in the same folder, flushed to disk, then renamed over `path`.
Status writeAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  // The temporary sits beside the target, so the rename stays within one file system; for
  // pop3-proxy.key it is ".pop3-proxy.key.XXXXXX".
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp rewrites the Xs of temp in place, which is why it gets temp.data() and why unlink and
  // rename later use that same string.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // 0600
  if (!fd) return makeError("cannot write " + path.string() + ": " + std::strerror(errno));
  // errno is saved before unlink, which may change it, so the message gives the reason of the call
  // that failed; the partly written temporary is removed.
  auto fail = [&](const char* what) -> Status {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    return makeError(std::string("cannot ") + what + " " + path.string() + ": " + reason);
  };
  // write may accept only part of the text, so the loop resumes where it stopped and retries on
  // EINTR; a write of zero bytes counts as failure, so the loop cannot spin.
  for (std::string_view rest = text; !rest.empty();) {
    const auto n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode is set and the data synced before the rename, so the file never shows up under its
  // real name with the wrong mode or with contents not yet on disk.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return fail("write");
  fd.reset();
  // rename replaces any existing file in one step, so a reader sees either the old file or the new
  // one whole.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace");
  return {};
}

// The key and certificate in `folder` when both are there, match, and the
// certificate is valid for at least another day; why not otherwise.
Result<ProxyCertificate> load(const std::filesystem::path& folder) {
  ProxyCertificate out{folder / kCertificateName, folder / kKeyName, {}, {}, {}};
  const auto certText = readFile(out.certificateFile);
  const auto keyText = readFile(out.keyFile);
  // Either file missing or unreadable gives kNotFound, which loadOrCreateCertificate takes to mean
  // there was nothing to replace.
  if (!certText || !keyText) return makeError(Error::Code::kNotFound, "no certificate yet");
  Bio certBio(BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())));
  Bio keyBio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
  Cert cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  Pkey key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves entries on OpenSSL's per-thread error queue; clearing it keeps them out
  // of later error text on this thread.
  ERR_clear_error();
  if (!cert || !key) return makeError("cannot read " + out.certificateFile.string() + " or its key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return makeError(out.certificateFile.string() + " does not match its key");
  }
  // One day ahead: a certificate whose notAfter falls within the next 86400 seconds already counts
  // as expired and is remade now. X509_cmp_time gives -1 for an earlier time and 0 when it cannot
  // compare; both are rejected.
  const std::time_t tomorrow = std::time(nullptr) + 86400;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), const_cast<std::time_t*>(&tomorrow)) <= 0)
    return makeError(out.certificateFile.string() + " has expired");
  out.pem = *certText;
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the DER buffer itself, so it is copied into
  // out.der and then released with OPENSSL_free.
  const int size = i2d_X509(cert.get(), &der);
  if (size <= 0) return makeError("cannot encode " + out.certificateFile.string());
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// Issuer and subject are both the certificate itself; the "hash" subject key identifier is
// computed from the certificate's public key, so X509_set_pubkey must already have run.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A new key and self-signed certificate, written into `folder`.
Status create(const std::filesystem::path& folder) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert cert(X509_new());
  Bignum serial(BN_new());
  if (!key || !cert || !serial) return makeError("cannot make a key: " + tlsErrorText("unknown TLS library failure"));
  // Version 2 means X.509 v3, since versions count from zero; a 63-bit random serial stays
  // positive and below 2^63; notBefore lies a day back, so a machine whose clock lags by up to a
  // day still accepts the certificate.
  X509* x = cert.get();
  X509_NAME* name = X509_get_subject_name(x);
  // The && chain stops at the first failing step. Order matters: the key and names come before the
  // extensions that read them, and X509_sign comes last, because any change after signing would
  // void the signature.
  const bool made =
      X509_set_version(x, 2) == 1 && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(x), kValidDays * 86400) != nullptr && X509_set_pubkey(x, key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Ostrella POP3 proxy"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(x, name) == 1 &&
      // The names a mail program on this machine connects with.
      addExtension(x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
      addExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
      addExtension(x, NID_key_usage, "critical,digitalSignature") &&
      addExtension(x, NID_ext_key_usage, "serverAuth") && addExtension(x, NID_subject_key_identifier, "hash") &&
      X509_sign(x, key.get(), EVP_sha256()) > 0;
  if (!made) return makeError("cannot make a certificate: " + tlsErrorText("unknown TLS library failure"));
  Bio certPem(BIO_new(BIO_s_mem()));
  Bio keyPem(BIO_new(BIO_s_mem()));
  // The key is written as unencrypted PEM (no cipher, no passphrase); only its 0600 file mode
  // keeps it private.
  if (!certPem || !keyPem || PEM_write_bio_X509(certPem.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return makeError("cannot encode the certificate: " + tlsErrorText("unknown TLS library failure"));
  // The key first: a certificate without its key is never left in place.
  if (auto written = writeAtomically(folder / kKeyName, bioText(keyPem.get()), 0600); !written) return written;
  return writeAtomically(folder / kCertificateName, bioText(certPem.get()), 0644);
}

}  // namespace

// The folder that holds the settings store's default file.
std::filesystem::path defaultCertificateFolder() { return Hive::defaultPath().parent_path(); }

Result<ProxyCertificate> loadOrCreateCertificate(const std::filesystem::path& folder) {
  std::error_code ec;
  // Only a folder made by this call is set to 0700; a folder that already exists keeps its mode.
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return makeError("cannot create " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  // Programs starting at once (the control panel, the fingerprint tool)
  // make one pair between them: the second finds the first one's.
  UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return makeError("cannot open " + folder.string() + ": " + std::strerror(errno));
  // flock blocks until any other holder is done and retries on EINTR; the lock is released when
  // `lock` closes on return, after the pair has been written and read back.
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return makeError("cannot lock " + folder.string() + ": " + std::strerror(errno));
  // A program that waited on the lock finds the pair the first one made here, and makes none of
  // its own.
  auto loaded = load(folder);
  if (loaded) return loaded;
  if (auto made = create(folder); !made) return made.error();
  // The new pair is read back through load, so it passes the same checks as a kept pair before it
  // is returned.
  auto fresh = load(folder);
  // `replaced` is set only when a pair that was there got rejected: a garbled certificate, for
  // example, leaves load's "cannot read ..." message here, while missing files leave it empty.
  if (fresh && loaded.error().code != Error::Code::kNotFound) fresh->replaced = loaded.error().message;
  return fresh;
}

std::string certificateFingerprint(std::string_view der, std::string_view algorithm) {
  // The digest is looked up by name at run time; an unknown name gives a null md, and the result
  // is then empty.
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm).c_str());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!md || EVP_Digest(der.data(), der.size(), digest, &size, md, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  // Each byte becomes two upper-case digits, high nibble first, so 0xBA gives "BA"; SHA-256's 32
  // bytes give 32 pairs joined by 31 colons, 95 characters in all.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace ostrella::oe
