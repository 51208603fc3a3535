// Throughput of one direction of a forwarded TCP connection: a producer
// writes into loopback TCP, the splice's copy carries the bytes (counting
// each block) to a second loopback connection, and a consumer drains it.
// Both copy ends live on one strand, as a data connection pair does.
#include "async/copy_stream.hpp"
#include "async/socket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Both ends are made on one thread with blocking calls: the acceptor is already listening, so the
// connect completes through its backlog before accept runs. Port 0 lets the system pick a free
// port. The connecting end runs on `near`, the accepted one on `far`.
std::pair<tcp::socket, tcp::socket> loopbackPair(asio::any_io_executor near, asio::any_io_executor far) {
  tcp::acceptor acc(near, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(near);
  tcp::socket b(far);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// One direction, then both ends closed so the consumer sees the end.
asio::awaitable<void> copyThenClose(async::StreamConnPtr dst, async::StreamConnPtr src,
                                    std::atomic<std::uint64_t>* counter) {
  // The copy's result is dropped, so both ends get closed whether it finished or failed.
  co_await async::copyStream(*dst, *src, counter);
  src->close();
  dst->close();
}

void BM_copyStream(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  asio::io_context ioc;
  // Keeps both run() calls from returning while the context has nothing to do, before the first
  // iteration and between iterations.
  auto work = asio::make_work_guard(ioc);
  std::thread t1([&] { ioc.run(); });
  std::thread t2([&] { ioc.run(); });
  std::atomic<std::uint64_t> counted{0};

  for (auto _ : state) {
    auto pairStrand = asio::make_strand(ioc);
    auto producerStrand = asio::make_strand(ioc);
    auto consumerStrand = asio::make_strand(ioc);
    auto in = loopbackPair(producerStrand, pairStrand);
    auto out = loopbackPair(pairStrand, consumerStrand);
    tcp::socket& producer = in.first;
    tcp::socket& consumer = out.second;
    auto src = async::TcpConn::create(std::move(in.second));
    auto dst = async::TcpConn::create(std::move(out.first));

    // The coroutine holds its own shared pointers to the two connections, so nothing has to wait
    // for it here.
    asio::co_spawn(pairStrand, copyThenClose(dst, src, &counted), asio::detached);
    auto produced = asio::co_spawn(
        producerStrand,
        [&producer, total]() -> asio::awaitable<void> {
          std::vector<char> block(64 * 1024, 'x');
          // Only whole blocks are sent, so `total` must be a multiple of 64 KiB for the byte check
          // below to hold; 64 MiB makes 1024 blocks. A failed write does not throw, and shows up
          // only as a shortfall in that check.
          for (std::size_t sent = 0; sent < total; sent += block.size()) {
            co_await asio::async_write(producer, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
          }
          boost::system::error_code ignored;
          // Ending the send side gives the copy its end of stream after the last byte, which leads
          // it to close the consumer's connection.
          producer.shutdown(tcp::socket::shutdown_send, ignored);
        },
        asio::use_future);
    auto consumed = asio::co_spawn(
        consumerStrand,
        [&consumer]() -> asio::awaitable<std::size_t> {
          std::vector<char> block(64 * 1024);
          std::size_t got = 0;
          for (;;) {
            auto [ec, n] = co_await consumer.async_read_some(asio::buffer(block), asio::as_tuple(asio::use_awaitable));
            // Bytes are added before the error is looked at. End of stream and real failures both
            // leave the loop, and the total tells them apart.
            got += n;
            if (ec) break;
          }
          co_return got;
        },
        asio::use_future);
    // Both coroutines refer to sockets owned by this iteration, so both must finish before `in`
    // and `out` go away.
    produced.get();
    const std::size_t got = consumed.get();
    if (got != total) state.SkipWithError("bytes lost in the copy");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
  // Without this the threads would stay in run() and the joins would never return.
  work.reset();
  t1.join();
  t2.join();
}
// Wall time is used because the copying happens on the other threads while this one waits on
// futures.
BENCHMARK(BM_copyStream)->Arg(64)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
