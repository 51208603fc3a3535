// velmora-devserver: a tunnel server for loopback development and tests.
#include "core/kept_identity.hpp"
#include "core/server.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <pthread.h>

namespace {

// Printed to stdout by -help and to stderr after a usage error. The defaults quoted here are plain
// text, so a change to a default elsewhere needs the same change here.
constexpr const char* kUsage =
    "usage: velmora-devserver [flags]\n"
    "  -listen host:port   where clients connect (default 127.0.0.1:8882)\n"
    "  -cert file          PEM certificate chain, leaf first (default: self-signed, kept in -state)\n"
    "  -key file           PEM private key of -cert\n"
    "  -state dir          folder that keeps the certificate, and so the pin, across restarts\n"
    "                      (default $XDG_CACHE_HOME/velmora-devserver or ~/.cache/velmora-devserver;\n"
    "                      -state= keeps nothing and makes a new certificate every start)\n"
    "  -token text         token a client must register with (default: none)\n"
    "  -public-port n      public TCP or UDP port of a tunnel (default 0: a free port per tunnel)\n"
    "  -udp-mode mode      how udp tunnels reach the client: public, legacy-sealed or legacy-clear\n"
    "                      (default public; clients without public frames get legacy-sealed)\n"
    "  -udp-idle seconds   close a UDP session after this long without a datagram (default 60)\n"
    "  -domain name        base domain of HTTP tunnels' public hosts (default: localhost)\n"
    "  -http-listen host:port  public HTTP front, routed by Host (default 127.0.0.1:0, a free port)\n"
    "  -https-listen host:port public HTTPS front with a certificate per host from the state folder's\n"
    "                      authority (https-ca.pem); http tunnels' base domain then carries its port\n"
    "                      (default 127.0.0.1:0, a free port; -https-listen= turns it off)\n"
    "  -buffered-only      serve HTTP tunnels in buffered mode only (no streams)\n";

// Usable from several threads at once: localtime_r fills a local struct instead of shared storage,
// and the lock keeps each line whole. The stamp is taken before the lock, so two lines may appear
// slightly out of time order.
void logToStderr(std::string_view line) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::lock_guard g(mu);
  std::cerr << stamp << "[devserver] " << line << '\n';
}

