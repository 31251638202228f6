/*
 * Turns the FlatBuffers form of an Arrow schema into the layer's Schema and, alongside it, a tree
 * of load plans with the same shape. read_schema walks the top-level fields and hands each to a
 * Converter, which recurses through the children, builds the value type from them, and only then
 * applies dictionary encoding. The Converter shares one dictionary map across the whole walk, so a
 * dictionary id used by several fields resolves to one entry. The first error ends the walk and is
 * returned in place of a partial result.
 */
#include "ipc/schema_reader.hpp"

#include <string>
#include <utility>

namespace columnar::ipc {

namespace {

// An absent FlatBuffers string reads as an empty one, so a field without a name or a timestamp
// without a timezone is accepted.
std::string str(const flatbuffers::String* s) { return s == nullptr ? std::string{} : s->str(); }

ColumnarError unsupported_type(std::string_view type_name, const std::string& field_name) {
  return ColumnarError::unsupported("Arrow type " + std::string(type_name) + " (field '" + field_name + "')");
}

// Carries the dictionary map through the recursion by reference, so the plan that owns the map
// must outlive the converter. Entries collected under one top-level field are visible while later
// fields are converted, which is how conflicting uses of an id are found.
struct Converter {
  std::map<std::int64_t, DictionaryPlan>& dictionaries;

  // Serves both plain integer fields and the index type of dictionary-encoded fields; in the
  // second case `name` is still the name of the encoded field.
  std::expected<TypePtr, ColumnarError> integer(const fb::Int* t, const std::string& name) {
    if (t == nullptr) return std::unexpected(ColumnarError::ipc("integer type without parameters (field '" + name + "')"));
    const bool s = t->is_signed();
    switch (t->bit_width()) {
      case 8: return s ? int8() : uint8();
      case 16: return s ? int16() : uint16();
      case 32: return s ? int32() : uint32();
      case 64: return s ? int64() : uint64();
      // The width is a free number in the schema, so a value such as 24 can arrive here and has to
      // be refused.
      default:
        return std::unexpected(ColumnarError::invalid("integer bit width " + std::to_string(t->bit_width()) +
                                                      " (field '" + name + "')"));
    }
  }

