#pragma once
// A development server on loopback that can be stopped and started again on
// the same address. Its certificate lives in files, so the server that comes
// back shows the certificate a client pinned the first time and the client's
// reconnect finds it.
//
// Header only: the development server is not built everywhere the support
// library is.
#include "core/server.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

namespace testsupport {

class RestartableDevServer {
 public:
  // `options` is what every start uses, but for where it listens and its
  // certificate, which this class decides.
  explicit RestartableDevServer(devserver::Options options = {})
      : options_(std::move(options)), dir_(makeTempDir("velmora-devserver-")) {
    const auto cert = selfSigned({"127.0.0.1"});
    fingerprint_ = cert.fingerprint();
    std::ofstream(dir_ / "cert.pem") << cert.certPEM;
    std::ofstream(dir_ / "key.pem") << cert.keyPEM;
    options_.listen = "127.0.0.1:0";
    options_.certFile = (dir_ / "cert.pem").string();
    options_.keyFile = (dir_ / "key.pem").string();
  }

  ~RestartableDevServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  RestartableDevServer(const RestartableDevServer&) = delete;
  RestartableDevServer& operator=(const RestartableDevServer&) = delete;

  // Starts on a free port the first time and on that same address every
  // time after; a server still running is stopped first, ending every
  // connection it carried.
  ::testing::AssertionResult start() {
    stop();
    server_ = std::make_unique<devserver::Server>(options_);
    auto started = server_->start();
    if (!started) return ::testing::AssertionFailure() << started.error().text();
    address_ = started->address;
    options_.listen = address_;
    return ::testing::AssertionSuccess();
  }

  void stop() {
    if (server_) server_->stop();
  }

  // "host:port" of the control listener.
  const std::string& address() const { return address_; }
  // What a client pins.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  devserver::Options options_;
  std::filesystem::path dir_;
  std::string fingerprint_;
  std::string address_;
  std::unique_ptr<devserver::Server> server_;
};

}  // namespace testsupport
