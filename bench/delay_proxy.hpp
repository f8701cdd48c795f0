#pragma once
// A proxy on loopback that holds every byte a fixed time in each direction, so that a
// benchmark meets the round trips of a distant server. Each accepted connection gets its
// own connection to the upstream port and two pumps (one a direction), each a reader and
// a writer thread. The TCP handshake itself is not delayed.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quarvel::bench {

// Forwards from one socket to another, each chunk `delay` after it was read, in order.
// Ends (shutting down the writing side) at end of input or on an error.
class DelayedPump {
 public:
  DelayedPump(int from, int to, std::chrono::microseconds delay) : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { write_loop(); });
  }
  ~DelayedPump() {
    reader_.join();
    writer_.join();
  }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;  // empty: end of input
  };

  void read_loop() {
    std::vector<char> buf(256 << 10);
    while (true) {
      const ssize_t n = ::recv(from_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      queue_.push_back({std::chrono::steady_clock::now() + delay_, n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : ""});
      cv_.notify_one();
      if (n <= 0) return;
    }
  }

  void write_loop() {
    bool ok = true;
    while (true) {
      Chunk c;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(c.due);
      if (c.bytes.empty()) break;
      std::string_view left = c.bytes;
      while (ok && !left.empty()) {
        const ssize_t n = ::send(to_, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The other side is gone: stop reading too, so that the reader comes to an end.
          ok = false;
          ::shutdown(from_, SHUT_RD);
        } else {
          left.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    }
    ::shutdown(to_, SHUT_WR);
  }

  int from_, to_;
  std::chrono::microseconds delay_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  std::thread reader_, writer_;
};

class DelayProxy {
 public:
  DelayProxy(int upstream_port, std::chrono::microseconds one_way) : upstream_(upstream_port), delay_(one_way) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 128) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "proxy: cannot listen\n");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      ::shutdown(c->client, SHUT_RDWR);
      ::shutdown(c->server, SHUT_RDWR);
    }
    connections_.clear();
    ::close(listen_);
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  struct Connection {
    int client, server;
    std::unique_ptr<DelayedPump> up, down;
    ~Connection() {
      up.reset();
      down.reset();
      ::close(client);
      ::close(server);
    }
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      c->up = std::make_unique<DelayedPump>(client, server, delay_);
      c->down = std::make_unique<DelayedPump>(server, client, delay_);
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(c));
    }
  }

  int upstream_;
  std::chrono::microseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace quarvel::bench
