// The cost of asking the kernel who owns a loopback peer's socket: what
// every request to a local route pays on Linux. Built and run by
// bench/peer_owner.sh.
#include <cstdio>
#include <ctime>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/peer_owner.hpp"

namespace {
double micros(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}
}  // namespace

int main() {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  // Dual stack like the program's listener, so the peer appears IPv4-mapped.
  tcp::acceptor acceptor(io, {make_address("::"), 0});
  tcp::socket client(io);
  client.connect({make_address("127.0.0.1"), acceptor.local_endpoint().port()});
  tcp::socket server = acceptor.accept();
  const flitz::http::SocketEnds ends{server.remote_endpoint(), server.local_endpoint()};

  constexpr int kQueries = 20000;
  for (int round = 1; round <= 5; ++round) {
    const double cpu0 = micros(CLOCK_THREAD_CPUTIME_ID), wall0 = micros(CLOCK_MONOTONIC);
    int answered = 0;
    for (int i = 0; i < kQueries; ++i) {
      auto owner = flitz::http::peerOwner(ends);
      answered += owner && *owner == flitz::http::thisUser();
    }
    const double cpu = micros(CLOCK_THREAD_CPUTIME_ID) - cpu0, wall = micros(CLOCK_MONOTONIC) - wall0;
    std::printf("round %d: %d/%d answered, %.2f us CPU, %.2f us wall per query\n", round, answered,
                kQueries, cpu / kQueries, wall / kQueries);
  }
}
