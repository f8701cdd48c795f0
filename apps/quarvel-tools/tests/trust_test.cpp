// Signed trees: the attacks a compromised mirror can make, each refused by a client that
// trusts a key, on every store a tree is read from; the honest cases accepted; and the
// key files a publisher or a client may get wrong.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "quarvel/testing/file_text.hpp"
#include "quarvel/testing/child_run.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/client/client.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::testing {
namespace {

namespace fs = std::filesystem;
using cli::run_cli;

void spit(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
void flip_last_byte(const fs::path& path) {
  std::string text = slurp(path);
  text.back() = static_cast<char>(text.back() ^ 0x01);
  spit(path, text);
}

// Writes the small client world as a layout-2 tree in `dist`, plus `extra` records.
void write_world(const fs::path& dist, const std::vector<WorldRecord>& extra = {}) {
  fs::create_directories(dist);
  TreeWriter tree(dist, 2);
  add_client_world(tree, 2);
  for (const auto& r : extra) tree.add(r.ns, r.id, r.bytes, r.boot);
  ASSERT_TRUE(tree.finish());
}

// Where a tree is read from. The tree is written into dir(); dist() is what a client
// is given. Another store (a bucket) plugs in as one more host.
class TreeHost {
 public:
  virtual ~TreeHost() = default;
  virtual std::string name() const = 0;
  /// Empty when the host runs; otherwise why not.
  virtual std::string error() const { return {}; }
  virtual std::string dist(const fs::path& dir) const = 0;
};

class LocalHost final : public TreeHost {
 public:
  std::string name() const override { return "directory"; }
  std::string dist(const fs::path& dir) const override { return dir.string(); }
};

class NginxHost final : public TreeHost {
 public:
  explicit NginxHost(const fs::path& root) : root_(root), server_(root) {}
  std::string name() const override { return "nginx"; }
  std::string error() const override { return server_.error(); }
  std::string dist(const fs::path& dir) const override {
    return server_.base_url() + "/" + fs::relative(dir, root_).string();
  }

 private:
  fs::path root_;
  NginxServer server_;
};

// A tree, a publisher's key and a stranger's, and a client's state directory.
class Trust : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    fs::create_directories(keys_);
    ASSERT_TRUE(publish::write_new_key(keys_ / "publisher"));
    ASSERT_TRUE(publish::write_new_key(keys_ / "stranger"));
  }

  fs::path key(std::string_view name) const { return keys_ / name; }
  fs::path pub(std::string_view name) const { return keys_ / (std::string(name) + ".pub"); }

  // A fresh tree at root/NAME, signed by the publisher.
  fs::path signed_tree(std::string_view name) {
    const fs::path dist = root_ / name;
    write_world(dist);
    sign(dist);
    return dist;
  }
  void sign(const fs::path& dist, std::string_view expires_in = "30d", std::string_view by = "publisher") {
    const auto run = run_cli({"sign", dist.string(), "--key", key(by).string(), "--expires-in",
                              std::string(expires_in)});
    ASSERT_EQ(run.code, 0) << run.err;
  }

  // `resolve` of one record with the publisher's key trusted.
  cli::Outcome resolve(const std::string& dist, const std::string& ns, std::uint32_t id) {
    return run_cli({"resolve", dist, ns, fmt::format("0x{:08X}", id), "--trusted-key",
                    pub("publisher").string(), "--state-dir", state_.string()});
  }

  common::ScratchDir scratch_{"trust"};
  fs::path root_ = scratch_.path() / "served";
  fs::path keys_ = scratch_.path() / "keys";
  fs::path state_ = scratch_.path() / "state";
};

// ---- the attacks, on every store ----

// What an attacker does to a signed tree in `dist` (files written by the publisher's key
// `key`), and what the client must then say.
struct Attack {
  const char* name;
  std::function<void(const fs::path& dist, Trust& t)> tamper;
  // The record read (resolve, and a Client's get); empty `ns` reads with `verify` instead.
  std::string ns;
  std::uint32_t id = 0;
  const char* refusal;  // in the one error line; nullptr: accepted
  // What the library calls the refusal: bytes that differ from their pin are Integrity,
  // a tree no trusted key vouches for as it is is Untrusted.
  client::ClientError::Kind kind = client::ClientError::Kind::Failed;
};

class TrustAttacks : public Trust {
 protected:
  // Each host sees every attack on a tree of its own.
  void run_table(TreeHost& host);
};

const fs::path kManifestFile = "manifest.json";

