/*
 * Builds keys and certificates in memory and turns them into TLS contexts and hashes. CA,
 * intermediate, server and self-signed certificates all go through makeCert(), which signs and
 * returns PEM and DER text of the result. A TestCA keeps only that encoded form, so issue() and
 * intermediate() parse its key and certificate again before each signature. OpenSSL reports
 * failure by return value; check() turns the tested ones into exceptions.
 */
#include "test_certs.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

namespace {

// The free function is a template argument, so the deleter has no state and a unique_ptr can be
// made from the raw pointer alone.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The data pointer refers to the BIO's own buffer, which has no terminating zero; the text is
// copied by length while the BIO is still alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given the key is written unencrypted, so readKey() and the server context need
  // no passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bioText(bio.get());
}

KeyPtr readKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive the parse.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key read");
  return key;
}

CertPtr readCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "certificate read");
  return cert;
}

// The context names both certificates because some values are computed from them: "hash" uses the
// subject's public key and "keyid:always" the issuer's key identifier.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end for -1, so the extension made here still has to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string sanList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!out.empty()) out += ",";
    out += (ec ? "DNS:" : "IP:") + n;
  }
  return out;
}

// Signs a new certificate for `subjectKey`; `issuer`/`issuerKey` absent
// means self-signed.
TestCert makeCert(EVP_PKEY* subjectKey, const std::string& commonName, const std::vector<std::string>& names,
                  bool isCA, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes, as a set bit would need a leading
  // zero byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // The key must be in place before the extensions, since the subject key identifier is a hash of
  // it.
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // `names` has no effect on a CA; only the other branch writes alternative names.
  if (isCA) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!names.empty()) addExt(cert.get(), signer, NID_subject_alt_name, sanList(names));
  }
  if (issuer) addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, hence the test for more than zero.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0, "signing");

  TestCert out;
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "certificate PEM");
  out.certPEM = bioText(bio.get());
  out.keyPEM = keyPEM(subjectKey);
  // The first call only measures. The second writes and moves the pointer past the end, so it gets
  // a copy, `p`.
  const int n = i2d_X509(cert.get(), nullptr);
  out.certDER.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.certDER.data();
  i2d_X509(cert.get(), &p);
  return out;
}

}  // namespace

namespace {

std::string sha256Hex(const unsigned char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the terminating zero; the 32 digest bytes become 64 characters, 0x0a as "0a".
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string TestCert::fingerprint() const { return sha256Hex(certDER.data(), certDER.size()); }

std::string certificatePin(X509* cert) {
  // Starting from null makes i2d_X509 allocate the buffer, which OPENSSL_free must release. A
  // failed encoding gives an empty pin.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string pin = sha256Hex(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return pin;
}

TestCA::TestCA(const std::string& commonName) {
  auto key = newKey();
  cert_ = makeCert(key.get(), commonName, {}, true, nullptr, nullptr);
}

TestCert TestCA::issue(const std::vector<std::string>& names) const {
  auto caKey = readKey(cert_.keyPEM);
  auto caCert = readCert(cert_.certPEM);
  auto key = newKey();
  return makeCert(key.get(), names.empty() ? "server" : names.front(), names, false, caCert.get(), caKey.get());
}

// The result has its own key and can issue in turn. A client that trusts only the parent needs the
// intermediate's PEM in the server's `chainPEM` to build the path.
TestCA TestCA::intermediate(const std::string& commonName) const {
  auto caKey = readKey(cert_.keyPEM);
  auto caCert = readCert(cert_.certPEM);
  auto key = newKey();
  return TestCA(makeCert(key.get(), commonName, {}, true, caCert.get(), caKey.get()));
}

TestCert selfSigned(const std::vector<std::string>& names) {
  auto key = newKey();
  return makeCert(key.get(), names.empty() ? "self-signed" : names.front(), names, false, nullptr, nullptr);
}

std::shared_ptr<boost::asio::ssl::context> serverContext(const TestCert& leaf, const std::string& chainPEM) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // The leaf has to come first: the context takes the first certificate as the server's own and
  // the rest as its chain.
  const std::string chain = leaf.certPEM + chainPEM;
  ctx->use_certificate_chain(boost::asio::buffer(chain));
  ctx->use_private_key(boost::asio::buffer(leaf.keyPEM), ssl::context::pem);
  // No session tickets, as on both real ends: a ticket a client never reads
  // would sit in its socket, and closing a socket with unread bytes resets the
  // connection, so the server's reads would end in a reset instead of an end
  // of stream.
  SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
  return ctx;
}

std::shared_ptr<boost::asio::ssl::context> clientContextTrusting(const std::string& rootsPEM) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // No default roots are loaded, so a chain must end at one of these certificates.
  ctx->add_certificate_authority(boost::asio::buffer(rootsPEM));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

TempFile::TempFile(const std::string& content) {
  std::string name = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkstemp replaces the X's in place and creates the file, so `name` must be writable and holds
  // the real path afterwards.
  const int fd = ::mkstemp(name.data());
  check(fd >= 0, "temporary file");
  ::close(fd);
  path_ = name;
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // constructor returns.
  std::ofstream(path_, std::ios::binary) << content;
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

}  // namespace testsupport
