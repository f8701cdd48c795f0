// https: nginx on loopback serving a tree with a certificate from a test CA made at test
// time (openssl), HTTP/2 negotiated by ALPN and HTTP/1.1 for clients that ask for it. The
// commands that fetch take the CA with --cacert or CURL_CA_BUNDLE, the library with
// HttpOptions::ca_file and the C API with ca_file; a certificate that does not hold (made
// by another CA, expired, or for another host) is refused with one line that says which.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "quarvel/testing/file_text.hpp"
#include "quarvel/client.h"
#include "quarvel/client/client.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::testing {
namespace {

namespace fs = std::filesystem;
using cli::run_cli;

// The certificates of the tests, made with the openssl command line in `dir`: two CAs, and
// for 127.0.0.1 a certificate of each, one that has expired and one for another host.
struct TestPki {
  fs::path dir;
  std::string error;  // empty when every file was made

  explicit TestPki(fs::path where) : dir(std::move(where)) {
    const std::string d = dir.string();
    const auto run = [&](const std::string& command) {
      if (!error.empty()) return;
      const std::string log = (dir / "openssl.log").string();
      if (std::system(fmt::format("cd '{}' && {} >>'{}' 2>&1", d, command, log).c_str()) != 0) {
        error = fmt::format("{} failed: {}", command, slurp(log));
      }
    };
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    for (const char* ca : {"ca", "other-ca"}) {
      run(fmt::format("openssl req -x509 {} -keyout {}.key -out {}.pem -days 2 -subj '/CN=quarvel test {}'", ec, ca,
                      ca, ca));
    }
    run(fmt::format("openssl req -new {} -keyout server.key -out server.csr -subj /CN=127.0.0.1", ec));
    std::ofstream(dir / "ip.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::ofstream(dir / "other-host.ext") << "subjectAltName=DNS:other.example\n";
    const struct {
      const char* name;
      const char* ca;
      const char* ext;
      int days;
    } certificates[] = {
        {"good", "ca", "ip.ext", 1},
        {"other-ca", "other-ca", "ip.ext", 1},
        {"expired", "ca", "ip.ext", -1},  // its end lies a day before its start, today
        {"other-host", "ca", "other-host.ext", 1},
    };
    for (const auto& c : certificates) {
      run(fmt::format("openssl x509 -req -in server.csr -CA {0}.pem -CAkey {0}.key -CAcreateserial -out {1}.pem "
                      "-days {2} -extfile {3}",
                      c.ca, c.name, c.days, c.ext));
    }
  }
  NginxTls server(std::string_view certificate) const { return {dir / (std::string(certificate) + ".pem"), dir / "server.key"}; }
  fs::path ca() const { return dir / "ca.pem"; }
  fs::path other_ca() const { return dir / "other-ca.pem"; }
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pki_.error, "");
    fs::create_directories(root_ / "dist");
    TreeWriter tree(root_ / "dist", 2);
    add_client_world(tree, 2);
    ASSERT_TRUE(tree.finish());
    ASSERT_TRUE(publish::write_new_key(scratch_.path() / "key"));
    const auto sign = run_cli({"sign", (root_ / "dist").string(), "--key", (scratch_.path() / "key").string()});
    ASSERT_EQ(sign.code, 0) << sign.err;
  }

  common::ScratchDir scratch_{"tls"};
  TestPki pki_{[this] {
    fs::create_directories(scratch_.path() / "pki");
    return scratch_.path() / "pki";
  }()};
  fs::path root_ = scratch_.path() / "served";
};

