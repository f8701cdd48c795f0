// Signing what publish uploads. The published manifest is the source's rewritten (its boot
// pack and catalogs named under versions/V/), so the source's envelope cannot vouch for
// it: a new one is signed, pinning the published manifest and the source's boot pack and
// catalogs (the same bytes under their version-scoped names), one version above both the
// envelope the bucket serves and the source's own, so that a client that accepted either
// accepts the new one and refuses to go back. It keeps the tree identifier of the envelope
// the bucket serves (or, on a first publish, the source's), so the bucket, its CDN and the
// source directory stay one tree with one history.

#include <algorithm>

#include <fmt/format.h>

#include "quarvel/publish/publish.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::publish {

using namespace client;

PublishOptions::BeforeManifest sign_published(Store& src, S3Writer& dest, const PrivateKey& key,
                                              std::chrono::seconds expires_in) {
  return [&src, &dest, &key, expires_in](std::span<const std::uint8_t> manifest_bytes,
                                         std::string_view /*version*/)
             -> std::expected<std::vector<PublishedObject>, ClientError> {
    auto served = previous_envelope(dest);
    if (!served) {
      return std::unexpected(ClientError{
          ClientError::Kind::Failed,
          served.error().message + "; the bucket's envelope does not read, so the next version is unknown"});
    }
    auto local = previous_envelope(src);
    if (!local) return std::unexpected(std::move(local.error()));

    auto pins = pin_tree(src);
    if (!pins) return std::unexpected(std::move(pins.error()));
    pins->manifest = pin_of(manifest_bytes);

    SignOptions options;
    options.expires_in = expires_in;
    options.previous_version = std::max(served->version, local->version);
    // The tree the bucket serves keeps its name; a first publish takes the source's.
    options.tree_id = !served->tree_id.empty() ? served->tree_id : local->tree_id;
    auto text = sign_pins(*pins, key, options);
    if (!text) return std::unexpected(std::move(text.error()));

    PublishedObject envelope;
    envelope.rel = std::string(manifest::kEnvelopeFile);
    envelope.bytes.assign(text->begin(), text->end());
    envelope.content_type = "application/json";
    envelope.cache_control = std::string(kManifestCacheControl);
    return std::vector<PublishedObject>{std::move(envelope)};
  };
}

}  // namespace quarvel::publish
