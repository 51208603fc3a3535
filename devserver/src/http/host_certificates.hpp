#pragma once
// Certificates of the public HTTPS front: one leaf per host name a browser or
// curl asks for, issued on the spot by the server's own authority, so every
// "<subdomain>.<domain>" verifies against that authority alone. A wildcard
// would not do: clients refuse "*.localhost", a wildcard over a single label.
//
// Thread safety: the handshake callback may run on any thread at once.
#include "async/error.hpp"
#include "core/certificate.hpp"

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace devserver {

class HostCertificates {
 public:
  // `ca` signs the leaves; `domain` bounds the names they are made for.
  HostCertificates(ServerCertificate ca, std::string domain);
  ~HostCertificates();
  HostCertificates(const HostCertificates&) = delete;
  HostCertificates& operator=(const HostCertificates&) = delete;

  // Makes every handshake of `ctx` present the leaf of the name it asks for.
  // This object must outlive `ctx`.
  void install(SSL_CTX* ctx);

  // The name a leaf is made for when a handshake asks for `requested`: the
  // name itself, lower case, when it is the domain or a name under it and
  // made of letters, digits, hyphens and dots; the domain otherwise.
  std::string leafName(std::string_view requested) const;

 private:
  struct Leaf;
  static int onHandshake(SSL* ssl, void* self);
  async::Result<std::shared_ptr<const Leaf>> leafFor(const std::string& name);

  const ServerCertificate ca_;
  const std::string domain_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Leaf>> leaves_;
};

}  // namespace devserver
