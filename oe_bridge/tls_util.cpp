// The TLS library's errors and transfer results, read one way for every link.
#include "oe_bridge/tls_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace ostrella::oe {

std::string tlsErrorText(std::string_view whenNone) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(whenNone);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

long tlsTransferResult(void* ssl, int rc, TlsWant& want) {
  want = TlsWant::kNothing;
  if (rc > 0) return rc;
  switch (SSL_get_error(static_cast<SSL*>(ssl), rc)) {
    case SSL_ERROR_WANT_READ:
      want = TlsWant::kRead;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      want = TlsWant::kWrite;
      return 0;
    default:
      ERR_clear_error();
      return -1;
  }
}

}  // namespace ostrella::oe
