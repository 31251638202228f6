// The Arrow schema of a Parquet file and the plan for reading each of its columns.

#include <optional>
#include <string>

#include "Message_generated.h"
#include "ipc/schema_reader.hpp"
#include "parquet/codec.hpp"
#include "parquet_reader/internal.hpp"

namespace columnar::parquet::reader {

namespace {

// Prefixes the message so that malformed-schema errors share one form; well-formed schemas this
// reader does not handle go through ColumnarError::unsupported instead.
ColumnarError bad(const std::string& what) { return ColumnarError::invalid("Parquet schema: " + what); }

// One schema element with its subtree. `element` points into the caller's element vector, so the
// tree must not outlive it. The leaves below the node are numbered first_leaf up to first_leaf +
// num_leaves - 1.
struct Node {
  const SchemaElement* element = nullptr;
  std::vector<Node> children;
  std::size_t first_leaf = 0;
  std::size_t num_leaves = 0;
};

// Rebuilds the tree from the flat, depth-first element list. `next` and `leaves` are cursors
// shared by the whole recursion: each call takes one element, then its children take theirs. For
// root(2), a, b(1), c the leaves are a = 0 and c = 1, and b gets first_leaf 1 and num_leaves 1.
std::expected<Node, ColumnarError> parse_node(const std::vector<SchemaElement>& elements, std::size_t& next,
                                              std::size_t& leaves, int depth) {
  if (depth > kMaxNesting) return std::unexpected(bad("nested deeper than " + std::to_string(kMaxNesting) + " levels"));
  if (next >= elements.size()) return std::unexpected(bad("fewer elements than the groups announce"));
  Node node;
  node.element = &elements[next++];
  node.first_leaf = leaves;
  const auto& children = node.element->num_children;
  if (children && *children > 0) {
    // Each child needs at least one element of its own, so a larger count cannot be met. Testing
    // it here also keeps the reserve below within the size of the input.
    if (static_cast<std::size_t>(*children) > elements.size() - next) {
      return std::unexpected(bad("group '" + node.element->name + "' announces more children than the schema holds"));
    }
    node.children.reserve(static_cast<std::size_t>(*children));
    for (std::int32_t i = 0; i < *children; ++i) {
      auto child = parse_node(elements, next, leaves, depth + 1);
      if (!child) return std::unexpected(child.error());
      node.children.push_back(std::move(*child));
    }
  } else if (depth > 0) {
    // Depth 0 skips this branch, so a root without children passes and counts no leaf. Below the
    // root, a zero or absent child count means a column, which must have a physical type.
    if (children && *children < 0) return std::unexpected(bad("negative child count"));
    if (!node.element->type) {
      return std::unexpected(bad("column '" + node.element->name + "' has neither children nor a physical type"));
    }
    ++leaves;
  }
  node.num_leaves = leaves - node.first_leaf;
  return node;
}

// Either the logical or the older converted annotation is enough to mark a list.
bool is_list_group(const SchemaElement& e) {
  return (e.logical_type && e.logical_type->kind == LogicalType::Kind::List) ||
         (e.converted_type && *e.converted_type == ConvertedType::List);
}

// An element without a repetition type, as is usual for the root, counts as required.
Repetition repetition_of(const SchemaElement& e) { return e.repetition_type.value_or(Repetition::Required); }

// Maps a column's physical type and annotations to an Arrow type. The caller must have checked
// that `e.type` is set, since it is dereferenced without a test.
std::expected<TypePtr, ColumnarError> leaf_type(const SchemaElement& e) {
  const auto& logical = e.logical_type;
  const auto converted = e.converted_type;
  auto has_converted = [&](ConvertedType c) { return converted && *converted == c; };
  // Decimals read as their unscaled integers would be wrong values: refused instead.
  constexpr std::int16_t kDecimalLogicalId = 5;
  if (has_converted(ConvertedType::Decimal) ||
      (logical && logical->kind == LogicalType::Kind::Other && logical->other_id == kDecimalLogicalId)) {
    return std::unexpected(ColumnarError::unsupported("DECIMAL column '" + e.name + "'"));
  }
  switch (*e.type) {
    case PhysicalType::Boolean: return boolean();
    case PhysicalType::Int32: {
      std::optional<std::pair<int, bool>> integer;
      // A logical integer annotation wins over a converted one. The pair holds the bit width and
      // whether the type is signed.
      if (logical && logical->kind == LogicalType::Kind::Integer) integer = {{logical->bit_width, logical->is_signed}};
      else if (has_converted(ConvertedType::Int8)) integer = {{8, true}};
      else if (has_converted(ConvertedType::Int16)) integer = {{16, true}};
      else if (has_converted(ConvertedType::Int32)) integer = {{32, true}};
      else if (has_converted(ConvertedType::Uint8)) integer = {{8, false}};
      else if (has_converted(ConvertedType::Uint16)) integer = {{16, false}};
      else if (has_converted(ConvertedType::Uint32)) integer = {{32, false}};
      // Annotations that are not integer ones are dropped here, so a column marked as a date, for
      // instance, comes out as plain int32 unless the stored Arrow schema says otherwise.
      if (!integer) return int32();
      switch (integer->first) {
        case 8: return integer->second ? int8() : uint8();
        case 16: return integer->second ? int16() : uint16();
        case 32: return integer->second ? int32() : uint32();
        default: return std::unexpected(bad("INT32 column '" + e.name + "' annotated as a " +
                                            std::to_string(integer->first) + "-bit integer"));
      }
    }
    case PhysicalType::Int64: {
      bool is_unsigned = has_converted(ConvertedType::Uint64);
      // The logical annotation overrides the converted one in both directions: a signed 64-bit
      // logical type gives int64 even beside a Uint64 converted type.
      if (logical && logical->kind == LogicalType::Kind::Integer) {
        if (logical->bit_width != 64) {
          return std::unexpected(bad("INT64 column '" + e.name + "' annotated as a " +
                                     std::to_string(logical->bit_width) + "-bit integer"));
        }
        is_unsigned = !logical->is_signed;
      }
      return is_unsigned ? uint64() : int64();
    }
    case PhysicalType::Int96: return std::unexpected(ColumnarError::unsupported("INT96 column '" + e.name + "'"));
    case PhysicalType::Float: return float32();
    case PhysicalType::Double: return float64();
    case PhysicalType::ByteArray: {
      const bool text = (logical && (logical->kind == LogicalType::Kind::String || logical->kind == LogicalType::Kind::Enum)) ||
                        has_converted(ConvertedType::Utf8) || has_converted(ConvertedType::Enum) ||
                        has_converted(ConvertedType::Json);
      return text ? utf8() : binary();
    }
    case PhysicalType::FixedLenByteArray:
      // The length becomes the byte width of the Arrow type, so it has to be present and above
      // zero.
      if (!e.type_length || *e.type_length <= 0) {
        return std::unexpected(bad("FIXED_LEN_BYTE_ARRAY column '" + e.name + "' without a positive length"));
      }
      return fixed_size_binary(*e.type_length);
  }
  return std::unexpected(bad("column '" + e.name + "' of unknown physical type " +
                             std::to_string(static_cast<int>(*e.type))));
}

// Plans `node` (a value at definition level `def` and repetition level `rep`), treating a
// repeated node as a required one when `as_required` is set. Returns the Arrow field.
std::expected<FieldPtr, ColumnarError> plan_node(const Node& node, std::int16_t def, std::int16_t rep, bool as_required,
                                                 ColumnPlan& plan, int depth) {
  // Depth is counted again because a repeated node is planned twice, which makes this recursion
  // deeper than the one in parse_node.
  if (depth > kMaxNesting) return std::unexpected(bad("nested deeper than " + std::to_string(kMaxNesting) + " levels"));
  const SchemaElement& e = *node.element;
  const Repetition repetition = as_required ? Repetition::Required : repetition_of(e);
  // Keeps the levels far below the int16 limit, so the additions and narrowing casts that follow
  // cannot overflow.
  if (def >= 1000 || rep >= 1000) return std::unexpected(bad("too many levels"));
  if (repetition == Repetition::Repeated) {
    // A repeated field outside a list annotation: a list of required values.
    plan.lists.push_back({false, def, static_cast<std::int16_t>(def + 1), static_cast<std::int16_t>(rep + 1)});
    // The same node is planned again with `as_required` set; without it this branch would be taken
    // over and over. A top-level repeated int32 yields the list entry {false, 0, 1, 1} and a leaf
    // with max_def 1 and max_rep 1.
    auto item = plan_node(node, static_cast<std::int16_t>(def + 1), static_cast<std::int16_t>(rep + 1), true, plan, depth + 1);
    if (!item) return item;
    return field(e.name, list(*item), false);
  }
  const bool nullable = repetition == Repetition::Optional;
  // Only an optional node adds a definition level of its own: below `d` the value is null, from
  // `d` on it is present.
  const auto d = static_cast<std::int16_t>(def + (nullable ? 1 : 0));
  if (node.children.empty() && e.type) {
    auto type = leaf_type(e);
    if (!type) return std::unexpected(type.error());
    // The recursion ends at the single leaf, which fills in the plan's scalar members. The list
    // entries were pushed on the way down, so they run from the outermost list to the innermost.
    plan.leaf_nullable = nullable;
    plan.max_def = d;
    plan.max_rep = rep;
    plan.physical = *e.type;
    plan.type_length = e.type_length.value_or(0);
    return field(e.name, *type, nullable);
  }
  if (!is_list_group(e)) {
    return std::unexpected(ColumnarError::unsupported("group column '" + e.name + "' (structs and maps)"));
  }
  // Only the repeated child carries the list's repetition; with another shape the levels computed
  // below would not describe the data.
  if (node.children.size() != 1 || repetition_of(*node.children[0].element) != Repetition::Repeated) {
    return std::unexpected(bad("list '" + e.name + "' must hold exactly one repeated field"));
  }
  const Node& repeated = node.children[0];
  // A list that is present but empty stops at level `d`, and one holding an element reaches d + 1.
  // An optional list of optional int32 at the top gives the entry {true, 1, 2, 1}, and its leaf
  // ends with max_def 3 and max_rep 1.
  const auto element_def = static_cast<std::int16_t>(d + 1);
  const auto element_rep = static_cast<std::int16_t>(rep + 1);
  plan.lists.push_back({nullable, d, element_def, element_rep});
  FieldPtr item;
  if (repeated.children.empty()) {
    // Two-level form: the repeated field is the (required) element.
    auto f = plan_node(repeated, element_def, element_rep, true, plan, depth + 1);
    if (!f) return f;
    item = *f;
  } else if (repeated.children.size() > 1 || repeated.element->name == "array" ||
             repeated.element->name == e.name + "_tuple") {
    return std::unexpected(ColumnarError::unsupported("list '" + e.name + "' of structs"));
  } else {
    // Three-level form: the repeated group is only a wrapper, and its one child is the element,
    // whose own optionality may add a further definition level.
    const Node& element = repeated.children[0];
    if (repetition_of(*element.element) == Repetition::Repeated) {
      return std::unexpected(bad("list '" + e.name + "' with a repeated element"));
    }
    auto f = plan_node(element, element_def, element_rep, false, plan, depth + 1);
    if (!f) return f;
    item = *f;
  }
  return field(e.name, list(item), nullable);
}

// True when values read by the plan of `inferred` can be stored as `stored`.
bool compatible(const Field& stored, const Field& inferred) {
  // Names are compared at every depth, so a list whose item is called "item" in one schema and
  // "element" in the other does not match.
  if (!stored.type || stored.name != inferred.name) return false;
  // A stored field declared non-null could not represent the nulls the Parquet levels allow. The
  // reverse, a nullable stored field over a required column, is accepted.
  if (!stored.nullable && inferred.nullable) return false;
  const DataType& s = *stored.type;
  const DataType& i = *inferred.type;
  // Lists match only lists, and their item fields must pass the same tests, nullability included.
  if (i.id() == TypeId::List) {
    return s.id() == TypeId::List && s.value_field() && compatible(*s.value_field(), *i.value_field());
  }
  switch (i.id()) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32:
      return s.id() == TypeId::Int8 || s.id() == TypeId::Int16 || s.id() == TypeId::Int32 ||
             s.id() == TypeId::UInt8 || s.id() == TypeId::UInt16 || s.id() == TypeId::UInt32;
    // A timestamp is a 64-bit count in Arrow, so it can take over the values of an integer column;
    // the stored schema is what supplies its unit.
    case TypeId::Int64: case TypeId::UInt64:
      return s.id() == TypeId::Int64 || s.id() == TypeId::UInt64 || s.id() == TypeId::Timestamp;
    case TypeId::Utf8: case TypeId::Binary:
      return s.id() == TypeId::Utf8 || s.id() == TypeId::Binary || s.id() == TypeId::LargeUtf8 ||
             s.id() == TypeId::LargeBinary;
    // The width is part of the type, so equal type ids are not enough here.
    case TypeId::FixedSizeBinary: return s.id() == TypeId::FixedSizeBinary && s.byte_width() == i.byte_width();
    default: return s.id() == i.id();
  }
}

// The schema stored under "ARROW:schema": Base64 of an IPC Schema message, framed or not.
std::optional<SchemaPtr> stored_schema(std::string_view text) {
  auto bytes = base64_decode(text);
  // Whatever goes wrong in this function gives nullopt, not an error, and the caller keeps the
  // types derived from the Parquet schema. The minimum of 8 bytes covers the unchecked reads of
  // `le32` at offsets 0 and 4.
  if (!bytes || bytes->size() < 8) return std::nullopt;
  std::span<const std::uint8_t> message(*bytes);
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{message[at]} | (std::uint32_t{message[at + 1]} << 8) |
           (std::uint32_t{message[at + 2]} << 16) | (std::uint32_t{message[at + 3]} << 24);
  };
  // Reads a length at `prefix` and returns the bytes it covers. The size test comes first so that
  // the subtraction in the range check cannot wrap: with 208 bytes and prefix 4, lengths from 1 to
  // 200 pass.
  auto try_at = [&](std::size_t prefix) -> std::optional<std::span<const std::uint8_t>> {
    if (message.size() < prefix + 4) return std::nullopt;
    const std::uint32_t n = le32(prefix);
    if (n == 0 || n > message.size() - prefix - 4) return std::nullopt;
    return message.subspan(prefix + 4, n);
  };
  std::span<const std::uint8_t> flatbuffer = message;
  // The marker 0xFFFFFFFF is followed by the length, hence the prefix of 4. Once the marker is
  // seen, a bad length ends the attempt.
  if (le32(0) == 0xFFFFFFFFu) {
    auto body = try_at(4);
    if (!body) return std::nullopt;
    flatbuffer = *body;
  } else if (auto body = try_at(0)) {
    flatbuffers::Verifier probe(body->data(), body->size());
    if (ipc::fb::VerifyMessageBuffer(probe)) flatbuffer = *body;
  }
  // Flatbuffer accessors do not check bounds, so the message has to be verified before GetMessage
  // and the calls after it.
  flatbuffers::Verifier verifier(flatbuffer.data(), flatbuffer.size());
  if (!ipc::fb::VerifyMessageBuffer(verifier)) return std::nullopt;
  const auto* msg = ipc::fb::GetMessage(flatbuffer.data());
  const auto* schema = msg->header_as_Schema();
  // The message is well formed but carries something other than a schema.
  if (schema == nullptr) return std::nullopt;
  auto plan = ipc::read_schema(*schema);
  // A schema with dictionary-encoded fields is passed over as a whole, so the inferred plain types
  // stay in use.
  if (!plan || !plan->dictionaries.empty()) return std::nullopt;
  return plan->schema;
}

}  // namespace

