#include "platform/system_roots.hpp"

#include <windows.h>

#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace velmora::platform {

// Windows keeps its roots in the "ROOT" certificate store, not in files
// OpenSSL could read; each is copied over by its DER encoding. OpenSSL's
// own default locations are left alone: on Windows they name directories
// the user may not control.
void addSystemRoots(X509_STORE* store) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);  // a duplicate is not an error
      X509_free(x);
    }
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
}

}  // namespace velmora::platform
