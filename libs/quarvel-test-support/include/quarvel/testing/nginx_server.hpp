// A real nginx on loopback serving a directory, for end-to-end HTTP tests and the
// client benchmark. Runs as the current user in the foreground (no daemon, no master
// process) with every file it writes inside a scratch directory; stopped and reaped
// by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "quarvel/testing/scratch_dir.hpp"

extern char** environ;

namespace quarvel::tools::testing {

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

/// A port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

inline bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// A certificate and its key, for nginx to serve https.
struct NginxTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class NginxServer {
 public:
  /// Serves `root`; check `error()` (empty when running). Requests are logged (connection
  /// number, URI, status, protocol) to access_log() unless `log_requests` is false. With
  /// `http2`, the port speaks HTTP/2 without TLS to clients that know it beforehand.
  /// `directives` go into the server block as they are (e.g. "max_ranges 1;"). With `tls`,
  /// it speaks https with that certificate, HTTP/2 or HTTP/1.1 as the client's ALPN offer asks.
  explicit NginxServer(const std::filesystem::path& root, bool log_requests = true,
                       bool http2 = false, const std::string& directives = "",
                       std::optional<NginxTls> tls = std::nullopt) {
    if (!std::filesystem::exists(kNginxBinary)) {
      error_ = fmt::format("{} is missing (scripts/bootstrap.sh installs nginx)", kNginxBinary);
      return;
    }
    const std::filesystem::path prefix = scratch_.path();
    std::filesystem::create_directories(prefix / "tmp");
    port_ = free_loopback_port();
    const std::string p = prefix.string();
    // The one setting a distribution tree needs beyond the defaults: convention links
    // are symbolic links, and nginx must follow them (disable_symlinks off, the default,
    // stated so that an inherited stricter setting cannot creep in).
    const std::string config = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 512; }}
http {{
  log_format quarvel '$connection $request_uri $status $server_protocol';
  access_log {3};
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{1}{4};
    root {2};
    disable_symlinks off;{5}
    {6}
  }}
}}
)", p, port_, std::filesystem::absolute(root).string(),
                                           log_requests ? p + "/access.log quarvel" : "off",
                                           tls ? " ssl http2" : http2 ? " http2" : "",
                                           tls ? fmt::format("\n    ssl_certificate {};\n    ssl_certificate_key {};",
                                                             tls->certificate.string(), tls->key.string())
                                               : std::string(),
                                           directives);
    scheme_ = tls ? "https" : "http";
    std::ofstream(prefix / "nginx.conf") << config;
    start();
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() { stop(); }

  /// Starts nginx again after kill() or stop(), on the same port with the same settings;
  /// check `error()` after.
  void start() {
    if (pid_ > 0) return;
    error_.clear();
    const std::string p = scratch_.path().string();
    const std::string conf = (scratch_.path() / "nginx.conf").string();
    const std::string elog = (scratch_.path() / "error.log").string();
    const char* argv[] = {kNginxBinary, "-e", elog.c_str(), "-p", p.c_str(), "-c", conf.c_str(), nullptr};
    if (::posix_spawn(&pid_, kNginxBinary, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      error_ = "cannot start nginx";
      return;
    }
    for (int i = 0; i < 500; ++i) {
      if (accepts_connections(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "nginx exited: " + log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "nginx did not start listening: " + log();
  }

  void stop() { end(SIGTERM); }
  /// Ends nginx at once (SIGKILL), as a crash or a power cut would: requests in flight are
  /// cut off and new connections refused until start().
  void kill() { end(SIGKILL); }

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base_url() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }
  std::string access_log() const { return read(scratch_.path() / "access.log"); }
  std::string log() const { return read(scratch_.path() / "error.log"); }

 private:
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  common::ScratchDir scratch_{"nginx"};
  int port_ = -1;
  std::string scheme_ = "http";
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace quarvel::tools::testing
