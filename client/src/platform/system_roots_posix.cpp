#include "platform/system_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace velmora::platform {

// The distribution's bundle, where OpenSSL was built to look for it.
void addSystemRoots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

}  // namespace velmora::platform
