// The loopback S3 server of the bucket tests: OpenStack Swift with s3api, started by
// scripts/swift/swift.sh on first use, once per test program, and stopped at exit. Each
// test makes a bucket of its own, so tests share the server but not their objects. A test
// that kills its server starts one of its own.
#pragma once

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/client/s3.hpp"
#include "quarvel/publish/s3_writer.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/scratch_dir.hpp"

namespace quarvel::tools::testing {

class SwiftServer {
 public:
  /// The server of this test program; check error() (empty when it runs).
  static SwiftServer& instance() {
    static SwiftServer server;
    return server;
  }

  const std::string& error() const { return error_; }
  const std::string& endpoint() const { return endpoint_; }

  /// The credentials tempauth knows (user test:tester, key testing).
  client::S3Config config() const {
    client::S3Config c;
    c.access_key_id = "test:tester";
    c.secret_access_key = "testing";
    c.region = "us-east-1";
    c.endpoint = endpoint_;
    return c;
  }

  /// Creates a new empty bucket and returns its name; empty when that failed.
  std::string new_bucket() {
    const std::string name = fmt::format("quarvel-test-{}", ++buckets_);
    CURL* e = curl_easy_init();
    if (e == nullptr) return {};
    const std::string url = endpoint_ + "/" + name;
    curl_slist* headers = curl_slist_append(
        nullptr, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(e, CURLOPT_USERNAME, "test:tester");
    curl_easy_setopt(e, CURLOPT_PASSWORD, "testing");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    return rc == CURLE_OK && status == 200 ? name : std::string{};
  }

  /// Sets the variables the aws CLI and open_store read, for this server.
  void export_environment() const {
    ::setenv("AWS_ACCESS_KEY_ID", "test:tester", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
    ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    ::unsetenv("AWS_PROFILE");
    ::setenv("AWS_ENDPOINT_URL", endpoint_.c_str(), 1);
  }

  /// Ends every server of this Swift at once (SIGKILL), as a crash or a power cut would:
  /// requests in flight are cut off and new connections refused until restart(). Returns
  /// once none of its ports accepts a connection.
  void kill() {
    std::vector<int> ports;
    std::istringstream listed(read((data_ / "swift" / "ports").string()));
    for (int port = 0; listed >> port;) ports.push_back(port);
    for (const char* name : {"account", "container", "object", "proxy"}) {
      const std::string pid = read((data_ / "swift" / fmt::format("{}.pid", name)).string());
      if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    for (int i = 0; i < 500; ++i) {
      if (std::none_of(ports.begin(), ports.end(), [](int port) { return accepts_connections(port); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  /// Starts the servers again after kill(), on the same ports, with the objects they
  /// hold; check error() after.
  void restart() {
    const std::string log = (data_ / "restart.log").string();
    const int rc = std::system(
        fmt::format("'{}' restart '{}' >/dev/null 2>'{}'", script(), (data_ / "swift").string(), log).c_str());
    error_ = rc == 0 ? std::string() : fmt::format("Swift did not restart: {}", read(log));
  }

  /// Where the object server keeps its objects: one NAME.data file per object, and a
  /// NAME.ts tombstone for each one deleted.
  std::filesystem::path objects_dir() const { return data_ / "swift" / "srv" / "d0" / "objects"; }

  SwiftServer(const SwiftServer&) = delete;
  SwiftServer& operator=(const SwiftServer&) = delete;
  ~SwiftServer() {
    if (started_) {
      std::system(fmt::format("'{}' stop '{}' >/dev/null 2>&1", script(), (data_ / "swift").string()).c_str());
    }
  }

  /// A server of its own, for a test that kills it: the program's shared one (instance())
  /// serves the other tests.
  SwiftServer() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (data_.path().empty()) {
      error_ = "cannot create a scratch directory";
      return;
    }
    const std::string out = (data_ / "endpoint").string();
    const std::string log = (data_ / "start.log").string();
    const int rc = std::system(fmt::format("'{}' start '{}' >'{}' 2>'{}'", script(),
                                           (data_ / "swift").string(), out, log)
                                   .c_str());
    started_ = true;
    endpoint_ = read(out);
    while (!endpoint_.empty() && (endpoint_.back() == '\n' || endpoint_.back() == '\r')) endpoint_.pop_back();
    if (rc != 0 || endpoint_.empty()) {
      error_ = fmt::format("Swift did not start (scripts/bootstrap.sh installs it): {}", read(log));
    }
  }

 private:
  static std::string script() { return std::string(QUARVEL_SOURCE_DIR) + "/scripts/swift/swift.sh"; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  common::ScratchDir data_{"quarvel-swift"};
  bool started_ = false;
  std::string endpoint_;
  std::string error_;
  int buckets_ = 0;
};

// A test with a bucket of its own on the program's server, and the AWS_* variables set
// for that server, so that commands and open_store reach it.
template <class Base = ::testing::Test>
class WithBucket : public Base {
 public:
  void SetUp() override {
    ASSERT_EQ(server().error(), "");
    bucket_ = server().new_bucket();
    ASSERT_FALSE(bucket_.empty());
    server().export_environment();
  }
  static SwiftServer& server() { return SwiftServer::instance(); }

  /// The bucket's store under `prefix` ("" or ending in '/').
  std::unique_ptr<publish::S3Writer> bucket(const std::string& prefix) {
    auto s = publish::make_s3_writer({bucket_, prefix}, server().config());
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  std::string bucket_;
};

}  // namespace quarvel::tools::testing
