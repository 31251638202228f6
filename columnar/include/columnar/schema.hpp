#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/types.hpp"

namespace columnar {

// The fields of a record batch (or of a file), plus schema-level key-value metadata.
class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  [[nodiscard]] const std::vector<FieldPtr>& fields() const noexcept { return fields_; }
  [[nodiscard]] std::size_t num_fields() const noexcept { return fields_.size(); }
  [[nodiscard]] const FieldPtr& field(std::size_t i) const { return fields_.at(i); }
  [[nodiscard]] const KeyValueMetadata& metadata() const noexcept { return metadata_; }
  // Index of the first field with this name.
  [[nodiscard]] std::optional<std::size_t> field_index(std::string_view name) const;
  [[nodiscard]] FieldPtr field_by_name(std::string_view name) const;

  [[nodiscard]] std::string to_string() const;  // one "name: type" line per field
  [[nodiscard]] bool equals(const Schema& other, bool check_metadata = true) const;

 private:
  std::vector<FieldPtr> fields_;
  KeyValueMetadata metadata_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

inline SchemaPtr schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata = {}) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace columnar
