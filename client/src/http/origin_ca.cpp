#include "http/origin_ca.hpp"

#include "platform/read_file.hpp"
#include "platform/system_roots.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

struct pemBlock {
  std::string type;
  bool hasHeaders = false;
  std::string body;  // base64 text, line breaks included
};

std::string_view lineAt(std::string_view data, std::size_t pos) {
  const auto end = data.find('\n', pos);
  return data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Every well-formed "-----BEGIN T-----" ... "-----END T-----" block, in order.
// Text around and between blocks is ignored, as are blocks without their end.
std::vector<pemBlock> pemBlocks(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  std::vector<pemBlock> blocks;
  std::size_t pos = 0;
  while ((pos = data.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t start = pos;
    pos += kBegin.size();
    if (start != 0 && data[start - 1] != '\n') continue;
    const std::string_view head = trimRight(lineAt(data, pos));
    if (head.size() < kDashes.size() || head.substr(head.size() - kDashes.size()) != kDashes) continue;
    pemBlock b;
    b.type = std::string(head.substr(0, head.size() - kDashes.size()));
    const std::size_t bodyStart = pos + lineAt(data, pos).size() + 1;
    if (bodyStart > data.size()) break;
    const std::string endMarker = "-----END " + b.type + std::string(kDashes);
    const std::size_t end = data.find(endMarker, bodyStart);
    if (end == std::string_view::npos) continue;
    const std::string_view body = data.substr(bodyStart, end - bodyStart);
    // Encapsulated headers ("Proc-Type: ...") precede the base64 text.
    const std::size_t firstBreak = body.find('\n');
    b.hasHeaders = body.substr(0, firstBreak).find(':') != std::string_view::npos;
    b.body = std::string(body);
    blocks.push_back(std::move(b));
    pos = end + endMarker.size();
  }
  return blocks;
}

// Strict standard base64 (padding required), blanks and line breaks ignored.
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
  std::string compact;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  if (compact.empty() || compact.size() % 4 != 0) return false;
  out.resize(compact.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return false;
  std::size_t pad = 0;
  if (compact.back() == '=') ++pad;
  if (compact.size() >= 2 && compact[compact.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// A DER certificate that parses completely, with nothing left over.
x509Ptr parseCertificate(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  x509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

}  // namespace

async::Result<TLSConfigPtr> loadOriginCA(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return data.error();

  std::vector<x509Ptr> certs;
  for (const auto& block : pemBlocks(*data)) {
    if (block.type != "CERTIFICATE" || block.hasHeaders) continue;
    std::vector<unsigned char> der;
    if (!decodeBase64(block.body, der)) continue;
    if (auto cert = parseCertificate(der)) certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  if (certs.empty()) return async::Error("file contains no CA certificate");

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // The file adds trust anchors; the system's roots stay. Without them we
  // still trust the file alone.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  platform::addSystemRoots(store);
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  // A certificate the store already holds (a system root) is not an error.
  for (const auto& cert : certs) X509_STORE_add_cert(store, cert.get());
  // The user chose to trust what the file holds, an intermediate included:
  // a chain may end at any certificate of the store, not only at a
  // self-signed root.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx->native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return ctx;
}

}  // namespace velmora
