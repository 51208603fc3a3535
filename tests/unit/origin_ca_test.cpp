/*
 * Checks how PEM files of origin CAs become TLS settings, and how startup reports a file it cannot
 * use. Each test makes fresh certificates in memory, writes PEM text to a temporary directory and
 * passes the path to the loader or to startup. Refusals are compared by exact error text. Accepted
 * files are judged by having OpenSSL verify certificates against the trust store of the resulting
 * context, so the tests see what is really trusted and not just that loading succeeded.
 */
#include "http/origin_ca.hpp"
#include "app/startup.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The two texts go into test files, while the parsed certificate is kept for trusts(). Shared
// ownership lets the pair be copied, with X509_free run once by the last owner.
struct pemPair {
  std::string cert;
  std::string key;
  std::shared_ptr<X509> x509;
};

// The pointer leads into the BIO's own buffer, which has no terminator and goes away with the BIO,
// so the bytes are copied out by length.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A fresh self-signed CA certificate and its key, in PEM.
pemPair makeCA(const char* commonName) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day ahead, so verification at the current time does not fail on
  // the dates.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed. Signing has to stay last,
  // because the signature covers the fields set above it.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());

  pemPair out;
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certBio.get(), cert.get());
  out.cert = bioText(certBio.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key = bioText(keyBio.get());
  out.x509 = cert;
  return out;
}

// Whether the settings' trust store vouches for `cert` on its own.
bool trusts(const TLSConfigPtr& tls, X509* cert) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls->native_handle());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // No extra chain is passed, so a self-signed certificate verifies only if the store itself holds
  // it.
  X509_STORE_CTX_init(ctx.get(), store, cert, nullptr);
  return X509_verify_cert(ctx.get()) == 1;
}

class OriginCA : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::makeTempDir("origin-ca-");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& content) {
    const auto path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps line ends exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir;
};

TEST_F(OriginCA, FilesWithoutAUsableCertificateAreRefused) {
  const auto ca = makeCA("Test Origin CA");
  // The base64 body of the certificate, to build damaged variants from.
  const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
  // Drops the BEGIN and END lines but keeps the body's final line feed, which is why some cases
  // below append the END line directly.
  const std::string body = ca.cert.substr(begin.size(), ca.cert.size() - begin.size() - end.size());
  std::string truncated = body.substr(0, body.size() / 2);
  truncated.resize(truncated.size() / 4 * 4);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"key only", ca.key},
      {"text", "not a certificate at all\n"},
      {"bad base64", begin + "!!!!notbase64!!!!\n" + end},
      {"truncated DER", begin + truncated + "\n" + end},
      {"wrong type", "-----BEGIN TRUSTED THING-----\n" + body + "-----END TRUSTED THING-----\n"},
      {"with headers", begin + "Proc-Type: 4,ENCRYPTED\n\n" + body + end},
      {"no end line", begin + body},
  };
  for (const auto& [what, content] : cases) {
    // Every case reuses one file name; opening it for writing discards the previous content.
    const auto r = loadOriginCA(write("ca.pem", content));
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().text(), "file contains no CA certificate") << what;
  }
}

TEST_F(OriginCA, FileErrorsKeepThePlatformText) {
  const auto missing = (dir / "missing.pem").string();
  auto r = loadOriginCA(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");
  // A directory fails where each system fails it: see the platform tests.
}

TEST_F(OriginCA, EveryParseableCertificateIsTrustedBesideOtherBlocks) {
  const auto ca1 = makeCA("First Origin CA");
  const auto ca2 = makeCA("Second Origin CA");
  const auto stranger = makeCA("Unlisted CA");
  // The middle block is valid PEM, but AAAA decodes to three zero bytes, which is no certificate.
  // It must be skipped without losing ca2 after it, as must the notes and the private key.
  const std::string content = "leading notes\n" + ca1.key + ca1.cert +
                              "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca2.cert;
  const auto r = loadOriginCA(write("bundle.pem", content));
  ASSERT_TRUE(r) << r.error().text();
  const auto& tls = *r;
  EXPECT_TRUE(trusts(tls, ca1.x509.get()));
  EXPECT_TRUE(trusts(tls, ca2.x509.get()));
  // The counter-check: without it, a trusts() that accepted everything would pass unnoticed.
  EXPECT_FALSE(trusts(tls, stranger.x509.get()));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(tls->native_handle()), TLS1_2_VERSION);
  // The verify mode is a set of flags, so only the peer bit is tested.
  EXPECT_NE(SSL_CTX_get_verify_mode(tls->native_handle()) & SSL_VERIFY_PEER, 0);

  // CRLF line ends, as files edited on Windows have them.
  std::string crlf;
  for (const char c : ca1.cert) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto r2 = loadOriginCA(write("crlf.pem", crlf));
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_TRUE(trusts(*r2, ca1.x509.get()));
}

TEST_F(OriginCA, StartupKeepsTheSettingsOrEndsWithTheCause) {
  const startupPlatform quiet{[] { return std::string("box"); }, [] { return false; }};
  const auto good = write("good.pem", makeCA("Origin CA").cert);
  const auto r = startup({"client", "-url", "https://localhost:8443", "-origin-ca", good}, quiet);
  ASSERT_TRUE(r.settings) << r.fatalMessage;
  EXPECT_TRUE(r.settings->originTLS);
  EXPECT_EQ(r.settings->requestedLocalURL, "https://localhost:8443");

  const auto empty = write("empty.pem", "");
  // No -url this time: the unusable CA file alone must end startup with no settings, and the
  // loader's error text follows the prefix in the fatal message.
  const auto bad = startup({"client", "-origin-ca", empty}, quiet);
  EXPECT_FALSE(bad.settings);
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.fatalMessage, "[client] invalid origin CA: file contains no CA certificate");
}

}  // namespace
}  // namespace velmora
