// A small HTTP/1.1 server on loopback whose answers a test scripts path by path: wrong
// lengths, stalls, trickles, endless bodies, redirects, error statuses. Paths without a
// script are served from a directory, so a real tree can be served with one part of it
// made hostile. Each connection has a thread of its own; the destructor ends them all.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarvel::tools::testing {

struct Reply {
  enum class Then {
    KeepAlive,  // the body as announced, then the next request on the connection
    Close,      // the body, then the connection is closed
    Stall,      // the headers and the body given, then nothing until the client leaves
    Trickle,    // the headers, then one byte every 50 ms
    Endless,    // the headers, then bytes for as long as the client reads (the connection
                // is announced closed after it unless a length is given)
  };
  Reply(int status_ = 200, std::string body_ = "", std::optional<std::uint64_t> length_ = std::nullopt,
        std::string headers_ = "", Then then_ = Then::KeepAlive)
      : status(status_), body(std::move(body_)), length(length_), headers(std::move(headers_)), then(then_) {}

  int status;  // 0: the file under the served directory, as if unscripted
  std::string body;
  /// The Content-Length sent; nullopt: the body's length, or none for Endless.
  std::optional<std::uint64_t> length;
  std::string headers;  // more header lines, each ending in "\r\n"
  Then then;
};

class HostileServer {
 public:
  /// Serves `root` (may be empty: every unscripted path is 404).
  explicit HostileServer(std::filesystem::path root = {}) : root_(std::move(root)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      error_ = "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;
  ~HostileServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  const std::string& error() const { return error_; }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  /// The n-th request for `path` (from 0) gets replies[min(n, size - 1)].
  /// Scripting a path starts its count of requests afresh.
  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(replies);
    counts_[path] = 0;
  }
  std::size_t requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  std::size_t connections() const { return connections_; }
  /// The head (request line and header lines) and the body of the last request for
  /// `path`; empty when there was none.
  std::pair<std::string, std::string> last_request(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = last_.find(path);
    return it == last_.end() ? std::pair<std::string, std::string>{} : it->second;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      // Writes give up after a while, so a stopped server never waits on a client.
      timeval tv{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits until `fd` is readable; false when the server stops first.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      if (stop_) return false;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Until the client closes or the server stops.
  void hold(int fd) {
    char buf[4096];
    while (wait_readable(fd)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // The Content-Length of a request head; 0 without one.
  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    std::size_t i = at + 17;
    while (i < lower.size() && lower[i] == ' ') ++i;
    std::size_t n = 0;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && n < (std::size_t{1} << 40)) {
      n = n * 10 + static_cast<std::size_t>(lower[i++] - '0');
    }
    return n;
  }

  Reply file_reply(const std::string& path) const {
    if (root_.empty() || path.find("..") != std::string::npos) return Reply{404, "not found"};
    std::ifstream in(root_ / path.substr(1), std::ios::binary);
    if (!in) return Reply{404, "not found"};
    Reply r;
    r.body.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }

  void serve(int fd) {
    std::string pending;
    char buf[4096];
    while (true) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      // "GET /path HTTP/1.1"
      const std::size_t a = head.find(' ');
      const std::size_t b = head.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) return;
      const std::string path = head.substr(a + 1, b - a - 1);
      // A request's body (an upload, a multi-object delete) is read whole before the answer.
      const std::size_t body_length = content_length(head);
      while (pending.size() < body_length) {
        if (!wait_readable(fd)) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = pending.substr(0, body_length);
      pending.erase(0, body_length);
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        last_[path] = {head, std::move(body)};
        const std::size_t n = counts_[path]++;
        auto it = scripts_.find(path);
        if (it != scripts_.end() && !it->second.empty()) {
          reply = it->second[std::min(n, it->second.size() - 1)];
        } else {
          reply.status = 0;
        }
      }
      if (reply.status == 0) reply = file_reply(path);
      std::string out = fmt::format("HTTP/1.1 {} Scripted\r\n{}", reply.status, reply.headers);
      const bool endless = reply.then == Reply::Then::Endless;
      if (reply.length) {
        out += fmt::format("Content-Length: {}\r\n", *reply.length);
      } else if (!endless) {
        out += fmt::format("Content-Length: {}\r\n", reply.body.size());
      }
      // An endless body with a length announced keeps the connection, as a server that
      // means to serve another request after it would.
      if ((endless && !reply.length) || reply.then == Reply::Then::Close) out += "Connection: close\r\n";
      out += "\r\n";
      switch (reply.then) {
        case Reply::Then::KeepAlive:
          if (!send_all(fd, out + reply.body)) return;
          break;
        case Reply::Then::Close:
          send_all(fd, out + reply.body);
          return;
        case Reply::Then::Stall:
          if (send_all(fd, out + reply.body)) hold(fd);
          return;
        case Reply::Then::Trickle:
          if (!send_all(fd, out)) return;
          while (!stop_) {
            if (!send_all(fd, std::string(1, 'x'))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          return;
        case Reply::Then::Endless: {
          if (!send_all(fd, out)) return;
          const std::string chunk(64 << 10, 'x');
          while (send_all(fd, chunk)) {
          }
          return;
        }
      }
    }
  }

  std::filesystem::path root_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::pair<std::string, std::string>> last_;
};

}  // namespace quarvel::tools::testing
