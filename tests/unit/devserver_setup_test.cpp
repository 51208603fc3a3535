// What the development server decides before any socket is open: the
// identity it presents (and the pin a user copies from its output), the
// listen address it is given and the capabilities it confirms.
#include "core/certificate.hpp"
#include "control/serve_control.hpp"
#include "core/secrets.hpp"
#include "core/server.hpp"
#include "test_certs.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

// Lets unique_ptr release the certificate through OpenSSL, whose objects must not be passed to
// delete.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads the first certificate in the text; the result is null if none can be parsed. The BIO only
// refers to the string's memory, so pem has to outlive the read, and the BIO is freed before
// returning as the certificate does not depend on it.
X509Ptr parsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

// Lists the DNS and IP entries in certificate order, which the test compares too. X509_get_ext_d2i
// returns a newly allocated list that has to be freed here, or null when the extension is absent,
// in which case the loop is skipped and the result is empty.
std::vector<std::string> subjectAltNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      // ASN.1 strings carry their own length, so the name is copied by that length and not up to a
      // NUL.
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      // Records only the size of the address: 4 bytes for IPv4, 16 for IPv6. The test therefore
      // checks which families are present, not which addresses.
      out.push_back("IP bytes:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/devserver-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    const auto p = (path_ / name).string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

TEST(DevServerCertificate, SelfSignedIdentityAndPin) {
  auto cert = devserver::makeSelfSignedCertificate();
  ASSERT_TRUE(cert) << cert.error().text();
  auto x = parsePem(cert->chainPem);
  ASSERT_TRUE(x);
  // The pin the user copies must be exactly what a client computes from the
  // certificate it is shown.
  EXPECT_EQ(cert->pin, testsupport::certificatePin(x.get()));
  // 64 lowercase hex digits stand for 32 bytes; the pattern allows no colons or capitals.
  EXPECT_TRUE(std::regex_match(cert->pin, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(subjectAltNames(x.get()), (std::vector<std::string>{"IP bytes:4", "IP bytes:16", "DNS:localhost"}));

  // A get0 call lends the key, which still belongs to the certificate, so it is not freed and must
  // not be used after x is gone.
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[32] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");

  // Valid now and for about a day, not longer.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x.get())), -1);
  // X509_cmp_time gives 1 when the certificate's time is later than the one passed and -1 when it
  // is not, with 0 meaning an error. Expecting 1 at 23 hours and -1 at 25 brackets the end of
  // validity with an hour of slack either way.
  std::time_t in23h = std::time(nullptr) + 23 * 3600, in25h = std::time(nullptr) + 25 * 3600;
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(x.get()), &in23h), 1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(x.get()), &in25h), -1);

  EXPECT_TRUE(devserver::makeServerTLSContext(*cert));
  // Each start is a new identity.
  auto second = devserver::makeSelfSignedCertificate();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pin, cert->pin);
}

TEST(DevServerCertificate, FilesGiveTheSamePinAndAMismatchedKeyIsRefused) {
  auto a = devserver::makeSelfSignedCertificate();
  auto b = devserver::makeSelfSignedCertificate();
  ASSERT_TRUE(a && b);
  TempDir dir;
  const auto certA = dir.write("a.crt", a->chainPem);
  const auto keyA = dir.write("a.key", a->keyPem);
  const auto keyB = dir.write("b.key", b->keyPem);
  const auto garbage = dir.write("garbage.crt", "not a certificate\n");

  auto loaded = devserver::loadCertificateFiles(certA, keyA);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->pin, a->pin);
  EXPECT_TRUE(devserver::makeServerTLSContext(*loaded));

  // Loading does not compare the key with the certificate, so this step succeeds; the mismatch
  // shows only when the TLS context is built from the two.
  auto mismatched = devserver::loadCertificateFiles(certA, keyB);
  ASSERT_TRUE(mismatched);
  EXPECT_FALSE(devserver::makeServerTLSContext(*mismatched));

  EXPECT_FALSE(devserver::loadCertificateFiles(garbage, keyA));
  EXPECT_FALSE(devserver::loadCertificateFiles(certA + ".missing", keyA));
}

TEST(DevServerSetup, ListenAddress) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  // Brackets are removed from an IPv6 host, and an IPv6 address without them is refused because
  // its last colon could belong to the address. Port 0 is accepted, and 65536 is one more than 16
  // bits can hold.
  const std::vector<Case> cases = {
      {"127.0.0.1:8882", true, "127.0.0.1", 8882},
      {"[::1]:0", true, "::1", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:88x", false, "", 0},
      {"::1:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = devserver::splitListenAddress(c.text);
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(DevServerSetup, ConfirmedCapabilities) {
  using List = std::vector<std::string>;
  struct Case {
    List announced, served, confirmed;
  };
  // The result follows the announced order: in the second row the served list is reversed, yet
  // http-stream-v1 still comes first. Names that are not served are left out without an error.
  const std::vector<Case> cases = {
      {{"http-stream-v1", "connector-wss-v1", "local-url-v1"}, {}, {}},
      {{"http-stream-v1", "local-url-v1"}, {"local-url-v1", "http-stream-v1"}, {"http-stream-v1", "local-url-v1"}},
      // Names match byte for byte, and a repeated name is confirmed once.
      {{"Public-UDP-v1", "public-udp-v1", "public-udp-v1"}, {"public-udp-v1"}, {"public-udp-v1"}},
      {{}, {"http-stream-v1"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devserver::confirmCapabilities(c.announced, c.served), c.confirmed);
  }
}

TEST(DevServerSetup, Secrets) {
  // The argument counts random bytes, and each byte gives two digits, so 32 becomes 64.
  EXPECT_TRUE(std::regex_match(devserver::randomHex(32).value(), std::regex("^[0-9a-f]{64}$")));
  EXPECT_NE(devserver::randomHex(16).value(), devserver::randomHex(16).value());
  // The fixed 4 is the version digit, and the first digit of the fourth group carries the variant,
  // so it can only be 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // A variant digit left fully random would still match one time in four, so a single draw proves
  // little; 32 draws make such a miss very unlikely.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(std::regex_match(devserver::randomUUID().value(), uuid));
}

}  // namespace
