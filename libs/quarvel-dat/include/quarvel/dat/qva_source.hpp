#pragma once
// QvaSource: an open QVA archive as a ResourceSource, so the model walk can read an
// archive's records directly.

#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/resource_source.hpp"

namespace quarvel::dat {

class QvaSource final : public ResourceSource {
 public:
  /// Borrows `reader`; it must outlive this source.
  explicit QvaSource(const QvaReader& reader) : reader_(&reader) {}

  /// The record's bytes, decompressed; the archive's error (NotFound for an absent key,
  /// InvalidNamespace for a label no archive can hold) otherwise.
  [[nodiscard]] DatResult<std::vector<std::uint8_t>> get_file_by_key(
      const NamespacedKey& key) const override {
    return reader_->get_file_in_namespace(key.namespace_label, key.file_id);
  }

 private:
  const QvaReader* reader_;
};

}  // namespace quarvel::dat
