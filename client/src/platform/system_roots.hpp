#pragma once
// The certificate authorities the operating system trusts, as OpenSSL
// trust anchors.

// Declared rather than included: on Windows the implementation must see the
// system's certificate header before OpenSSL's.
typedef struct x509_store_st X509_STORE;

namespace velmora::platform {

// Adds the system's roots to `store`. Finding none is not an error: a store
// without them trusts only what is added explicitly, which fails closed.
void addSystemRoots(X509_STORE* store);

}  // namespace velmora::platform
