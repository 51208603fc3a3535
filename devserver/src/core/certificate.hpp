#pragma once
// The server's identity: a leaf certificate with its key, made fresh at start
// or read from files, and the pin clients use to trust it without a CA.
#include "async/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace devserver {

struct ServerCertificate {
  std::string chainPem;  // leaf first, then any intermediates
  std::string keyPem;
  std::string pin;       // SHA-256 of the leaf's DER, 64 lower-case hex digits
};

// A self-signed EC P-256 certificate for 127.0.0.1, ::1 and localhost.
async::Result<ServerCertificate> makeSelfSignedCertificate(
    std::chrono::seconds validity = std::chrono::hours(24));

// A certificate authority of its own for the public HTTPS front: it signs
// one leaf per host name asked for, and a user trusts it by its file alone.
async::Result<ServerCertificate> makeCertificateAuthority(std::chrono::seconds validity);

// A leaf for `host` (a DNS name) signed by `ca`, whose chainPem and keyPem
// must hold the authority made above.
async::Result<ServerCertificate> issueHostCertificate(const ServerCertificate& ca, const std::string& host,
                                                      std::chrono::seconds validity);

// Whether the first certificate in a PEM text is past its end of validity.
async::Result<bool> leafExpired(const std::string& chainPem);

// Reads a PEM chain (leaf first) and its PEM private key.
async::Result<ServerCertificate> loadCertificateFiles(const std::string& certFile, const std::string& keyFile);

// The pin of the first certificate in a PEM text.
async::Result<std::string> leafPin(const std::string& chainPem);

// One context shared by every accepted connection: TLS 1.2 or later, the
// given identity, no client certificates. Fails when the key does not match.
async::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTLSContext(const ServerCertificate& cert);

}  // namespace devserver