  // The value type of a field (before dictionary encoding), from its type union and the
  // already converted children.
  std::expected<TypePtr, ColumnarError> value_type(const fb::Field& f, const std::string& name,
                                                   std::vector<FieldPtr>& children) {
    // Has to pass before children[0] is read below, because the number of children comes from the
    // input. A list with two children, for example, is reported as "has 2 children, expected 1".
    const auto need_children = [&](std::size_t n, const char* what) -> std::expected<void, ColumnarError> {
      if (children.size() != n) {
        return std::unexpected(ColumnarError::invalid(std::string(what) + " field '" + name + "' has " +
                                                      std::to_string(children.size()) + " children, expected " +
                                                      std::to_string(n)));
      }
      return {};
    };
    switch (f.type_type()) {
      case fb::Type::NONE: return std::unexpected(ColumnarError::ipc("field '" + name + "' has no type"));
      case fb::Type::Null: return null();
      case fb::Type::Bool: return boolean();
      case fb::Type::Int: return integer(f.type_as_Int(), name);
      case fb::Type::FloatingPoint: {
        const auto* t = f.type_as_FloatingPoint();
        // A missing parameter table is treated as half precision, so it ends in the same
        // unsupported-type error as a real half-precision field.
        const auto precision = t == nullptr ? fb::Precision::HALF : t->precision();
        if (precision == fb::Precision::SINGLE) return float32();
        if (precision == fb::Precision::DOUBLE) return float64();
        return std::unexpected(unsupported_type("Float16", name));
      }
      case fb::Type::Utf8: return utf8();
      case fb::Type::LargeUtf8: return large_utf8();
      case fb::Type::Binary: return binary();
      case fb::Type::LargeBinary: return large_binary();
      case fb::Type::FixedSizeBinary: {
        const auto* t = f.type_as_FixedSizeBinary();
        // The -1 stands for a missing parameter table and falls into the negative-width error
        // below. A width of 0 passes this check.
        const std::int32_t width = t == nullptr ? -1 : t->byte_width();
        if (width < 0) {
          return std::unexpected(ColumnarError::invalid("fixed-size binary width " + std::to_string(width) +
                                                        " (field '" + name + "')"));
        }
        return fixed_size_binary(width);
      }
      case fb::Type::List:
        if (auto ok = need_children(1, "list"); !ok) return std::unexpected(ok.error());
        // The child goes in as a whole field, not just as a type, so its name, nullability and
        // metadata stay part of the list type.
        return list(children[0]);
      case fb::Type::LargeList:
        if (auto ok = need_children(1, "large list"); !ok) return std::unexpected(ok.error());
        return large_list(children[0]);
      // No child count is checked here: a struct takes whatever children were converted, including
      // none.
      case fb::Type::Struct_: return struct_(children);
      case fb::Type::Map: {
        if (auto ok = need_children(1, "map"); !ok) return std::unexpected(ok.error());
        const auto& entries = children[0];
        // The struct test and the count of two guard the fields()[0] and fields()[1] accesses
        // below. The key is taken by position, first, and the value second; their names are not
        // looked at.
        if (entries->type->id() != TypeId::Struct || entries->type->num_fields() != 2) {
          return std::unexpected(
              ColumnarError::invalid("map field '" + name + "' needs a struct of key and value as its child"));
        }
        const auto* t = f.type_as_Map();
        // Without a parameter table the keys count as unsorted. The name of the entries field is
        // passed on because the map type is built from key and value rather than from the entries
        // field itself.
        return map(entries->type->fields()[0], entries->type->fields()[1], t != nullptr && t->keys_sorted(),
                   entries->name);
      }
      case fb::Type::Timestamp: {
        const auto* t = f.type_as_Timestamp();
        // The unit decides what the stored integers mean, so a missing table is an error here and
        // not replaced by a default.
        if (t == nullptr) return std::unexpected(ColumnarError::ipc("timestamp without parameters (field '" + name + "')"));
        TimeUnit unit{};
        switch (t->unit()) {
          case fb::TimeUnit::SECOND: unit = TimeUnit::Second; break;
          case fb::TimeUnit::MILLISECOND: unit = TimeUnit::Millisecond; break;
          case fb::TimeUnit::MICROSECOND: unit = TimeUnit::Microsecond; break;
          case fb::TimeUnit::NANOSECOND: unit = TimeUnit::Nanosecond; break;
          // A FlatBuffers enum field can hold a number outside its named values, so this branch is
          // reachable with malformed input.
          default:
            return std::unexpected(ColumnarError::invalid("timestamp unit " +
                                                          std::to_string(static_cast<int>(t->unit())) +
                                                          " (field '" + name + "')"));
        }
        return timestamp(unit, str(t->timezone()));
      }
      default: {
        // The generated lookup gives an empty name for a number outside its enum, which is what
        // separates a known but unsupported type from an unknown one.
        const char* type_name = fb::EnumNameType(f.type_type());
        if (type_name == nullptr || *type_name == '\0') {
          // A type this reader does not know is named by its number. The text is built by
          // appending: "#" + std::to_string(...) draws a false -Wrestrict warning from g++ 12
          // at -O2, which builds with warnings as errors turn into a failure.
          std::string number = "#";
          number += std::to_string(static_cast<int>(f.type_type()));
          return std::unexpected(unsupported_type(number, name));
        }
        return std::unexpected(unsupported_type(type_name, name));
      }
    }
  }