std::vector<Attack> attacks() {
  return {
      {"honest tree", [](const fs::path&, Trust&) {}, "eor/local", 0x21000000, nullptr},
      {"tampered manifest",
       [](const fs::path& d, Trust&) { spit(d / kManifestFile, slurp(d / kManifestFile) + " "); },
       "eor/portal", 0x01000827, "the manifest does not match the envelope", client::ClientError::Kind::Integrity},
      {"tampered catalog", [](const fs::path& d, Trust&) { flip_last_byte(d / "manifest/eor-cell.bin"); },
       "eor/cell", 0x0000FFFF, "catalog eor/cell does not match the envelope", client::ClientError::Kind::Integrity},
      {"catalogs swapped between namespaces",
       [](const fs::path& d, Trust&) { fs::copy_file(d / "manifest/eor-portal.bin", d / "manifest/eor-local.bin",
                                                     fs::copy_options::overwrite_existing); },
       "eor/local", 0x21000000, "catalog eor/local does not match the envelope", client::ClientError::Kind::Integrity},
      {"tampered boot pack", [](const fs::path& d, Trust&) { flip_last_byte(d / "boot.qva"); }, "", 0,
       "boot pack does not match the envelope"},
      {"tampered shard",
       [](const fs::path& d, Trust&) { flip_last_byte(shard_path(d, 2, "model bytes")); },
       "eor/portal", 0x01000827, "has short digest", client::ClientError::Kind::Integrity},
      {"expired envelope",
       [](const fs::path& d, Trust& t) {
         auto store = client::make_directory_store(d);
         auto pins = publish::pin_tree(*store);
         ASSERT_TRUE(pins);
         auto key = publish::load_private_key(t.key("publisher"));
         ASSERT_TRUE(key);
         publish::SignOptions options;
         options.previous_version = 5;
         options.expires_in = std::chrono::hours(1);
         options.now = *client::parse_utc("2026-01-31T00:00:00Z");
         auto text = publish::sign_pins(*pins, *key, options);
         ASSERT_TRUE(text);
         spit(d / "manifest.sig", *text);
       },
       "eor/local", 0x21000000, "expired on 2026-01-31T01:00:00Z", client::ClientError::Kind::Untrusted},
      {"signed by an unknown key",
       [](const fs::path& d, Trust& t) {
         fs::remove(d / "manifest.sig");
         ASSERT_EQ(run_cli({"sign", d.string(), "--key", t.key("stranger").string()}).code, 0);
       },
       "eor/local", 0x21000000, "not signed by a trusted key", client::ClientError::Kind::Untrusted},
      {"unsigned tree", [](const fs::path& d, Trust&) { fs::remove(d / "manifest.sig"); }, "eor/local",
       0x21000000, "not signed by a trusted key", client::ClientError::Kind::Untrusted},
      {"payload edited under the signature",
       [](const fs::path& d, Trust&) {
         // The payload re-encoded with a higher version; the signature left as it was.
         const std::string text = slurp(d / "manifest.sig");
         auto env = client::parse_envelope(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
         ASSERT_TRUE(env);
         std::string payload(env->payload_bytes.begin(), env->payload_bytes.end());
         const auto at = payload.find("\"version\":1");
         ASSERT_NE(at, std::string::npos);
         payload.replace(at, 11, "\"version\":9");
         std::string b64;
         {
           std::vector<unsigned char> out(4 * ((payload.size() + 2) / 3) + 1);
           EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(payload.data()),
                           static_cast<int>(payload.size()));
           b64 = reinterpret_cast<const char*>(out.data());
         }
         std::string forged = text;
         const auto start = forged.find("\"payload\": \"") + 12;
         forged.replace(start, forged.find('"', start) - start, b64);
         spit(d / "manifest.sig", forged);
       },
       "eor/local", 0x21000000, "not signed by a trusted key", client::ClientError::Kind::Untrusted},
      {"a catalog the envelope does not pin",
       [](const fs::path& d, Trust& t) {
         auto store = client::make_directory_store(d);
         auto pins = publish::pin_tree(*store);
         ASSERT_TRUE(pins);
         pins->catalogs.erase("eor/local");
         auto key = publish::load_private_key(t.key("publisher"));
         ASSERT_TRUE(key);
         publish::SignOptions options;
         options.previous_version = 1;
         auto text = publish::sign_pins(*pins, *key, options);
         ASSERT_TRUE(text);
         spit(d / "manifest.sig", *text);
       },
       "eor/cell", 0x0000FFFF, "catalog eor/local is not pinned by the envelope", client::ClientError::Kind::Untrusted},
  };
}