// Parses the element tree, plans one column per top-level field, attaches the leaf paths, and last
// lets a compatible stored Arrow schema replace the inferred fields. An unsupported column fails
// the whole file.
std::expected<FilePlan, ColumnarError> plan_file(const FileMetaData& metadata) {
  if (metadata.schema.empty()) return std::unexpected(bad("no schema elements"));
  std::size_t next = 0;
  std::size_t leaves = 0;
  auto root = parse_node(metadata.schema, next, leaves, 0);
  if (!root) return std::unexpected(root.error());
  if (next != metadata.schema.size()) return std::unexpected(bad("elements left over after the root group"));
  if (root->element->type) return std::unexpected(bad("the root is not a group"));

  FilePlan out;
  out.num_leaves = leaves;
  std::vector<FieldPtr> fields;
  for (const Node& child : root->children) {
    // Each plan describes exactly one leaf, so a top-level field spanning several is refused
    // before planning. A group around a single leaf passes here and is judged by plan_node.
    if (child.num_leaves != 1) {
      return std::unexpected(ColumnarError::unsupported("group column '" + child.element->name + "' (structs and maps)"));
    }
    ColumnPlan plan;
    plan.leaf = child.first_leaf;
    auto f = plan_node(child, 0, 0, false, plan, 0);
    if (!f) return std::unexpected(f.error());
    plan.field = *f;
    fields.push_back(*f);
    out.columns.push_back(std::move(plan));
  }
  // Leaf paths, for matching column chunks.
  {
    std::vector<std::string> path;
    std::vector<std::vector<std::string>> leaf_paths;
    // Visits nodes in the same depth-first order as parse_node, so position i in `leaf_paths` is
    // leaf i. The root's name is left out: a list column might give "tags", "list", "element".
    auto walk = [&](auto&& self, const Node& node) -> void {
      path.push_back(node.element->name);
      if (node.children.empty()) leaf_paths.push_back(path);
      for (const Node& c : node.children) self(self, c);
      path.pop_back();
    };
    for (const Node& c : root->children) walk(walk, c);
    for (auto& plan : out.columns) plan.path = leaf_paths[plan.leaf];
  }

  KeyValueMetadata kv;
  std::optional<std::string_view> arrow_schema;
  for (const auto& entry : metadata.key_value_metadata) {
    // This entry is consumed here and kept out of the resulting schema's metadata. When the key
    // occurs more than once, the last entry with a value counts.
    if (entry.key == "ARROW:schema") {
      if (entry.value) arrow_schema = *entry.value;
      continue;
    }
    kv.entries.emplace_back(entry.key, entry.value.value_or(""));
  }
  if (arrow_schema) {
    if (auto stored = stored_schema(*arrow_schema); stored && (*stored)->num_fields() == fields.size()) {
      bool all = true;
      for (std::size_t i = 0; i < fields.size() && all; ++i) all = compatible(*(*stored)->field(i), *fields[i]);
      // The stored fields are adopted all together or not at all, so the result never mixes the
      // two schemas.
      if (all) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          fields[i] = (*stored)->field(i);
          // The plan gets the same field as the schema so that both agree on the output type.
          // Levels, physical type and path still come from the Parquet schema, because they
          // describe the bytes in the file.
          out.columns[i].field = fields[i];
        }
      }
    }
  }
  out.schema = schema(std::move(fields), std::move(kv));
  return out;
}

}  // namespace columnar::parquet::reader
