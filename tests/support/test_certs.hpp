#pragma once
// Certificates made at test time with OpenSSL: a CA, server certificates it
// signs for given DNS names and IP addresses, and self-signed certificates.
// Keys are P-256, so making one takes well under a millisecond.
#include <boost/asio/ssl/context.hpp>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct TestCert {
  std::string certPEM;
  std::string keyPEM;
  std::vector<unsigned char> certDER;

  // SHA-256 of the DER encoding as 64 lower-case hexadecimal digits.
  std::string fingerprint() const;
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "Velmora Test CA");
  const TestCert& cert() const { return cert_; }

  // A server certificate signed by this CA. Each name is a DNS name or an
  // IP literal ("127.0.0.1", "::1") and becomes a subject alternative name;
  // the first one is also the common name.
  TestCert issue(const std::vector<std::string>& names) const;
  // An intermediate CA whose certificate this CA signs.
  TestCA intermediate(const std::string& commonName) const;

 private:
  explicit TestCA(TestCert cert) : cert_(std::move(cert)) {}
  TestCert cert_;
};

TestCert selfSigned(const std::vector<std::string>& names);

// The pin of a certificate as a client's -cert-pin takes it: SHA-256 of its
// DER encoding in lower-case hexadecimal.
std::string certificatePin(X509* cert);

// Server settings that present `leaf`, followed by the PEM certificates of
// `chainPEM` when given.
std::shared_ptr<boost::asio::ssl::context> serverContext(const TestCert& leaf, const std::string& chainPEM = {});

// Client settings that trust only the PEM certificates of `rootsPEM`.
std::shared_ptr<boost::asio::ssl::context> clientContextTrusting(const std::string& rootsPEM);

// A file holding `content`, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& content);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