void TrustAttacks::run_table(TreeHost& host) {
  ASSERT_EQ(host.error(), "");
  int n = 0;
  for (const Attack& attack : attacks()) {
    SCOPED_TRACE(fmt::format("{} over {}", attack.name, host.name()));
    const fs::path dir = signed_tree(fmt::format("{}-{}", host.name(), n++));
    attack.tamper(dir, *this);
    const std::string dist = host.dist(dir);
    const std::vector<std::string> trust = {"--trusted-key", pub("publisher").string(), "--state-dir",
                                            state_.string()};

    // The command line: one error line naming the check.
    cli::Outcome run;
    if (attack.ns.empty()) {
      std::vector<std::string> args = {"verify", dist};
      args.insert(args.end(), trust.begin(), trust.end());
      run = run_cli(args);
    } else {
      run = resolve(dist, attack.ns, attack.id);
    }
    if (attack.refusal == nullptr) {
      EXPECT_EQ(run.code, 0) << run.err;
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_NE((run.out + run.err).find(attack.refusal), std::string::npos) << run.out << run.err;
      EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }

    // The library, as a game links it.
    if (attack.ns.empty()) continue;
    client::ClientOptions options;
    options.trusted_key_files = {pub("publisher")};
    options.state_dir = state_;
    auto opened = client::Client::open(dist, options);
    client::RecordResult got = opened ? (*opened)->get(attack.ns, attack.id)
                                      : client::RecordResult(std::unexpected(opened.error()));
    if (attack.refusal == nullptr) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(attack.refusal), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().kind, attack.kind) << got.error().message;
    }
  }
}

TEST_F(TrustAttacks, RefusedInADirectory) {
  LocalHost host;
  run_table(host);
}

TEST_F(TrustAttacks, RefusedOverNginx) {
  NginxHost host(root_);
  run_table(host);
}

// ---- versions: rollback and replay refused, an honest republish accepted ----

TEST_F(Trust, VersionsOnlyGrowPerTree) {
  LocalHost local;
  NginxHost nginx(root_);
  ASSERT_EQ(nginx.error(), "");
  for (TreeHost* host : std::initializer_list<TreeHost*>{&local, &nginx}) {
    SCOPED_TRACE(host->name());
    const fs::path dir = signed_tree("versions-" + host->name());
    const std::string dist = host->dist(dir);
    const std::string v1 = slurp(dir / "manifest.sig");
    ASSERT_EQ(resolve(dist, "eor/portal", 0x0E000002).code, 0);

    // An honest republish: a new record, the tree rebuilt beside and swapped in, signed
    // with the next version.
    const fs::path next = root_ / ("next-" + host->name());
    write_world(next, {{"eor/portal", 0x0E00FFFF, "added later", false}});
    fs::copy_file(dir / "manifest.sig", next / "manifest.sig");
    sign(next);
    fs::rename(dir, root_ / ("old-" + host->name()));
    fs::rename(next, dir);
    const auto republished = resolve(dist, "eor/portal", 0x0E00FFFF);
    ASSERT_EQ(republished.code, 0) << republished.err;
    EXPECT_EQ(republished.out, "added later");

    // The old tree and its genuine version-1 envelope put back: a rollback.
    fs::rename(dir, root_ / ("new-" + host->name()));
    fs::rename(root_ / ("old-" + host->name()), dir);
    ASSERT_EQ(slurp(dir / "manifest.sig"), v1);
    auto rollback = resolve(dist, "eor/portal", 0x0E000002);
    EXPECT_EQ(rollback.code, 1);
    EXPECT_NE(rollback.err.find("version 1 is older than the accepted 2"), std::string::npos) << rollback.err;
    {
      client::ClientOptions options;
      options.trusted_key_files = {pub("publisher")};
      options.state_dir = state_;
      auto refused = client::Client::open(dist, options);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, client::ClientError::Kind::Untrusted) << refused.error().message;
    }

    // Another client (its own state) has seen nothing and accepts the old tree.
    const auto fresh = run_cli({"resolve", dist, "eor/portal", "0x0E000002", "--trusted-key",
                                pub("publisher").string(), "--state-dir",
                                (scratch_.path() / ("other-" + host->name())).string()});
    EXPECT_EQ(fresh.code, 0) << fresh.err;

    // Version 2 signed again with other bytes, over the old tree: a replay.
    fs::remove(dir / "manifest.sig");
    auto pins = publish::pin_tree(*client::make_directory_store(dir));
    ASSERT_TRUE(pins);
    auto signer = publish::load_private_key(key("publisher"));
    ASSERT_TRUE(signer);
    publish::SignOptions options;
    options.expires_in = std::chrono::hours(2);
    options.previous_version = 1;
    const auto v1_envelope = client::parse_envelope(std::span(reinterpret_cast<const std::uint8_t*>(v1.data()), v1.size()));
    ASSERT_TRUE(v1_envelope);
    options.tree_id = v1_envelope->payload.tree_id;
    auto replay = publish::sign_pins(*pins, *signer, options);
    ASSERT_TRUE(replay);
    spit(dir / "manifest.sig", *replay);
    const auto replayed = resolve(dist, "eor/portal", 0x0E000002);
    EXPECT_EQ(replayed.code, 1);
    EXPECT_NE(replayed.err.find("version 2 was accepted before with other envelope bytes"), std::string::npos)
        << replayed.err;
  }
}

