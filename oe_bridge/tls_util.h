// What the proxy's two TLS links (towards the mail program and towards the
// server) and its certificate share of the TLS library's error handling.
#pragma once

#include <string>
#include <string_view>

namespace ostrella::oe {

// The TLS library's oldest recorded error as text (`whenNone` when it
// recorded none); empties the library's error queue.
std::string tlsErrorText(std::string_view whenNone = "connection closed");

// What a non-blocking TLS transfer needs before it can go on.
enum class TlsWant { kNothing, kRead, kWrite };

// The result of SSL_read/SSL_write's `rc` on `ssl` as the links count it:
// the byte count, 0 to try again once the socket is as `want` says, -1 for
// closed or failed (the error queue is emptied).
long tlsTransferResult(void* ssl, int rc, TlsWant& want);

}  // namespace ostrella::oe
