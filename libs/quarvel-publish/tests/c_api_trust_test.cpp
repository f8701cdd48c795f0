// The C API over a signed tree: signing is the host's, so this test lives with it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/client.h"
#include "quarvel/publish/signing.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/c_api_holders.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace p = quarvel::publish;

using quarvel::tools::testing::BufferHolder;
using quarvel::tools::testing::ClientHolder;
using quarvel::tools::testing::ErrorHolder;

// Pinned keys through the C options: a tree signed by another key is refused, the
// publisher's is accepted, and a caller built before the key fields existed (a smaller
// struct_size) is not read past its struct.
TEST(CApiTrust, TrustedKeysInTheOptions) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    quarvel::common::ScratchDir dir{"c-api-trust"};
    const fs::path dist = dir / "dist";
    fs::create_directories(dist);
    quarvel::tools::testing::TreeWriter tree(dist, layout);
    for (const auto& r : quarvel::tools::testing::client_world()) tree.add(r.ns, r.id, r.bytes, r.boot);
    ASSERT_TRUE(tree.finish());

    const fs::path keys = dir / "keys";
    fs::create_directories(keys);
    ASSERT_TRUE(p::write_new_key(keys / "publisher"));
    ASSERT_TRUE(p::write_new_key(keys / "stranger"));
    auto signer = p::load_private_key(keys / "publisher");
    ASSERT_TRUE(signer);
    ASSERT_TRUE(p::sign_directory(dist, *signer, std::chrono::hours(1)));

    const std::string publisher = (keys / "publisher.pub").string();
    const std::string stranger = (keys / "stranger.pub").string();
    const std::string state = (dir / "state").string();
    struct Case {
      const char* what;
      std::vector<const char*> keys;
      std::size_t struct_size;  // 0: the whole struct
      const char* refusal;      // nullptr: opens
      quarvel_status code = QUARVEL_OK;
    };
    const std::size_t before_keys = offsetof(quarvel_client_options, trusted_keys);
    const std::vector<Case> cases{
        {"the publisher's key", {publisher.c_str()}, 0, nullptr},
        {"a stranger's key", {stranger.c_str()}, 0, "not signed by a trusted key", QUARVEL_ERR_UNTRUSTED},
        {"either key", {stranger.c_str(), publisher.c_str()}, 0, nullptr},
        // The caller's own key file, not the tree: neither NOT_FOUND nor UNTRUSTED.
        {"a missing key file", {"/nonexistent/key.pub"}, 0, "/nonexistent/key.pub", QUARVEL_ERR_FAILED},
        {"an older caller", {stranger.c_str()}, before_keys, nullptr},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      quarvel_client_options options;
      quarvel_client_options_init(&options);
      if (k.struct_size != 0) options.struct_size = k.struct_size;
      options.trusted_keys = k.keys.data();
      options.trusted_key_count = k.keys.size();
      options.state_dir = state.c_str();
      ClientHolder client;
      ErrorHolder err;
      const quarvel_status status = quarvel_client_open(dist.c_str(), &options, &client.c, &err);
      if (k.refusal == nullptr) {
        ASSERT_EQ(status, QUARVEL_OK) << err.message();
        BufferHolder record;
        EXPECT_EQ(quarvel_client_get(client.c, "eor/portal", 0x01000827, &record.b, &err), QUARVEL_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.b.data), record.b.size), "model bytes");
      } else {
        EXPECT_EQ(status, k.code);
        EXPECT_EQ(client.c, nullptr);
        EXPECT_NE(err.message().find(k.refusal), std::string::npos) << err.message();
      }
    }
  }
}

}  // namespace