// A tree is one history wherever it is read: once version 2 was accepted from t1, version
// 1 is refused from a copy of t1, from the copy served by nginx and from a mirror of it,
// and the message names the tree and where version 2 came from. Another tree signed by
// the same key has a history of its own.
TEST_F(Trust, OneHistoryPerTreeWhereverItIsRead) {
  NginxHost nginx(root_);
  ASSERT_EQ(nginx.error(), "");
  const fs::path t1 = signed_tree("t1");
  const fs::path copy = root_ / "t1-copy";
  fs::copy(t1, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path mirrored = scratch_.path() / "t1-mirror";
  const auto mirror = run_cli({"mirror", t1.string(), mirrored.string()});
  ASSERT_EQ(mirror.code, 0) << mirror.err;
  const std::string v1 = slurp(t1 / "manifest.sig");
  sign(t1);
  ASSERT_EQ(resolve(t1.string(), "eor/portal", 0x0E000002).code, 0);
  const auto v2 = client::parse_envelope(std::span(reinterpret_cast<const std::uint8_t*>(slurp(t1 / "manifest.sig").data()),
                                                   fs::file_size(t1 / "manifest.sig")));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->payload.version, 2u);
  const auto v1_envelope = client::parse_envelope(std::span(reinterpret_cast<const std::uint8_t*>(v1.data()), v1.size()));
  ASSERT_TRUE(v1_envelope);
  EXPECT_EQ(v2->payload.tree_id, v1_envelope->payload.tree_id) << "signing again keeps the tree's identifier";

  const std::pair<std::string, std::string> older[] = {
      {"a copy", copy.string()},
      {"the copy over nginx", nginx.dist(copy)},
      {"a mirror", mirrored.string()},
  };
  for (const auto& [name, dist] : older) {
    SCOPED_TRACE(name);
    const auto refused = resolve(dist, "eor/portal", 0x0E000002);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find(fmt::format("version 1 is older than the accepted 2 (tree {}, accepted from {})",
                                           v2->payload.tree_id,
                                           common::quoted_form(fs::weakly_canonical(t1 / "manifest.json").string()))),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    client::ClientOptions options;
    options.trusted_key_files = {pub("publisher")};
    options.state_dir = state_;
    auto opened = client::Client::open(dist, options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, client::ClientError::Kind::Untrusted) << opened.error().message;
  }

  // Brought up to version 2 by copying the new envelope over: the copy is the same tree.
  spit(copy / "manifest.sig", slurp(t1 / "manifest.sig"));
  const auto caught_up = resolve(copy.string(), "eor/portal", 0x0E000002);
  EXPECT_EQ(caught_up.code, 0) << caught_up.err;

  // Another tree, same key: a history of its own, at version 1.
  const fs::path t2 = signed_tree("t2");
  const auto other = resolve(t2.string(), "eor/portal", 0x0E000002);
  EXPECT_EQ(other.code, 0) << other.err;
}

// The closure index is pinned through the manifest the envelope pins: its directory by
// the manifest, its parts by the directory. Tampered or swapped, a file is refused by
// the library and by verify, naming it.
TEST_F(Trust, ATamperedOrSwappedClosureIndexIsRefusedByName) {
  const struct {
    const char* name;
    bool part;  // else the directory
    bool swap;  // replaced by the other part, else a byte flipped
    const char* says;
  } cases[] = {
      {"directory tampered", false, false, "closure index does not match the envelope"},
      {"part tampered", true, false, "has sha256"},
      {"part swapped for another region's", true, true, "bytes,"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dist = signed_tree(fmt::format("closure-{}", n++));
    auto plain = client::make_directory_store(dist);
    auto m = client::load_manifest(*plain);
    ASSERT_TRUE(m) << m.error().message;
    auto dir = client::fetch_closure_directory(*plain, *client::closure_directory_of(*m));
    ASSERT_TRUE(dir) << dir.error().message;
    const std::string spawn_part = client::closure_part_location(*dir, *dir->directory.part_of(0xA9B4)).rel;
    const std::string far_part = client::closure_part_location(*dir, *dir->directory.part_of(0x0000)).rel;
    const fs::path target = dist / (c.part ? spawn_part : dir->rel);
    if (c.swap) {
      fs::copy_file(dist / far_part, target, fs::copy_options::overwrite_existing);
    } else {
      flip_last_byte(target);
    }

    auto trusted = client::TrustedStore::open(client::make_directory_store(dist),
                                              client::TrustOptions{{*client::load_public_key(pub("publisher"))}, state_, {}});
    ASSERT_TRUE(trusted) << trusted.error().message;
    auto loaded = client::load_manifest(**trusted);
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto keys = client::landblock_closure(**trusted, *loaded, 0xA9B4);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind, client::ClientError::Kind::Integrity);
    EXPECT_NE(keys.error().message.find(common::quoted_form(target.string())), std::string::npos)
        << keys.error().message;
    EXPECT_NE(keys.error().message.find(c.says), std::string::npos) << keys.error().message;

    const auto verify = run_cli({"verify", dist.string(), "--trusted-key", pub("publisher").string(),
                                 "--state-dir", state_.string()});
    EXPECT_EQ(verify.code, 1);
    EXPECT_NE(verify.out.find(common::quoted_form(target.string())), std::string::npos) << verify.out;
  }
}

