// The development server sits in the data path of every end-to-end figure:
// public TCP in, TLS data connection out. These measure what one spliced
// pair carries through it, one direction at a time.
#include "core/server.hpp"
#include "tunnel/message_codec.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

using TlsStream = ssl::stream<tcp::socket>;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::unique_ptr<TlsStream> dialTls(asio::io_context& ioc, ssl::context& ctx, std::uint16_t port) {
  auto s = std::make_unique<TlsStream>(ioc, ctx);
  s->next_layer().connect(loopback(port));
  s->next_layer().set_option(tcp::no_delay(true));
  s->handshake(ssl::stream_base::client);
  return s;
}

void sendMessage(TlsStream& s, const tunnel::Message& m) { asio::write(s, asio::buffer(tunnel::EncodeMessage(m))); }

// Asks the decoder first and reads the socket only when it needs more. One read can bring the
// start of the next message too; that surplus stays in `dec`, so consecutive calls on one
// connection must pass the same decoder.
tunnel::Message readMessage(TlsStream& s, tunnel::Decoder& dec) {
  tunnel::Message m;
  for (;;) {
    auto step = dec.Next(m);
    if (!step.needMore) {
      if (step.error) throw std::runtime_error(step.error.text());
      return m;
    }
    auto room = dec.WritableSpan();
    dec.Commit(s.read_some(asio::buffer(room.data(), room.size())));
  }
}

// One registered tunnel with one public connection spliced to its data connection.
struct Pair {
  // Each step needs what an earlier one returned: the reply to the registration names the port to
  // dial, and the announcement read after that dial gives the ID that the data connection sends,
  // along with the reply's key and client ID.
  Pair() : server(options()) {
    auto started = server.start();
    if (!started) throw std::runtime_error(started.error().text());
    control = dialTls(ioc, ctx, started->port);
    tunnel::Message reg;
    reg.Type = "register";
    reg.Protocol = "tcp";
    sendMessage(*control, reg);
    tunnel::Decoder dec;
    const tunnel::Message reply = readMessage(*control, dec);
    pub.connect(loopback(static_cast<std::uint16_t>(reply.RemotePort)));
    pub.set_option(tcp::no_delay(true));
    const tunnel::Message announce = readMessage(*control, dec);
    data = dialTls(ioc, ctx, started->port);
    tunnel::Message hello;
    hello.Type = "proxy";
    hello.Key = reply.Key;
    hello.ClientID = reply.ClientID;
    hello.ID = announce.ID;
    sendMessage(*data, hello);
  }

  static devserver::Options options() {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    return o;
  }

  // Members are destroyed in reverse order: the sockets and streams first, then the TLS context
  // and event loop they were built on, the server last.
  devserver::Server server;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<TlsStream> control;
  tcp::socket pub{ioc};
  std::unique_ptr<TlsStream> data;
};

constexpr std::size_t kBlock = 32 * 1024;

// Writes `total` bytes with `write` on a thread of its own while the caller reads them with `read`.
template <class Write, class Read>
void transfer(std::size_t total, Write write, Read read) {
  // Reading and writing need a thread each: a single one that wrote all of `total` before reading
  // would block once the buffers on the way were full.
  std::thread writer([&] {
    std::vector<char> block(kBlock, 'x');
    // The last block is cut to fit: a total of 40 KiB goes out as 32 and 8 KiB.
    for (std::size_t sent = 0; sent < total; sent += kBlock) write(asio::buffer(block.data(), std::min(kBlock, total - sent)));
  });
  std::vector<char> buf(kBlock);
  // A read may return less than a block, so the bytes are added up. Reading exactly what was
  // written leaves nothing over for the next iteration.
  for (std::size_t got = 0; got < total;) got += read(asio::buffer(buf));
  writer.join();
}

void BM_PublicToData(benchmark::State& state) {
  Pair p;
  const auto total = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    transfer(
        total, [&](auto b) { asio::write(p.pub, b); }, [&](auto b) { return p.data->read_some(b); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// 64 << 20 is 64 MiB, or 2048 blocks per iteration. Wall time is the measure because the writes
// run on another thread, whose CPU time the benchmark thread's own clock would miss.
BENCHMARK(BM_PublicToData)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataToPublic(benchmark::State& state) {
  Pair p;
  const auto total = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    transfer(
        total, [&](auto b) { asio::write(*p.data, b); }, [&](auto b) { return p.pub.read_some(b); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_DataToPublic)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One small message there and back: the latency the pair adds.
void BM_RoundTrip64B(benchmark::State& state) {
  Pair p;
  char msg[64] = {};
  char back[64];
  for (auto _ : state) {
    // The bytes cross the pair twice per iteration, and each read waits for all 64, so one message
    // at a time is on the way.
    asio::write(p.pub, asio::buffer(msg));
    asio::read(*p.data, asio::buffer(back));
    asio::write(*p.data, asio::buffer(back));
    asio::read(p.pub, asio::buffer(msg));
  }
}
BENCHMARK(BM_RoundTrip64B)->UseRealTime();

}  // namespace