  // `inside_dictionary`: the field belongs to the values of a dictionary, where a further
  // level of dictionary encoding is not supported.
  std::expected<FieldPtr, ColumnarError> field(const fb::Field& f, FieldPlan& plan, bool inside_dictionary) {
    // Works bottom-up: children are converted first, then the value type is built from them, then
    // the dictionary encoding wraps it. `plan` is filled in for the caller, and is only meaningful
    // when the call succeeds.
    const std::string name = str(f.name());
    const auto* encoding = f.dictionary();
    const bool encoded = encoding != nullptr;
    if (encoded && inside_dictionary) {
      return std::unexpected(ColumnarError::unsupported("dictionary encoding inside dictionary values (field '" +
                                                        name + "')"));
    }

    std::vector<FieldPtr> children;
    std::vector<FieldPlan> child_plans;
    if (const auto* fb_children = f.children(); fb_children != nullptr) {
      children.reserve(fb_children->size());
      // Sized in full before the loop, since each recursive call holds a reference to its own
      // element and growing the vector meanwhile would invalidate it. child_plans[i] and
      // children[i] describe the same child.
      child_plans.resize(fb_children->size());
      for (flatbuffers::uoffset_t i = 0; i < fb_children->size(); ++i) {
        const auto* child = fb_children->Get(i);
        if (child == nullptr) return std::unexpected(ColumnarError::ipc("null child of field '" + name + "'"));
        // Once an encoded field is passed, the flag stays set for all its descendants. An encoded
        // struct with a plain list child that holds an encoded item is therefore refused at the
        // item, two levels down.
        auto converted = field(*child, child_plans[i], inside_dictionary || encoded);
        if (!converted) return std::unexpected(converted.error());
        children.push_back(std::move(*converted));
      }
    }
    auto type = value_type(f, name, children);
    if (!type) return std::unexpected(type.error());

    // For a plain field the child plans stay with the field, because the children's buffers lie in
    // the same record-batch body.
    if (!encoded) {
      plan.type = *type;
      plan.children = std::move(child_plans);
      return columnar::field(name, *type, f.nullable(), read_key_value_metadata(f.custom_metadata()));
    }

    TypePtr index = int32();  // the format's default index type
    if (encoding->index_type() != nullptr) {
      auto converted = integer(encoding->index_type(), name);
      if (!converted) return std::unexpected(converted.error());
      index = *converted;
    }
    const std::int64_t id = encoding->id();
    // The first field to use an id defines the dictionary's plan, and later fields only have to
    // agree with it. If two utf8 fields both use id 7, the second finds the entry and adds
    // nothing; if the second were int64, the call would fail.
    auto [it, inserted] = dictionaries.try_emplace(id);
    if (inserted) {
      it->second.id = id;
      it->second.value_type = *type;
      it->second.values.type = *type;
      // The child plans move to the dictionary because its values are loaded from dictionary
      // batches. The field's own plan keeps no children, as its body holds only indices.
      it->second.values.children = std::move(child_plans);
    } else if (!it->second.value_type->equals(**type)) {
      return std::unexpected(ColumnarError::invalid("dictionary id " + std::to_string(id) +
                                                    " is used with different value types (field '" + name + "')"));
    }
    auto dict_type = dictionary(index, *type, encoding->is_ordered());
    plan.type = dict_type;
    plan.dictionary_id = id;
    return columnar::field(name, dict_type, f.nullable(), read_key_value_metadata(f.custom_metadata()));
  }
};

}  // namespace

// Pairs are appended in input order and repeated keys are kept. A missing key or value becomes an
// empty string, while a null pair is skipped; a missing vector gives empty metadata.
KeyValueMetadata read_key_value_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* entries) {
  KeyValueMetadata out;
  if (entries == nullptr) return out;
  out.entries.reserve(entries->size());
  for (const auto* kv : *entries) {
    if (kv == nullptr) continue;
    out.entries.emplace_back(str(kv->key()), str(kv->value()));
  }
  return out;
}

std::expected<SchemaPlan, ColumnarError> read_schema(const fb::Schema& schema) {
  if (schema.endianness() != fb::Endianness::Little) {
    return std::unexpected(ColumnarError::unsupported("big-endian Arrow data"));
  }
  SchemaPlan out;
  // The converter writes straight into out.dictionaries, so `out` must stay in place until the
  // loop is done.
  Converter converter{out.dictionaries};
  std::vector<FieldPtr> fields;
  if (const auto* fb_fields = schema.fields(); fb_fields != nullptr) {
    fields.reserve(fb_fields->size());
    // Resized up front for the same reason as the child plans: field() fills out.fields[i] through
    // a reference. A schema without a field vector skips this block and gives a schema with no
    // columns.
    out.fields.resize(fb_fields->size());
    for (flatbuffers::uoffset_t i = 0; i < fb_fields->size(); ++i) {
      const auto* f = fb_fields->Get(i);
      if (f == nullptr) return std::unexpected(ColumnarError::ipc("null field in schema"));
      auto converted = converter.field(*f, out.fields[i], false);
      if (!converted) return std::unexpected(converted.error());
      fields.push_back(std::move(*converted));
    }
  }
  out.schema = columnar::schema(std::move(fields), read_key_value_metadata(schema.custom_metadata()));
  return out;
}

}  // namespace columnar::ipc
