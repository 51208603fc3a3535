// The Windows platform layer where it can go wrong without a console: what
// counts as a console, output that must reach files and pipes byte for byte,
// file names beyond the system code page, the system's trust store, UDP
// sockets that outlive an ICMP answer.
#include "platform/console.hpp"
#include "platform/console_output.hpp"
#include "platform/host_name.hpp"
#include "platform/read_file.hpp"
#include "platform/system_roots.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "udp/udp_address.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace velmora {
namespace {

// Points standard output at `h` for the life of the object.
class winStdoutRedirect {
 public:
  explicit winStdoutRedirect(HANDLE h) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) { SetStdHandle(STD_OUTPUT_HANDLE, h); }
  ~winStdoutRedirect() { SetStdHandle(STD_OUTPUT_HANDLE, saved_); }
  winStdoutRedirect(const winStdoutRedirect&) = delete;
  winStdoutRedirect& operator=(const winStdoutRedirect&) = delete;

 private:
  HANDLE saved_;
};

struct winPipe {
  winPipe() { CreatePipe(&read, &write, nullptr, 1 << 16); }
  ~winPipe() {
    CloseHandle(read);
    CloseHandle(write);
  }
  std::string drain() {
    std::string out;
    DWORD avail = 0;
    while (PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      std::string chunk(avail, '\0');
      DWORD n = 0;
      if (!ReadFile(read, chunk.data(), avail, &n, nullptr)) break;
      out.append(chunk, 0, n);
    }
    return out;
  }
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

TEST(WindowsConsole, PipesAndFilesAreNotConsoles) {
  winPipe pipe;
  ASSERT_NE(pipe.write, nullptr);
  {
    winStdoutRedirect r(pipe.write);
    EXPECT_FALSE(isInteractiveConsole());
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  {
    winStdoutRedirect r(nul);
    EXPECT_FALSE(isInteractiveConsole());
  }
  CloseHandle(nul);
}

// A pipe or file reader (the version report's, a log file's) gets UTF-8 and
// bare line feeds: no text-mode CRLF, no code-page conversion.
TEST(WindowsConsole, OutputToAPipeIsByteForByte) {
  winPipe pipe;
  const std::string text = "{\"version\":\"4.2.0\"}\n[client] đăng ký thành công\n\033[H═\n";
  {
    winStdoutRedirect r(pipe.write);
    ASSERT_TRUE(platform::writeStdout(text));
  }
  EXPECT_EQ(pipe.drain(), text);
}

TEST(WindowsFiles, UTF8NamesBeyondTheCodePageAreRead) {
  const auto dir = testsupport::makeTempDir("velmora-files-");
  const std::u8string name = u8"chứng chỉ ═.pem";
  const auto path = dir / std::filesystem::path(name);
  std::ofstream(path, std::ios::binary) << "line one\r\nline two\n";
  const std::string utf8Path = (dir.string() + "\\") + std::string(name.begin(), name.end());

  auto content = readWholeFile(utf8Path);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, "line one\r\nline two\n");  // binary: no CRLF folding

  auto missing = readWholeFile(utf8Path + ".absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + utf8Path + ".absent: no such file or directory");

  // Windows refuses to open a directory as a file at all.
  auto directory = readWholeFile(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "open " + dir.string() + ": permission denied");
  std::filesystem::remove_all(dir);
}

TEST(WindowsSystem, RootStoreBecomesTrustAnchors) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  platform::addSystemRoots(store.get());
  int certs = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certs;
  }
  EXPECT_GT(certs, 10) << "the ROOT store gave " << certs << " certificates";
}

TEST(WindowsSystem, HostNameIsTheDNSName) {
  const std::string name = hostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

// Windows reports an ICMP "port unreachable" as a reset on the next
// receive. A client socket whose peer's port was closed for a moment keeps
// its pending read and takes the peer's next datagram once the port is back.
TEST(WindowsUDP, ConnectedSocketKeepsReadingAfterItsPeerPortComesBack) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  using namespace std::chrono_literals;
  asio::io_context ioc;
  const udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto peer = std::make_unique<udp::socket>(ioc, any);
  const udp::endpoint at = peer->local_endpoint();
  auto opened = openUDP(ioc.get_executor(), at);
  ASSERT_TRUE(opened) << opened.error().text();
  auto conn = *opened;
  const udp::endpoint self(at.address(), conn->socket().local_endpoint().port());
  testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
    std::string got(64, '\0');
    std::optional<async::IoResult> result;
    asio::co_spawn(ioc, conn->readSome(asio::buffer(got)), [&](std::exception_ptr, async::IoResult r) { result = r; });
    co_await testsupport::sleepFor(20ms);
    peer.reset();
    for (int i = 0; i < 3; ++i) {
      auto w = co_await conn->write(asio::buffer("lost", 4));
      EXPECT_FALSE(w.ec) << w.ec.message();
      co_await testsupport::sleepFor(20ms);
    }
    EXPECT_FALSE(result) << "the read ended: " << (result ? result->ec.message() : "");
    peer = std::make_unique<udp::socket>(ioc, at);
    auto w = co_await conn->write(asio::buffer("again", 5));
    EXPECT_FALSE(w.ec) << w.ec.message();
    peer->send_to(asio::buffer("answer", 6), self);
    const bool done = co_await testsupport::pollUntil(2000ms, [&] { return result.has_value(); });
    EXPECT_TRUE(done) << "the read never completed";
    if (!done) co_return;
    EXPECT_FALSE(result->ec) << result->ec.message();
    EXPECT_EQ(got.substr(0, result->bytes), "answer");
  }, 5000ms);
}

}  // namespace
}  // namespace velmora