TEST_F(Tls, CommandsAndTheClientReadATreeOverHttps) {
  NginxServer nginx(root_, true, false, "", pki_.server("good"));
  ASSERT_EQ(nginx.error(), "");
  const std::string dist = nginx.base_url() + "/dist";
  ASSERT_TRUE(dist.starts_with("https://127.0.0.1:"));
  const std::string ca = pki_.ca().string();
  const std::string key = (scratch_.path() / "key.pub").string();
  const std::string state = (scratch_.path() / "state").string();

  const auto resolved = run_cli({"resolve", dist, "eor/portal", "0x0E000002", "--cacert", ca, "--trusted-key", key,
                                 "--state-dir", state});
  ASSERT_EQ(resolved.code, 0) << resolved.err;
  EXPECT_EQ(resolved.out, "chargen table");
  const auto verified = run_cli({"verify", dist, "--cacert", ca, "--trusted-key", key, "--state-dir", state});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  const fs::path copy = scratch_.path() / "copy";
  const auto mirrored = run_cli({"mirror", dist, copy.string(), "--cacert", ca, "--trusted-key", key,
                                 "--state-dir", state});
  ASSERT_EQ(mirrored.code, 0) << mirrored.err;
  EXPECT_EQ(run_cli({"verify", copy.string()}).code, 0);
  const auto fetched = run_cli({"fetch", dist, "eor/portal:0x0E000002", "--output-dir",
                                (scratch_.path() / "fetched").string(), "--cacert", ca});
  EXPECT_EQ(fetched.code, 0) << fetched.err;

  // The batches (mirror's, fetch's) negotiated HTTP/2 through ALPN; lone requests ask for
  // HTTP/1.1 on purpose (the store's choice), and the server answers both.
  const std::string log = nginx.access_log();
  EXPECT_NE(log.find(" 200 HTTP/2.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 200 HTTP/1.1\n"), std::string::npos) << log;
  // A client that offers only HTTP/1.1 is served too.
  {
    CURL* e = curl_easy_init();
    ASSERT_NE(e, nullptr);
    const std::string url = dist + "/manifest.json";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t n, void*) { return n; });
    EXPECT_EQ(curl_easy_perform(e), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    curl_easy_cleanup(e);
    EXPECT_NE(nginx.access_log().find("/dist/manifest.json 200 HTTP/1.1"), std::string::npos) << nginx.access_log();
  }

  // The library: the CA in the options, from C++ and from C.
  client::ClientOptions options;
  options.http.ca_file = ca;
  auto opened = client::Client::open(dist, options);
  ASSERT_TRUE(opened) << opened.error().message;
  auto record = (*opened)->get("eor/portal", 0x0E000002);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(std::string(record->begin(), record->end()), "chargen table");

  quarvel_client_options c_options;
  quarvel_client_options_init(&c_options);
  c_options.ca_file = ca.c_str();
  quarvel_client* c_client = nullptr;
  quarvel_error* err = nullptr;
  ASSERT_EQ(quarvel_client_open(dist.c_str(), &c_options, &c_client, &err), QUARVEL_OK)
      << quarvel_error_message(err);
  quarvel_buffer buffer;
  EXPECT_EQ(quarvel_client_get(c_client, "eor/portal", 0x0E000002u, &buffer, &err), QUARVEL_OK)
      << quarvel_error_message(err);
  if (err == nullptr) quarvel_buffer_free(&buffer);
  quarvel_error_free(err);
  quarvel_client_close(c_client);

  // CURL_CA_BUNDLE, as curl reads it, when no CA is given.
  ASSERT_EQ(::setenv("CURL_CA_BUNDLE", ca.c_str(), 1), 0);
  const auto from_environment = run_cli({"resolve", dist, "eor/portal", "0x0E000002"});
  ::unsetenv("CURL_CA_BUNDLE");
  EXPECT_EQ(from_environment.code, 0) << from_environment.err;
}

TEST_F(Tls, CertificatesThatDoNotHoldAreRefusedSayingWhich) {
  const struct {
    const char* name;
    const char* certificate;
    fs::path ca;  // empty: none given (the system's CAs)
    std::string says;
  } cases[] = {
      {"no CA given for a private one", "good", {}, "the server's certificate is not signed by a CA this client trusts"},
      {"another CA", "good", pki_.other_ca(), "the server's certificate is not signed by a CA this client trusts"},
      {"expired", "expired", pki_.ca(), "the server's certificate has expired"},
      {"for another host", "other-host", pki_.ca(), "the server's certificate is not for host 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer nginx(root_, true, false, "", pki_.server(c.certificate));
    ASSERT_EQ(nginx.error(), "");
    const std::string dist = nginx.base_url() + "/dist";
    std::vector<std::string> args = {"resolve", dist, "eor/portal", "0x0E000002"};
    if (!c.ca.empty()) args.insert(args.end(), {"--cacert", c.ca.string()});
    const auto refused = run_cli(args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(dist + "/manifest.json"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    // Not a failure that passes: asked once, not retried.
    EXPECT_EQ(nginx.access_log(), "");

    client::ClientOptions options;
    options.http.ca_file = c.ca;
    auto opened = client::Client::open(dist, options);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find(c.says), std::string::npos) << opened.error().message;
  }
  // A CA file that cannot be read is named.
  NginxServer nginx(root_, true, false, "", pki_.server("good"));
  ASSERT_EQ(nginx.error(), "");
  const auto missing = run_cli({"resolve", nginx.base_url() + "/dist", "eor/portal", "0x0E000002", "--cacert",
                                (scratch_.path() / "missing.pem").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("missing.pem"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace quarvel::tools::testing