// Never returns, so code after a failed check may rely on the value being valid. Status 2 marks
// bad usage; a server that fails to start gives 1.
[[noreturn]] void usageError(const std::string& text) {
  std::cerr << text << '\n' << kUsage;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Options opts;
  opts.log = logToStderr;
  // Maps each flag name to the string it fills. Defaults must be in place before the parse loop,
  // because a flag simply overwrites its target, even with an empty value: "-state=" clears the
  // default folder.
  std::map<std::string, std::string*> textFlags = {
      {"listen", &opts.listen}, {"cert", &opts.certFile}, {"key", &opts.keyFile},
      {"token", &opts.token},   {"domain", &opts.baseDomain},
  };
  textFlags["http-listen"] = &opts.httpListen;
  opts.httpsListen = "127.0.0.1:0";
  textFlags["https-listen"] = &opts.httpsListen;
  opts.stateDir = devserver::defaultStateDir();
  textFlags["state"] = &opts.stateDir;
  // Kept as text and converted after the loop, so the last occurrence of a flag wins. An empty
  // string counts as not given and leaves the default in opts.
  std::string publicPort, udpMode, udpIdle;
  textFlags["public-port"] = &publicPort;
  textFlags["udp-mode"] = &udpMode;
  textFlags["udp-idle"] = &udpIdle;
  bool bufferedOnly = false;
  std::map<std::string, bool*> boolFlags = {{"buffered-only", &bufferedOnly}};

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The length test also guarantees that arg[1] exists for the next line.
    if (arg.size() < 2 || arg[0] != '-') usageError("unexpected argument: " + std::string(arg));
    // One or two dashes mean the same: "-listen" and "--listen" both become "listen". A bare "--"
    // leaves an empty name, which is refused below as an undefined flag.
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg == "help" || arg == "h") {
      std::cout << kUsage;
      return 0;
    }
    std::string name(arg), value;
    bool hasValue = false;
    // Splits at the first '=' only, so "-token=a=b" gives the value "a=b".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      hasValue = true;
    }
    // A boolean flag never consumes the next argument: in "-buffered-only false" the word "false"
    // is refused as unexpected, while "-buffered-only=false" works.
    if (auto b = boolFlags.find(name); b != boolFlags.end()) {
      if (hasValue && value != "true" && value != "false") usageError("invalid boolean value for -" + name + ": " + value);
      *b->second = !hasValue || value == "true";
      continue;
    }
    auto it = textFlags.find(name);
    if (it == textFlags.end()) usageError("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= argc) usageError("flag needs an argument: -" + name);
      // Taken as it stands, even when it starts with a dash; the increment keeps the loop from
      // parsing it as a flag.
      value = argv[++i];
    }
    *it->second = value;
  }
  if (!publicPort.empty()) {
    unsigned port = 0;
    // from_chars stops at the first non-digit, so "80x" is caught by comparing end with the end of
    // the text. The range check must precede the cast, which would turn 65536 into 0.
    auto [end, err] = std::from_chars(publicPort.data(), publicPort.data() + publicPort.size(), port);
    if (err != std::errc() || end != publicPort.data() + publicPort.size() || port > 65535) {
      usageError("invalid value for -public-port: " + publicPort);
    }
    opts.publicPort = static_cast<std::uint16_t>(port);
  }
  if (!udpMode.empty()) {
    auto mode = devserver::parseUDPMode(udpMode);
    if (!mode) usageError("invalid value for -udp-mode: " + udpMode);
    opts.udpMode = *mode;
  }
  if (!udpIdle.empty()) {
    unsigned seconds = 0;
    auto [end, err] = std::from_chars(udpIdle.data(), udpIdle.data() + udpIdle.size(), seconds);
    // Accepts 1 to 86400 whole seconds; zero is refused.
    if (err != std::errc() || end != udpIdle.data() + udpIdle.size() || seconds == 0 || seconds > 86400) {
      usageError("invalid value for -udp-idle: " + udpIdle);
    }
    opts.udpIdleTimeout = std::chrono::seconds(seconds);
  }
  // Both empty or both set passes; one without the other is refused.
  if (opts.certFile.empty() != opts.keyFile.empty()) usageError("-cert and -key go together");
  // What this server serves, confirmed to a client that announces it.
  opts.capabilities = {"connector-wss-v1", "local-url-v1"};
  if (!bufferedOnly) opts.capabilities.push_back("http-stream-v1");

  // Blocked before any server thread exists, so every thread inherits the
  // mask and the signals wait here for sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devserver::Server server(opts);
  auto started = server.start();
  if (!started) {
    logToStderr(started.error().text());
    return 1;
  }
  std::cout << "pin: " << started->pin << '\n'
            << "listening on " << started->address << '\n'
            << "http on " << started->httpAddress << '\n';
  if (!started->httpsAddress.empty()) std::cout << "https on " << started->httpsAddress << '\n';
  if (!started->httpsCaFile.empty()) std::cout << "https ca: " << started->httpsCaFile << '\n';
  if (!opts.stateDir.empty()) std::cout << "state in " << opts.stateDir << '\n';
  // Needed because main blocks next: with stdout on a pipe the lines could otherwise sit in the
  // buffer while a script waits for the address.
  std::cout << std::flush;

  int sig = 0;
  // A signal that arrived during startup is still pending and is taken here at once. Stopping then
  // runs as ordinary code on the main thread, free of the limits of a signal handler.
  sigwait(&stopSignals, &sig);
  logToStderr(sig == SIGINT ? "interrupted, stopping" : "terminated, stopping");
  server.stop();
  return 0;
}
