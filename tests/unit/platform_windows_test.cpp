// The Windows platform layer where it can go wrong without a console: what
// counts as a console, output that must reach files and pipes byte for byte,
// file names beyond the system code page, and the system's trust store.
#include "platform/console.hpp"
#include "platform/console_output.hpp"
#include "platform/host_name.hpp"
#include "platform/read_file.hpp"
#include "platform/system_roots.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

}  // namespace
}  // namespace velmora
