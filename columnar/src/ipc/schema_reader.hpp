// Conversion of the FlatBuffers schema of an Arrow IPC file into the layer's Schema, with the
// load plan the reader follows to rebuild arrays from record-batch bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "Schema_generated.h"
#include "columnar/error.hpp"
#include "columnar/schema.hpp"

namespace columnar::ipc {

// How one field's array is stored in a record-batch body: its type (a dictionary type for
// dictionary-encoded fields, whose body then holds only the indices) and the plans of the
// children stored with it.
struct FieldPlan {
  TypePtr type;
  std::optional<std::int64_t> dictionary_id;
  std::vector<FieldPlan> children;
};

// One dictionary the schema refers to: the plan of its values (read from dictionary batches).
struct DictionaryPlan {
  std::int64_t id = 0;
  TypePtr value_type;
  FieldPlan values;
};

struct SchemaPlan {
  SchemaPtr schema;
  std::vector<FieldPlan> fields;
  std::map<std::int64_t, DictionaryPlan> dictionaries;
};

// Converts a verified FlatBuffers schema. Unsupported types are reported by name; big-endian
// schemas, malformed nested types and conflicting dictionary ids are rejected.
std::expected<SchemaPlan, ColumnarError> read_schema(const fb::Schema& schema);

KeyValueMetadata read_key_value_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* entries);

}  // namespace columnar::ipc
