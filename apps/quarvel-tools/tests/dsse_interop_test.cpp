// A signed tree's envelope checked by a DSSE implementation no one here wrote: the npm
// package @sigstore/core (its preAuthEncoding and crypto.verify), run by the machine's
// node with the tree's PEM public key. The package is installed with npm into the build
// tree on first use; without node, npm or the registry the test is skipped and says why.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/testing/file_text.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::testing {
namespace {

namespace fs = std::filesystem;
using cli::run_cli;

// Runs `command` through the shell, its output (both streams) in `out`; the exit status.
int shell(const std::string& command, const fs::path& out) {
  const int status = std::system(fmt::format("{} >'{}' 2>&1", command, out.string()).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Verifies every signature of the envelope at argv[3] with the PEM key at argv[4], as
// DSSE defines it, through @sigstore/core (argv[2]); prints "verified" or "refused".
constexpr std::string_view kVerifier = R"(
const core = require(process.argv[2]);
const fs = require('fs');
const env = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const key = core.crypto.createPublicKey(fs.readFileSync(process.argv[4], 'utf8'));
const pae = core.dsse.preAuthEncoding(env.payloadType, Buffer.from(env.payload, 'base64'));
const ok = env.signatures.length > 0 &&
    env.signatures.every((s) => core.crypto.verify(pae, key, Buffer.from(s.sig, 'base64')));
console.log(ok ? 'verified' : 'refused');
)";

TEST(DsseInterop, SigstoreCoreVerifiesASignedTree) {
  common::ScratchDir scratch("dsse");
  const fs::path log = scratch.path() / "log";
  if (shell("command -v node && command -v npm", log) != 0) GTEST_SKIP() << "node or npm is not installed";
  const fs::path npm = fs::path(QUARVEL_BUILD_DIR) / "npm-sigstore";
  const fs::path package = npm / "node_modules" / "@sigstore" / "core";
  if (!fs::exists(package / "package.json") &&
      shell(fmt::format("timeout 300 npm install --prefix '{}' --no-audit --no-fund --no-save @sigstore/core@4",
                        npm.string()),
            log) != 0) {
    GTEST_SKIP() << "npm could not install @sigstore/core (no registry?): " << slurp(log);
  }

  const fs::path dist = scratch.path() / "dist";
  fs::create_directories(dist);
  TreeWriter tree(dist, 2);
  add_client_world(tree, 2);
  ASSERT_TRUE(tree.finish());
  const fs::path key = scratch.path() / "key";
  ASSERT_TRUE(publish::write_new_key(key));
  const auto signed_tree = run_cli({"sign", dist.string(), "--key", key.string()});
  ASSERT_EQ(signed_tree.code, 0) << signed_tree.err;

  const fs::path script = scratch.path() / "verify.js";
  std::ofstream(script) << kVerifier;
  const auto verify = [&](const fs::path& envelope, const fs::path& pub) {
    const int code = shell(fmt::format("node '{}' '{}' '{}' '{}'", script.string(), package.string(),
                                       envelope.string(), pub.string()),
                           log);
    return code == 0 ? slurp(log) : fmt::format("node failed ({}): {}", code, slurp(log));
  };
  EXPECT_EQ(verify(dist / "manifest.sig", key.string() + ".pub"), "verified\n");

  // The same verifier refuses another key, and a payload changed under the signature.
  const fs::path stranger = scratch.path() / "stranger";
  ASSERT_TRUE(publish::write_new_key(stranger));
  EXPECT_EQ(verify(dist / "manifest.sig", stranger.string() + ".pub"), "refused\n");
  std::string text = slurp(dist / "manifest.sig");
  const auto at = text.find("\"payload\": \"") + 12;
  ASSERT_GT(at, 12u);
  text[at + 4] = text[at + 4] == 'A' ? 'B' : 'A';
  const fs::path tampered = scratch.path() / "tampered.sig";
  std::ofstream(tampered) << text;
  EXPECT_EQ(verify(tampered, key.string() + ".pub"), "refused\n");
}

}  // namespace
}  // namespace quarvel::tools::testing
