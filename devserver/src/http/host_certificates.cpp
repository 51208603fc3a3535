/*
 * Chooses the certificate while a TLS handshake is under way. install() hooks onHandshake into the
 * context; that turns the requested server name into a permitted one with leafName, then has
 * leafFor find or issue its certificate. The leaves are cached under a mutex shared by all
 * handshakes.
 */
#include "http/host_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace devserver {

namespace {

// Names a front remembers; past this the cache starts afresh, so names made
// up by a client cannot grow it without end.
constexpr std::size_t kLeafLimit = 256;
constexpr std::chrono::hours kLeafValidity{24 * 397};
constexpr std::size_t kMaxNameLength = 253;

bool dnsCharacters(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

}  // namespace

// Owns both OpenSSL objects, so it must not be copied, only shared by pointer. Freeing null does
// nothing, which lets a half-filled leaf be dropped.
struct HostCertificates::Leaf {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Leaf() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

HostCertificates::HostCertificates(ServerCertificate ca, std::string domain)
    : ca_(std::move(ca)), domain_(std::move(domain)) {}

HostCertificates::~HostCertificates() = default;

// OpenSSL keeps `this` as a bare pointer and passes it back as `self`.
void HostCertificates::install(SSL_CTX* ctx) { SSL_CTX_set_cert_cb(ctx, &HostCertificates::onHandshake, this); }

std::string HostCertificates::leafName(std::string_view requested) const {
  std::string name(requested);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') name.pop_back();
  // For the domain "localhost", "demo.localhost" has a dot at index 14 - 9 - 1 = 4 and passes;
  // "notlocalhost" has "t" at index 2 and does not. The name is lower case by now, so domain_ has
  // to be as well.
  const bool under = name == domain_ || (name.size() > domain_.size() + 1 && name.ends_with(domain_) &&
                                         name[name.size() - domain_.size() - 1] == '.');
  // The name goes into the certificate's own configuration text, where a
  // comma would start another entry: only plain host name characters pass.
  if (!under || name.size() > kMaxNameLength || !dnsCharacters(name) || name.find("..") != std::string::npos ||
      name.front() == '.' || name.front() == '-') {
    return domain_;
  }
  return name;
}

// Returning 0 aborts the handshake, 1 lets it go on. A client that sends no server name gets the
// domain's leaf.
int HostCertificates::onHandshake(SSL* ssl, void* self) {
  auto* certs = static_cast<HostCertificates*>(self);
  const char* asked = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto leaf = certs->leafFor(certs->leafName(asked ? asked : ""));
  if (!leaf) return 0;
  // Both take a reference of their own.
  if (SSL_use_certificate(ssl, (*leaf)->cert) != 1 || SSL_use_PrivateKey(ssl, (*leaf)->key) != 1) return 0;
  return 1;
}

async::Result<std::shared_ptr<const HostCertificates::Leaf>> HostCertificates::leafFor(const std::string& name) {
  // Held while issuing too, so simultaneous handshakes for one new name issue it once. Failures
  // are not cached; the next handshake tries again.
  std::lock_guard g(mu_);
  if (auto it = leaves_.find(name); it != leaves_.end()) return it->second;
  auto pem = issueHostCertificate(ca_, name, kLeafValidity);
  if (!pem) return pem.error();
  auto leaf = std::make_shared<Leaf>();
  // The BIO reads pem's memory without copying it, so pem must outlive it. Only the first
  // certificate in chainPem is read.
  BIO* certBio = BIO_new_mem_buf(pem->chainPem.data(), static_cast<int>(pem->chainPem.size()));
  leaf->cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(pem->keyPem.data(), static_cast<int>(pem->keyPem.size()));
  leaf->key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (!leaf->cert || !leaf->key) return async::Error("host certificate for " + name + ": unreadable");
  // The 257th name empties the cache and is then alone in it. A handshake still using a dropped
  // leaf holds its own shared_ptr.
  if (leaves_.size() >= kLeafLimit) leaves_.clear();
  leaves_.emplace(name, leaf);
  return std::shared_ptr<const Leaf>(std::move(leaf));
}

}  // namespace devserver
