// The loopback request of `flitzbox prüfen` against listeners that answer,
// refuse, stay silent or trickle.
#include "reach/findings_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "core/unique_fd.hpp"

namespace flitz::reach {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"befunde\":[]}";

enum class Then { close, holdOpen, neverListen };

// A listener on an ephemeral loopback port. Its one connection reads the
// request head, then gets `reply` (each byte after `pace` when one is
// given) and is closed, or held open until the server ends; the thread
// stops early once the client has gone.
class OneShotServer {
 public:
  OneShotServer(std::string reply, std::chrono::milliseconds pace, Then then = Then::close) {
    listener_ = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      throw std::runtime_error("bind");
    }
    port_ = ntohs(at.sin_port);
    if (then == Then::neverListen) return;
    ::listen(listener_.get(), 1);
    thread_ = std::thread([this, reply = std::move(reply), pace, then] { serve(reply, pace, then); });
  }
  ~OneShotServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(const std::string& reply, std::chrono::milliseconds pace, Then then) {
    pollfd p{listener_.get(), POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    core::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn.get(), &c, 1, 0) == 1) head += c;
    const std::size_t step = pace.count() > 0 ? 1 : reply.size();
    for (std::size_t at = 0; at < reply.size() && !stop_; at += step) {
      std::this_thread::sleep_for(pace);
      if (::send(conn.get(), reply.data() + at, std::min(step, reply.size() - at), MSG_NOSIGNAL) <= 0) return;
    }
    while (then == Then::holdOpen && !stop_) std::this_thread::sleep_for(10ms);
  }

  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(FetchFindings, TheBodyOfAWholeAnswer) {
  OneShotServer server(std::string(kOk), 0ms);
  EXPECT_EQ(fetchFindings(server.port(), 10s), "{\"befunde\":[]}");
}

TEST(FetchFindings, NothingFromRefusalsAndOtherAnswers) {
  {
    OneShotServer notListening("", 0ms, Then::neverListen);
    EXPECT_EQ(fetchFindings(notListening.port(), 10s), std::nullopt) << "connection refused";
  }
  {
    OneShotServer notFound("HTTP/1.1 404 Not Found\r\n\r\nnein", 0ms);
    EXPECT_EQ(fetchFindings(notFound.port(), 10s), std::nullopt) << "404";
  }
  {
    OneShotServer huge("HTTP/1.1 200 OK\r\n\r\n" + std::string(kFindingsReplyLimit, 'x'), 0ms);
    EXPECT_EQ(fetchFindings(huge.port(), 10s), std::nullopt) << "longer than the limit";
  }
}

// The listener trickles a whole, valid answer, a byte every 20 ms (about
// 1.5 s in all): a time-out per read would wait for all of it and return
// the body; the one deadline for the exchange gives up.
TEST(FetchFindings, ATricklingAnswerRunsIntoTheOneDeadline) {
  OneShotServer trickle(std::string(kOk), 20ms);
  EXPECT_EQ(fetchFindings(trickle.port(), 300ms), std::nullopt);
}

TEST(FetchFindings, ASilentListenerRunsIntoTheDeadline) {
  OneShotServer silent("", 0ms, Then::holdOpen);
  EXPECT_EQ(fetchFindings(silent.port(), 300ms), std::nullopt);
}

}  // namespace
}  // namespace flitz::reach
