#pragma once
// The sharding pipeline: turns a QVA archive, or the portal, cell and local DAT
// databases, into a content-addressed distribution tree with a boot pack.
//
//   shard_bundle     layout v1 (shards_v1.hpp)
//   shard_bundle_v2  layout v2 (shards_v2.hpp, catalogs.hpp)
//
// Stages, in the order data flows: options.hpp, input.hpp, dat_ingest.hpp,
// shards_v1.hpp / shards_v2.hpp, catalogs.hpp, boot_pack.hpp, closure_index.hpp,
// packs.hpp. Every operation returns its result or a ToolError (error.hpp).

#include "quarvel/tools/boot_pack.hpp"
#include "quarvel/tools/catalogs.hpp"
#include "quarvel/tools/dat_ingest.hpp"
#include "quarvel/tools/error.hpp"
#include "quarvel/tools/input.hpp"
#include "quarvel/tools/options.hpp"
#include "quarvel/tools/packs.hpp"
#include "quarvel/tools/run_checks.hpp"
#include "quarvel/tools/shards_v1.hpp"
#include "quarvel/tools/shards_v2.hpp"
