// What a TLS connection keeps once a large message has gone through it:
// resident memory of this process before the message and after it, with the
// message itself freed and both connections still open.
#include "async/tls_conn.hpp"
#include "core/certificate.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// VmRSS of this process, in bytes.
double residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // A line such as "VmRSS: 2048 kB" gives 2048, since stod skips the blanks and stops at the
    // unit, and so 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// Stops on a byte count, as the sender keeps its connection open and no end of stream will come.
// An error before that is thrown and reaches the caller through run().
asio::awaitable<void> drain(std::shared_ptr<async::TlsConn> conn, std::size_t total) {
  std::vector<char> buf(64 * 1024);
  for (std::size_t got = 0; got < total;) {
    auto r = co_await conn->readSome(asio::buffer(buf));
    if (r.ec) throw std::runtime_error("read: " + r.ec.message());
    got += r.bytes;
  }
}

// Runs one coroutine to its end on the calling thread. The restart lets the same context be run
// again for the next step, and an exception from the coroutine is rethrown only after it.
template <class F>
void run(asio::io_context& ioc, F f) {
  std::exception_ptr failed;
  asio::co_spawn(ioc, f, [&](std::exception_ptr e) { failed = e; });
  ioc.run();
  ioc.restart();
  if (failed) std::rethrow_exception(failed);
}

void BM_TlsConnResidentAfterOneLargeWrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto cert = devserver::makeSelfSignedCertificate();
  if (!cert) throw std::runtime_error(cert.error().text());
  auto serverCtx = devserver::makeServerTLSContext(*cert);
  if (!serverCtx) throw std::runtime_error(serverCtx.error().text());
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  for (auto _ : state) {
    asio::io_context ioc;
    tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(ioc), b(ioc);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    auto client = async::TlsConn::create(std::move(a), SSL_new(clientCtx.native_handle()));
    auto server = async::TlsConn::create(std::move(b), SSL_new((*serverCtx)->native_handle()));
    run(ioc, [&]() -> asio::awaitable<void> {
      // The handshakes must run side by side, since each waits for the other's messages; one after
      // the other would hang.
      auto [c, s] = co_await (client->handshake(async::TlsConn::Role::client) &&
                              server->handshake(async::TlsConn::Role::server));
      if (c || s) throw std::runtime_error("handshake failed");
    });
    // Taken after the handshake, so what setting up the connections costs is not part of the
    // difference.
    const double before = residentBytes();
    {
      // The inner scope frees the message before the second reading.
      std::vector<char> message(size, 'm');
      run(ioc, [&]() -> asio::awaitable<void> {
        // Writing and draining overlap because a message of 10 MiB can outgrow the socket buffers,
        // and the write would then wait for a reader. The drain returns nothing, so the combined
        // result is the write's alone.
        const async::IoResult w = co_await (client->writeAll(asio::buffer(message)) && drain(server, size));
        if (w.ec) throw std::runtime_error("write: " + w.ec.message());
      });
    }
    const double after = residentBytes();
    state.counters["rss_before_MiB"] = before / (1 << 20);
    state.counters["rss_after_MiB"] = after / (1 << 20);
    // Resident memory also includes freed heap that the allocator has not given back, so this is
    // not purely what the connections hold.
    state.counters["kept_MiB"] = (after - before) / (1 << 20);
  }
}
// One iteration only: a second would start with memory the first had left resident and show a
// smaller difference, and it would overwrite the counters.
BENCHMARK(BM_TlsConnResidentAfterOneLargeWrite)->Arg(10 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