TEST_F(Trust, AnyTrustedKeySufficesAndVerifyReportsTheEnvelope) {
  const fs::path dist = signed_tree("keys");
  const auto both = run_cli({"verify", dist.string(), "--json", "--trusted-key", pub("stranger").string(),
                             "--trusted-key", pub("publisher").string(), "--state-dir", state_.string()});
  ASSERT_EQ(both.code, 0) << both.err;
  EXPECT_NE(both.out.find("\"signature_checked\": true"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("\"version\": 1"), std::string::npos) << both.out;

  // Without a key: signed, pins match, nothing checked against a key.
  const auto plain = run_cli({"verify", dist.string(), "--json"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("\"signed\": true"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\"signature_checked\": false"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\"envelope_matches\": true"), std::string::npos) << plain.out;

  // A stale envelope is a problem even without a key; an unsigned tree is not.
  flip_last_byte(dist / "manifest/eor-cell.bin");
  const auto stale = run_cli({"verify", dist.string()});
  EXPECT_EQ(stale.code, 1);
  EXPECT_NE(stale.out.find("catalog eor/cell does not match the envelope"), std::string::npos) << stale.out;
  const fs::path unsigned_dist = root_ / "unsigned";
  write_world(unsigned_dist);
  const auto none = run_cli({"verify", unsigned_dist.string()});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_NE(none.out.find("unsigned"), std::string::npos) << none.out;
}

TEST_F(Trust, MirrorChecksTheSourceAndCopiesTheEnvelope) {
  const fs::path src = signed_tree("mirror-src");
  const fs::path dest = scratch_.path() / "mirror-dest";
  const auto copied = run_cli({"mirror", src.string(), dest.string(), "--trusted-key", pub("publisher").string(),
                               "--state-dir", state_.string()});
  ASSERT_EQ(copied.code, 0) << copied.err;
  EXPECT_EQ(slurp(dest / "manifest.sig"), slurp(src / "manifest.sig"));
  const auto read_back = resolve(dest.string(), "eor/cell", 0xA9B5FFFF);
  EXPECT_EQ(read_back.code, 0) << read_back.err;

  // A tampered source is refused and nothing of it is written.
  const fs::path bad = signed_tree("mirror-bad");
  spit(bad / kManifestFile, slurp(bad / kManifestFile) + "\n");
  const fs::path dest2 = scratch_.path() / "mirror-dest2";
  const auto refused = run_cli({"mirror", bad.string(), dest2.string(), "--trusted-key",
                                pub("publisher").string(), "--state-dir", state_.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("the manifest does not match the envelope"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dest2 / kManifestFile));
}

TEST_F(Trust, DatShardSignsWhatItWrites) {
  const fs::path world = scratch_.path() / "world";
  const fs::path other = scratch_.path() / "other";
  ASSERT_EQ(run_cli({"gen-world", "--output-dir", world.string(), "--size", "300KB"}).code, 0);
  ASSERT_EQ(run_cli({"gen-world", "--output-dir", other.string(), "--size", "300KB", "--seed", "2"}).code, 0);
  const fs::path dist = scratch_.path() / "built";
  auto build = [&](const fs::path& from) {
    return std::vector<std::string>{"dat-shard", "--output-dir", dist.string(), "--eor-portal",
                                    (from / "portal.dat").string(), "--eor-cell", (from / "cell.dat").string(),
                                    "--eor-local", (from / "local.dat").string(), "--sign-key",
                                    key("publisher").string()};
  };
  // A rerun over the same input keeps the envelope byte for byte (no version bump); a
  // changed tree is signed one version up; the version is printed each time.
  struct Step {
    const fs::path* from;
    std::uint64_t version;
    bool kept;
  };
  std::string previous;
  for (const Step& step : {Step{&world, 1, false}, Step{&world, 1, true}, Step{&other, 2, false},
                           Step{&other, 2, true}, Step{&world, 3, false}}) {
    const auto built = run_cli(build(*step.from));
    ASSERT_EQ(built.code, 0) << built.err;
    EXPECT_NE(built.out.find(fmt::format("version {},", step.version)), std::string::npos) << built.out;
    EXPECT_EQ(built.out.find("signature kept") != std::string::npos, step.kept) << built.out;
    const std::string text = slurp(dist / "manifest.sig");
    auto env = client::parse_envelope(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->payload.version, step.version);
    EXPECT_EQ(env->payload.catalogs.size(), 3u);
    if (step.kept) {
      EXPECT_EQ(text, previous);
    }
    previous = text;
    const auto verified = run_cli({"verify", dist.string(), "--trusted-key", pub("publisher").string(),
                                   "--state-dir", state_.string()});
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  }
  // --json carries the same.
  const auto json = run_cli([&] {
    auto args = build(world);
    args.push_back("--json");
    return args;
  }());
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"signature_version\":3,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"signature_kept\":true"), std::string::npos) << json.out;
  // Layout 1 is signed the same way.
  const fs::path v1 = scratch_.path() / "built-v1";
  auto args = build(world);
  args[2] = v1.string();
  args.insert(args.end(), {"--layout", "1"});
  const auto built_v1 = run_cli(args);
  ASSERT_EQ(built_v1.code, 0) << built_v1.err;
  const auto verified_v1 = run_cli({"verify", v1.string(), "--trusted-key", pub("publisher").string(),
                                    "--state-dir", state_.string()});
  EXPECT_EQ(verified_v1.code, 0) << verified_v1.out << verified_v1.err;
}

// A signed rebuild in place keeps signature-checking clients served: resolves over nginx
// with the key trusted, each in a process of its own as a player's would be, while the
// served tree is rebuilt and signed from one world and the other in turn.
TEST_F(Trust, SignedRebuildsInPlaceKeepSignedClientsServed) {
  const fs::path worlds[] = {scratch_.path() / "world-a", scratch_.path() / "world-b"};
  for (int i = 0; i < 2; ++i) {
    const auto made = run_cli({"gen-world", "--output-dir", worlds[i].string(), "--size", "2MB", "--seed",
                               std::to_string(i + 1)});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  const fs::path dist = root_ / "dist";
  auto rebuild = [&](int i) {
    return run_cli({"dat-shard", "--output-dir", dist.string(), "--eor-portal", (worlds[i] / "portal.dat").string(),
                    "--eor-cell", (worlds[i] / "cell.dat").string(), "--sign-key", key("publisher").string(),
                    "--jobs", "1"});
  };
  ASSERT_EQ(rebuild(0).code, 0);
  // A record both worlds have: the first portal id the two catalogs share.
  auto ids = [&](int i) {
    const auto listed = run_cli({"dat", "ls", (worlds[i] / "portal.dat").string()});
    std::set<std::string> out;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("0x")) out.insert(line.substr(0, line.find_first_of(" \t")));
    }
    return out;
  };
  const auto a = ids(0), b = ids(1);
  std::vector<std::string> shared;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  ASSERT_FALSE(shared.empty()) << "the two worlds share no portal id";
  NginxServer server(root_, false);
  ASSERT_EQ(server.error(), "");
  const std::string url = server.base_url() + "/dist";

  // Two players, each with a state directory of its own, resolving until the rebuilds end.
  std::atomic<bool> done{false};
  std::atomic<int> resolves{0};
  std::vector<std::string> failures[2];
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      const fs::path scratch = scratch_.path() / ("reader-" + std::to_string(r));
      fs::create_directories(scratch);
      while (!done.load()) {
        const auto run = run_tools_child({"resolve", url, "eor/portal", shared.front(), "--trusted-key",
                                          pub("publisher").string(), "--state-dir", (scratch / "state").string()},
                                         scratch);
        ++resolves;
        if (run.code != 0) failures[r].push_back(run.err);
      }
    });
  }
  int rebuilds = 0;
  for (int round = 1; round <= 10; ++round) {
    const auto built = rebuild(round % 2);
    EXPECT_EQ(built.code, 0) << built.err;
    ++rebuilds;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  std::vector<std::string> failed = failures[0];
  failed.insert(failed.end(), failures[1].begin(), failures[1].end());
  std::cerr << "signed rebuilds in place: " << rebuilds << " rebuilds, " << resolves.load()
            << " resolves with --trusted-key, " << failed.size() << " failures\n";
  EXPECT_GT(resolves.load(), 0);
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed; first: " << failed.front();
}

