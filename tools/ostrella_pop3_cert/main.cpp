// ostrella-pop3-cert: prints the POP3 proxy's certificate fingerprints in
// the forms mail programs take, making the certificate first when the proxy
// has not made it yet (so a mail program can be set up before the control
// panel first runs).
#include <iostream>
#include <string>
#include <string_view>

#include "oe_bridge/proxy_certificate.h"

namespace {

// Printed to standard error, both on misuse and for --help or -h.
constexpr std::string_view kUsage =
    "usage: ostrella-pop3-cert [--sha256 | --sha1 | --md5 | --pem | --file]\n"
    "Without an option: the certificate's file, its fingerprints and the lines that pin it\n"
    "in mpop, fetchmail and NeoMutt. With one: only that (a fingerprint as AB:CD:..., the\n"
    "certificate in PEM, or its file name).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrella::oe;
  // No argument leaves option empty, which selects the full report below.
  const std::string_view option = argc == 2 ? argv[1] : "";
  // --help and -h are not among the accepted options, so they land here and exit 0; anything else
  // here, including two or more arguments, exits 2.
  if (argc > 2 || (argc == 2 && option != "--sha256" && option != "--sha1" && option != "--md5" &&
                   option != "--pem" && option != "--file")) {
    std::cerr << kUsage;
    return option == "--help" || option == "-h" ? 0 : 2;
  }
  // Reads the certificate from the default folder, making one when there is none; a failure exits
  // 1 before anything goes to standard output.
  auto certificate = loadOrCreateCertificate(defaultCertificateFolder());
  if (!certificate) {
    std::cerr << "ostrella-pop3-cert: " << certificate.error().message << "\n";
    return 1;
  }
  // A non-empty replaced means a new certificate took the old one's place; the note goes to
  // standard error so standard output keeps only what was asked for.
  if (!certificate->replaced.empty())
    std::cerr << "ostrella-pop3-cert: made a new certificate (" << certificate->replaced
              << "); mail programs must pin its new fingerprint\n";
  // All three fingerprints are computed from the DER bytes whatever the option.
  const std::string sha256 = certificateFingerprint(certificate->der, "SHA256");
  const std::string sha1 = certificateFingerprint(certificate->der, "SHA1");
  const std::string md5 = certificateFingerprint(certificate->der, "MD5");
  const std::string file = certificate->certificateFile.string();
  if (option == "--sha256") std::cout << sha256 << "\n";
  else if (option == "--sha1") std::cout << sha1 << "\n";
  else if (option == "--md5") std::cout << md5 << "\n";
  else if (option == "--pem") std::cout << certificate->pem;
  else if (option == "--file") std::cout << file << "\n";
  else
    std::cout << "POP3 proxy certificate (STLS): " << file << "\n"
              << "SHA-256: " << sha256 << "\n"
              << "SHA-1:   " << sha1 << "\n"
              << "MD5:     " << md5 << "\n"
              << "\n"
              << "mpop (~/.mpoprc):           tls_fingerprint " << sha256 << "\n"
              << "fetchmail (~/.fetchmailrc): sslcertfile \"" << file << "\" sslfingerprint \"" << md5 << "\"\n"
              << "NeoMutt (neomuttrc):        set certificate_file = \"" << file << "\"\n";
  // A failed write, such as to a closed pipe, leaves std::cout not good and the exit status 1.
  return std::cout.good() ? 0 : 1;
}
