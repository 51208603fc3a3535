/*
 * Makes, loads and inspects X.509 certificates with OpenSSL, and turns one into a TLS server
 * context. The self-signed certificate, the authority and the host leaves all come from
 * buildCertificate, told apart by their CertSpec and issuer, and pemOf then turns the result into
 * PEM text and a pin. Callers hold certificates as PEM, so issueHostCertificate parses the
 * authority again on each call. Nothing is kept between calls, and the owning pointers free the
 * OpenSSL objects on early error returns.
 */
#include "core/certificate.hpp"

#include "tunnel/cert_pin.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace devserver {

namespace {

// The free function is a template argument, so the deleter has no state and the pointers need no
// second constructor argument.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The queued OpenSSL reason behind a failure, cleared so it cannot leak
// into an unrelated later report.
async::Error sslError(const std::string& what) {
  // Takes the oldest queued error, usually the closest to the root cause, before the rest are
  // cleared. Zero means nothing was queued, and the report is then `what` alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return async::Error(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return async::Error(what + ": " + buf);
}

// The data pointer leads into the BIO's own buffer, which has no terminator, so the text is copied
// by length while the BIO is still alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// An empty file is no error here and gives an empty string; for a certificate, leafPin then
// reports that none was found.
async::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return async::Error("open " + path + ": cannot read file");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

async::Result<std::string> leafPin(const std::string& chainPem) {
  // The BIO reads the string in place without copying it, so `chainPem` must outlive it.
  BioPtr bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  // Stops after the first certificate block, so intermediates that follow do not affect the pin.
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return sslError("no PEM certificate found");
  return tunnel::CertificatePin(leaf.get());
}

namespace {

struct CertSpec {
  std::string commonName;
  const char* altNames = nullptr;  // subjectAltName value; none when null
  bool authority = false;
  std::chrono::seconds validity{0};
};

// Makes and signs a certificate for `key`; self-signed unless an issuer is given.
async::Result<X509Ptr> buildCertificate(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  if (!cert) return sslError("new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);

  // A random serial keeps two runs from presenting the same issuer and
  // serial with different keys, which some clients remember and refuse.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("random serial");
  // Clears the top bit, so that the serial fits 16 bytes in DER, where a set top bit would need a
  // leading zero byte: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return sslError("serial");

  // Backdated a little so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
  // Counted from now, not from the backdated start: 24 hours puts the end at now + 86400 s, a span
  // of 86700 s in all.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.validity.count()));
  X509_set_pubkey(cert.get(), key);

  // The name belongs to the certificate, so the entry is added in place and there is nothing to
  // free.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate signs itself. The subject must be filled in by now, because
  // X509_set_issuer_name copies it.
  if (!issuer) {
    issuer = cert.get();
    issuerKey = key;
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extensions below their sources: "hash" is computed from the subject's public key, so
  // the key has to be set already, and "keyid" is read from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts;
  if (spec.altNames) exts.emplace_back(NID_subject_alt_name, spec.altNames);
  if (spec.authority) {
    // pathlen:0 lets the authority sign leaves but no further authority beneath it.
    exts.emplace_back(NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    exts.emplace_back(NID_key_usage, "critical,keyCertSign,cRLSign");
    exts.emplace_back(NID_subject_key_identifier, "hash");
  } else {
    exts.emplace_back(NID_basic_constraints, "critical,CA:FALSE");
    exts.emplace_back(NID_key_usage, "critical,digitalSignature");
    exts.emplace_back(NID_ext_key_usage, "serverAuth");
    // "keyid" copies the issuer's subject key identifier, which the authority branch adds. A
    // self-signed leaf carries none, so it skips this.
    if (issuer != cert.get()) exts.emplace_back(NID_authority_key_identifier, "keyid");
  }
  for (const auto& [nid, value] : exts) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` still frees its own object.
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) return sslError("certificate extension");
  }
  // Signing comes last because the signature covers every field set above. The call returns the
  // signature's size, so zero or less is the failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return sslError("sign certificate");
  return cert;
}

async::Result<ServerCertificate> pemOf(X509* cert, EVP_PKEY* key) {
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted, and parsePair and the TLS context can
  // read it without a passphrase.
  if (!PEM_write_bio_X509(certBio.get(), cert) ||
      !PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return sslError("write PEM");
  }
  return ServerCertificate{bioText(certBio.get()), bioText(keyBio.get()), tunnel::CertificatePin(cert)};
}

async::Result<std::pair<X509Ptr, KeyPtr>> parsePair(const ServerCertificate& pem) {
  BioPtr certBio(BIO_new_mem_buf(pem.chainPem.data(), static_cast<int>(pem.chainPem.size())));
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("no PEM certificate found");
  BioPtr keyBio(BIO_new_mem_buf(pem.keyPem.data(), static_cast<int>(pem.keyPem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return sslError("no PEM private key found");
  return std::pair{std::move(cert), std::move(key)};
}

}  // namespace

async::Result<ServerCertificate> makeSelfSignedCertificate(std::chrono::seconds validity) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate key");
  // Clients match the address or name they dialled against these alternative names, so an address
  // needs an IP entry and not a DNS one.
  auto cert = buildCertificate({"localhost", "IP:127.0.0.1,IP:::1,DNS:localhost", false, validity}, key.get(),
                               nullptr, nullptr);
  if (!cert) return cert.error();
  return pemOf(cert->get(), key.get());
}

async::Result<ServerCertificate> makeCertificateAuthority(std::chrono::seconds validity) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate key");
  // It has no alternative names, since it signs host leaves and does not stand for a host itself.
  auto cert = buildCertificate({"velmora-devserver local CA", nullptr, true, validity}, key.get(), nullptr, nullptr);
  if (!cert) return cert.error();
  return pemOf(cert->get(), key.get());
}

async::Result<ServerCertificate> issueHostCertificate(const ServerCertificate& ca, const std::string& host,
                                                      std::chrono::seconds validity) {
  auto issuer = parsePair(ca);
  if (!issuer) return async::Error::wrap("certificate authority", issuer.error());
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate key");
  // CertSpec holds a bare pointer into this string, which therefore has to live until
  // buildCertificate returns.
  const std::string altNames = "DNS:" + host;
  auto cert = buildCertificate({host, altNames.c_str(), false, validity}, key.get(), issuer->first.get(),
                               issuer->second.get());
  if (!cert) return cert.error();
  return pemOf(cert->get(), key.get());
}

async::Result<bool> leafExpired(const std::string& chainPem) {
  BioPtr bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return sslError("no PEM certificate found");
  // The comparison gives -1 for an end at or before now, 1 for a later one and 0 when the time
  // cannot be read, so an unreadable end counts as expired.
  return X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0;
}

async::Result<ServerCertificate> loadCertificateFiles(const std::string& certFile, const std::string& keyFile) {
  auto chain = readFile(certFile);
  if (!chain) return chain.error();
  auto key = readFile(keyFile);
  if (!key) return key.error();
  // Also proves that the file holds a certificate. The key text is not parsed here; a bad or
  // mismatched key shows up in makeServerTLSContext.
  auto pin = leafPin(*chain);
  if (!pin) return async::Error::wrap(certFile, pin.error());
  return ServerCertificate{std::move(*chain), std::move(*key), std::move(*pin)};
}

async::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTLSContext(const ServerCertificate& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (!ec) SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (!ec) ctx->use_certificate_chain(boost::asio::buffer(cert.chainPem), ec);
  // Covers both steps above: once `ec` is set, the later calls are skipped and the first error is
  // the one reported.
  if (ec) return async::Error::wrap("certificate", async::Error::fromCode(ec));
  ctx->use_private_key(boost::asio::buffer(cert.keyPem), ssl::context::pem, ec);
  if (ec) return async::Error::wrap("private key", async::Error::fromCode(ec));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return sslError("private key does not match certificate");
  // Clients never resume a session, so tickets would be sealed and sent on
  // every data connection for nothing.
  SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
  // With the cache off, the server keeps no session state in memory after a handshake.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
  return ctx;
}

}  // namespace devserver