// ---- a reader held up while republishes go by ----

// Serves a tree whose manifest.sig and manifest.json come from one generation or the
// other, read by read, as a reader that was held up between its reads sees them while
// a host republishes; every other file (the same in both) comes from the newer.
class RepublishedStore final : public client::Store {
 public:
  // `reads` counts the reads of the two files; it outlives the store.
  RepublishedStore(const fs::path& older, const fs::path& newer, std::vector<int> generations, std::size_t& reads)
      : gens_{client::make_directory_store(older), client::make_directory_store(newer)},
        script_(std::move(generations)), reads_(reads) {}
  std::string location(std::string_view rel) const override { return gens_[1]->location(rel); }
  std::expected<std::vector<std::uint8_t>, client::ClientError> fetch(std::string_view rel,
                                                                      std::uint64_t max_size) override {
    if (rel != "manifest.sig" && rel != "manifest.json") return gens_[1]->fetch(rel, max_size);
    const int g = reads_ < script_.size() ? script_[reads_] : script_.back();
    ++reads_;
    return gens_[g]->fetch(rel, max_size);
  }
  std::expected<std::uint64_t, client::ClientError> stream(std::string_view rel,
                                                           const client::ChunkSink& sink) override {
    return gens_[1]->stream(rel, sink);
  }

