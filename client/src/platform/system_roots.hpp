#pragma once
// The certificate authorities the operating system trusts, as OpenSSL
// trust anchors.
#include <openssl/x509_vfy.h>

namespace velmora::platform {

// Adds the system's roots to `store`. Finding none is not an error: a store
// without them trusts only what is added explicitly, which fails closed.
void addSystemRoots(X509_STORE* store);

}  // namespace velmora::platform
