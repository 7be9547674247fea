// The certificate the proxy shows a mail program that asks for STLS: a
// self-signed one made for this user the first time it is needed and kept
// in the user's configuration folder, so that a mail program that insists
// on TLS can pin it by its fingerprint.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ostrella::oe {

// The folder of the user's settings store: that of $OSTRELLA_HIVE, else
// ${XDG_CONFIG_HOME:-~/.config}/ostrella.
std::filesystem::path defaultCertificateFolder();

struct ProxyCertificate {
  std::filesystem::path certificateFile;  // pop3-proxy.crt, PEM
  std::filesystem::path keyFile;          // pop3-proxy.key, PEM, 0600
  std::string der;                        // the certificate, DER
  std::string pem;                        // the certificate, PEM
  // Why a pair that was there was replaced by a new one (empty: it was
  // kept, or there was none): the user must pin the new fingerprint.
  std::string replaced;
};

// Returns the certificate kept in `folder`, making it first when it is
// missing, unreadable, expired or does not match its key: an ECDSA P-256
// key and a self-signed certificate for localhost, 127.0.0.1 and ::1,
// valid ten years. A folder made here is 0700; the key file is 0600; each
// file is written whole under a temporary name and renamed into place, with
// the folder locked, so that two programs starting at once make one pair.
Result<ProxyCertificate> loadOrCreateCertificate(const std::filesystem::path& folder);

// The digest `algorithm` ("SHA256", "SHA1", "MD5") of a DER certificate as
// upper-case hexadecimal pairs joined by ':' (the form mail programs take);
// empty when the algorithm is not available.
std::string certificateFingerprint(std::string_view der, std::string_view algorithm);

}  // namespace ostrella::oe
