#include "pkg/util/openssl_start.h"

#include <openssl/ssl.h>

namespace tesmor {

void StartOpenSsl() {
  // The legacy cipher table: 2.4 million instructions of an empty push's 44 million (callgrind).
  (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_ADD_ALL_CIPHERS, nullptr);
}

}  // namespace tesmor