 private:
  std::unique_ptr<client::Store> gens_[2];
  std::vector<int> script_;
  std::size_t& reads_;
};

TEST_F(Trust, AReaderHeldUpAcrossRepublishesMeetsAMatchingPair) {
  // Two generations of one signed tree: the second signed after its manifest changed.
  const fs::path newer = signed_tree("generations");
  const fs::path older = root_ / "generations-older";
  fs::copy(newer, older, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string text = slurp(newer / "manifest.json");
  const auto at = text.find("\"generated_at\"");
  ASSERT_NE(at, std::string::npos);
  const auto year = text.find("20", at);
  ASSERT_NE(year, std::string::npos);
  text.replace(year, 4, "2031");
  spit(newer / "manifest.json", text);
  sign(newer);

  // Generation per read of the envelope and the manifest, which are read in turns
  // starting with the envelope.
  struct Case {
    const char* name;
    std::vector<int> generations;
    bool opens;
  };
  const Case cases[] = {
      {"no republish", {1, 1}, true},
      {"a republish between the two reads", {0, 1, 1}, true},
      // Old, new, new, then the older generation again (the host went back to it): an
      // envelope and manifest read as one pair each time would never match.
      {"republishes after each pair", {0, 1, 1, 0, 0}, true},
      {"a republish between every read", {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, false},
  };
  const auto key = client::load_public_key(pub("publisher"));
  ASSERT_TRUE(key);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t reads = 0;
    auto trusted = client::TrustedStore::open(
        std::make_unique<RepublishedStore>(older, newer, c.generations, reads), client::TrustOptions{{*key}, scratch_.path() / fmt::format("state-{}", n++), {}});
    if (!c.opens) {
      ASSERT_FALSE(trusted);
      EXPECT_NE(trusted.error().message.find("the manifest does not match the envelope"), std::string::npos)
          << trusted.error().message;
      EXPECT_LE(reads, 8u) << "a reader that never meets a pair gives up";
      continue;
    }
    ASSERT_TRUE(trusted) << trusted.error().message;
    auto loaded = client::load_manifest(**trusted);
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
}

// ---- an envelope a hostile server sends without end, or announces huge ----

ChildRun run_child(const std::vector<std::string>& args, const fs::path& scratch) {
  return run_tools_child(args, scratch);
}

TEST_F(Trust, AHostileEnvelopeIsRefusedWithMemoryBounded) {
  const fs::path dist = signed_tree("hostile");
  HostileServer server(dist);
  ASSERT_EQ(server.error(), "");
  const std::vector<std::string> args = {"resolve", server.base_url(), "eor/portal", "0x0E000002", "--trusted-key",
                                         pub("publisher").string(), "--state-dir", state_.string()};
  const ChildRun baseline = run_child(args, scratch_.path());
  ASSERT_EQ(baseline.code, 0) << baseline.err;
  using Then = Reply::Then;
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"without end", {200, "", std::nullopt, "", Then::Endless}},
      {"announces 5 GiB", {200, "", std::uint64_t{5} << 30, "", Then::Stall}},
      {"2 MiB sent", {200, std::string(2 << 20, ' '), std::nullopt, "", Then::KeepAlive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/manifest.sig", {c.reply});
    const ChildRun run = run_child(args, scratch_.path());
    server.script("/manifest.sig", {});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with(fmt::format("error: \"{}/manifest.sig\": ", server.base_url()))) << run.err;
    EXPECT_NE(run.err.find("envelope larger than"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The cap is 1 MiB; 16 MiB over a clean run is room for the transfer's buffers.
    EXPECT_LE(run.max_rss_kib - baseline.max_rss_kib, 16 * 1024)
        << "baseline " << baseline.max_rss_kib << " KiB, this run " << run.max_rss_kib << " KiB";
  }
}

// ---- key files ----

std::string other_key_pem(const char* type, bool private_part) {
  EVP_PKEY* pkey = std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024})
                                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  if (private_part) {
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, pkey);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return text;
}

TEST_F(Trust, KeyFilesOfTheWrongModeFormatOrTypeAreRefused) {
  const fs::path dist = signed_tree("keyfiles");
  struct Case {
    const char* name;
    bool private_expected;  // given to sign --key; otherwise to verify --trusted-key
    std::string content;    // empty: the publisher's own file
    fs::perms mode;
    const char* refusal;
  };
  const std::string private_pem = slurp(key("publisher"));
  const std::string public_pem = slurp(pub("publisher"));
  const std::vector<Case> cases = {
      {"private key readable by others", true, private_pem, fs::perms(0644), "accessible to group or others"},
      {"private key readable by the group", true, private_pem, fs::perms(0640), "accessible to group or others"},
      {"not PEM", true, "just some text\n", fs::perms(0600), "not a PEM key file"},
      {"public key given as private", true, public_pem, fs::perms(0600), "a public key, where a private key is expected"},
      // What the file is comes before its mode: KEY.pub is 0644 as keygen writes it.
      {"public key given as private, mode 0644", true, public_pem, fs::perms(0644),
       "a public key, where a private key is expected (give KEY, not KEY.pub)"},
      {"not PEM, mode 0644", true, "just some text\n", fs::perms(0644), "not a PEM key file"},
      {"RSA private key", true, other_key_pem("RSA", true), fs::perms(0600), "an RSA key, not an Ed25519 key"},
      {"EC private key", true, other_key_pem("EC", true), fs::perms(0600), "an EC key, not an Ed25519 key"},
      {"truncated PEM", true, private_pem.substr(0, 40), fs::perms(0600), "not a readable PEM private key"},
      {"oversized", true, std::string(client::kMaxKeyFileSize + 1, 'x'), fs::perms(0600), "more than a key file's"},
      {"private key given as public", false, private_pem, fs::perms(0600), "a private key, where a public key is expected"},
      {"RSA public key", false, other_key_pem("RSA", false), fs::perms(0644), "an RSA key, not an Ed25519 key"},
      {"public not PEM", false, "ssh-ed25519 AAAA...\n", fs::perms(0644), "not a PEM key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = keys_ / "case";
    fs::remove(file);
    spit(file, c.content);
    fs::permissions(file, c.mode);
    const auto run = c.private_expected
                         ? run_cli({"sign", dist.string(), "--key", file.string()})
                         : run_cli({"verify", dist.string(), "--trusted-key", file.string(), "--state-dir", state_.string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.starts_with(fmt::format("error: \"{}\": ", file.string()))) << run.err;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST_F(Trust, KeygenNeverOverwrites) {
  const fs::path made = keys_ / "made";
  const auto first = run_cli({"keygen", "--output", made.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = publish::load_private_key(made);
  auto loaded_pub = client::load_public_key(made.string() + ".pub");
  ASSERT_TRUE(loaded && loaded_pub);
  EXPECT_EQ(loaded->public_key().id, loaded_pub->id);
  EXPECT_NE(first.out.find(loaded_pub->id), std::string::npos);

  // The private key there, or only the public key there: both refused, both files kept.
  const std::string before = slurp(made);
  const auto again = run_cli({"keygen", "--output", made.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(slurp(made), before);
  const fs::path lone = keys_ / "lone";
  spit(lone.string() + ".pub", "mine");
  const auto pub_there = run_cli({"keygen", "--output", lone.string()});
  EXPECT_EQ(pub_there.code, 1);
  EXPECT_NE(pub_there.err.find("refusing to overwrite"), std::string::npos) << pub_there.err;
  EXPECT_FALSE(fs::exists(lone));
  EXPECT_EQ(slurp(lone.string() + ".pub"), "mine");
}

}  // namespace
}  // namespace quarvel::tools::testing
