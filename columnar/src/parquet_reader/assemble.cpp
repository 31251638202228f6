// Rebuilding Arrow arrays from the repetition and definition levels of one leaf column.

#include <cstring>
#include <limits>
#include <string>

#include "parquet_reader/internal.hpp"

namespace columnar::parquet::reader {

namespace {

// Builds an error that names the column by the first part of its path, or by an empty name if
// there is no path.
ColumnarError bad(const ColumnPlan& plan, const std::string& what) {
  return ColumnarError::invalid("Parquet column '" + (plan.path.empty() ? std::string() : plan.path.front()) +
                                "': " + what);
}

// A validity bitmap from one byte per entry, or no buffer when every entry is valid.
Buffer bitmap(const std::vector<std::uint8_t>& valid) {
  bool all = true;
  for (const std::uint8_t v : valid) all = all && v != 0;
  // Arrow reads a missing validity buffer as all valid. An array without entries takes this way
  // too.
  if (all) return {};
  BufferBuilder b;
  b.resize(static_cast<std::size_t>(bits::bytes_for(static_cast<std::int64_t>(valid.size()))));
  auto* p = reinterpret_cast<std::uint8_t*>(b.data());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Only the bits of valid entries are written; those of nulls rely on the resized buffer
    // starting out as zeros.
    if (valid[i] != 0) bits::set(p, static_cast<std::int64_t>(i));
  }
  return b.finish();
}

// Narrows stored 32-bit values to the field's type and puts them at their entries. Only non-null
// entries have a stored value, so `next` runs over the values and `i` over the entries: validity
// 1, 0, 1 with values 7, 9 fills slots 0 and 2.
template <class Out>
std::expected<Buffer, ColumnarError> convert_int32(const ColumnPlan& plan, const Values& values,
                                                   const std::vector<std::uint8_t>& valid) {
  BufferBuilder b;
  b.resize(valid.size() * sizeof(Out));
  auto* out = reinterpret_cast<Out*>(b.data());
  std::size_t next = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == 0) continue;
    std::int32_t v = 0;
    std::memcpy(&v, values.fixed.data() + 4 * next++, 4);
    if constexpr (std::is_same_v<Out, std::uint32_t>) {
      out[i] = static_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<Out, std::int32_t>) {
      out[i] = v;
    } else {
      // A file can hold any 32-bit number under a narrow type. For UInt8, 300 and -1 are both
      // refused here, where a plain cast would turn them into 44 and 255.
      if (v < std::numeric_limits<Out>::min() || v > std::numeric_limits<Out>::max()) {
        return std::unexpected(bad(plan, "value " + std::to_string(v) + " outside the range of its type"));
      }
      out[i] = static_cast<Out>(v);
    }
  }
  return b.finish();
}

// Fixed-width values copied to their entries (nulls stay zero).
Buffer spread_fixed(const Values& values, const std::vector<std::uint8_t>& valid, std::size_t width) {
  BufferBuilder b;
  b.resize(valid.size() * width);
  // As many values as entries means no nulls, since assemble() has already matched the values with
  // the non-null entries. The whole block can then be copied at once.
  if (values.size() == valid.size()) {
    if (!values.fixed.empty()) std::memcpy(b.data(), values.fixed.data(), values.fixed.size());
    return b.finish();
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == 0) continue;
    std::memcpy(b.data() + i * width, values.fixed.data() + width * next++, width);
  }
  return b.finish();
}

template <class Offset>
std::expected<std::vector<Buffer>, ColumnarError> spread_binary(const ColumnPlan& plan, const Values& values,
                                                                const std::vector<std::uint8_t>& valid) {
  // Checked once for the total size, which bounds every offset narrowed below.
  if (values.data.size() > static_cast<std::uint64_t>(std::numeric_limits<Offset>::max())) {
    return std::unexpected(ColumnarError::capacity("Parquet column '" + plan.path.front() + "' holds " +
                                                   std::to_string(values.data.size()) +
                                                   " bytes, more than 32-bit offsets address"));
  }
  BufferBuilder offsets;
  offsets.resize((valid.size() + 1) * sizeof(Offset));
  auto* o = reinterpret_cast<Offset*>(offsets.data());
  std::size_t next = 0;
  o[0] = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // A null does not move `next`, so it repeats the offset before it and has length 0. Validity
    // 1, 0, 1 with value offsets 0, 2, 5 gives 0, 2, 2, 5.
    if (valid[i] != 0) ++next;
    o[i + 1] = static_cast<Offset>(values.offsets[next]);
  }
  std::vector<Buffer> out;
  out.push_back(offsets.finish());
  // Nulls take up no bytes, so the data needs no spreading and is copied as it is.
  out.push_back(Buffer::copy_of(values.data.data(), values.data.size()));
  return out;
}

// Builds the leaf with the buffers in Arrow's order: validity, then offsets for text and binary,
// then the values. A pair of physical type and field type that is not listed gives an error
// instead of a conversion.
std::expected<ArrayDataPtr, ColumnarError> leaf_array(const ColumnPlan& plan, const FieldPtr& field,
                                                      const Values& values, const std::vector<std::uint8_t>& valid) {
  const TypeId id = field->type->id();
  const auto length = static_cast<std::int64_t>(valid.size());
  std::vector<Buffer> buffers;
  buffers.push_back(bitmap(valid));
  auto mismatch = [&] {
    return std::unexpected(bad(plan, "cannot be read as " + field->type->to_string()));
  };
  switch (plan.physical) {
    case PhysicalType::Boolean: {
      if (id != TypeId::Bool) return mismatch();
      BufferBuilder b;
      b.resize(static_cast<std::size_t>(bits::bytes_for(length)));
      auto* p = reinterpret_cast<std::uint8_t*>(b.data());
      std::size_t next = 0;
      for (std::size_t i = 0; i < valid.size(); ++i) {
        // The order of the two tests matters: `next` may advance only for valid entries, as nulls
        // have no stored value. Stored booleans take one byte each here and are packed into bits.
        if (valid[i] != 0 && values.fixed[next++] != 0) bits::set(p, static_cast<std::int64_t>(i));
      }
      buffers.push_back(b.finish());
      break;
    }
    case PhysicalType::Int32: {
      std::expected<Buffer, ColumnarError> b = std::unexpected(ColumnarError::invalid(""));
      switch (id) {
        case TypeId::Int8: b = convert_int32<std::int8_t>(plan, values, valid); break;
        case TypeId::Int16: b = convert_int32<std::int16_t>(plan, values, valid); break;
        // Int32 and UInt32 take the four stored bytes unchanged, so no range check is needed: a
        // stored -1 reads as 4294967295 in a UInt32 field.
        case TypeId::Int32: b = Buffer(spread_fixed(values, valid, 4)); break;
        case TypeId::UInt8: b = convert_int32<std::uint8_t>(plan, values, valid); break;
        case TypeId::UInt16: b = convert_int32<std::uint16_t>(plan, values, valid); break;
        case TypeId::UInt32: b = Buffer(spread_fixed(values, valid, 4)); break;
        default: return mismatch();
      }
      if (!b) return std::unexpected(b.error());
      buffers.push_back(std::move(*b));
      break;
    }
    case PhysicalType::Int64:
      if (id != TypeId::Int64 && id != TypeId::UInt64 && id != TypeId::Timestamp) return mismatch();
      buffers.push_back(spread_fixed(values, valid, 8));
      break;
    case PhysicalType::Float:
      if (id != TypeId::Float32) return mismatch();
      buffers.push_back(spread_fixed(values, valid, 4));
      break;
    case PhysicalType::Double:
      if (id != TypeId::Float64) return mismatch();
      buffers.push_back(spread_fixed(values, valid, 8));
      break;
    case PhysicalType::FixedLenByteArray:
      // The width is also required to be positive, as it is cast to an unsigned size below.
      if (id != TypeId::FixedSizeBinary || field->type->byte_width() != plan.type_length || plan.type_length <= 0) {
        return mismatch();
      }
      buffers.push_back(spread_fixed(values, valid, static_cast<std::size_t>(plan.type_length)));
      break;
    case PhysicalType::ByteArray: {
      std::expected<std::vector<Buffer>, ColumnarError> b;
      if (id == TypeId::Utf8 || id == TypeId::Binary) b = spread_binary<std::int32_t>(plan, values, valid);
      else if (id == TypeId::LargeUtf8 || id == TypeId::LargeBinary) b = spread_binary<std::int64_t>(plan, values, valid);
      else return mismatch();
      if (!b) return std::unexpected(b.error());
      for (auto& buffer : *b) buffers.push_back(std::move(buffer));
      break;
    }
    case PhysicalType::Int96: return mismatch();
  }
  return make_array(field->type, length, std::move(buffers));
}

}  // namespace

// Rebuilds one column in a single pass over its levels, then builds the arrays from the leaf
// outwards. Take one nullable list of nullable values with def_valid 1, def_nonempty 2 and max_def
// 3: definition levels 3, 2, 0, 1 and repetition levels 0, 1, 0, 0 give list offsets 0, 2, 2, 2,
// list validity 1, 0, 1 and leaf validity 1, 0.
std::expected<ArrayDataPtr, ColumnarError> assemble(ColumnData& data, const ColumnPlan& plan, std::int64_t num_rows) {
  const std::size_t k = plan.lists.size();
  // Entry 0 is the column's own field, entry j the field inside j lists, and entry k the leaf.
  std::vector<FieldPtr> fields{plan.field};
  for (std::size_t j = 0; j < k; ++j) {
    const auto& type = fields.back()->type;
    if (!type || type->id() != TypeId::List || !type->value_field()) return std::unexpected(bad(plan, "list nesting differs from its type"));
    fields.push_back(type->value_field());
  }
  const std::size_t n = data.num_levels;
  // The main loop reads both level vectors by entry number, so their lengths must match before it
  // starts.
  if ((plan.max_def > 0 && data.def.size() != n) || (plan.max_rep > 0 && data.rep.size() != n)) {
    return std::unexpected(bad(plan, "level counts differ from the value count"));
  }
  if (num_rows < 0) return std::unexpected(bad(plan, "negative row count"));
  std::vector<std::vector<std::int32_t>> offsets(k);
  std::vector<std::vector<std::uint8_t>> list_valid(k);
  std::vector<std::uint8_t> leaf_valid;
  leaf_valid.reserve(n);
  // Number of entries collected so far one level further in. For a list that is just starting,
  // this is its first offset.
  auto children_of = [&](std::size_t j) -> std::size_t { return j + 1 < k ? offsets[j + 1].size() : leaf_valid.size(); };
  std::int64_t rows = 0;
  std::size_t open = 0;  // list levels whose last entry is a list that is still open
  for (std::size_t i = 0; i < n; ++i) {
    const int d = plan.max_def > 0 ? data.def[i] : 0;
    const int r = plan.max_rep > 0 ? data.rep[i] : 0;
    std::size_t j = 0;
    if (r == 0) {
      // Stops at the first surplus row, so wrong levels cannot make the list vectors grow beyond
      // the announced rows.
      if (++rows > num_rows) return std::unexpected(bad(plan, "more rows than its row group"));
    } else {
      const auto level = static_cast<std::size_t>(r - 1);
      // Level r adds an element to lists[r - 1], so that list must exist and still be open, and
      // the definition level must say that there is an element. After an empty outermost list
      // `open` is 0, and a repetition level of 1 is refused.
      if (level >= k || level >= open || d < plan.lists[level].def_nonempty) {
        return std::unexpected(bad(plan, "repetition level " + std::to_string(r) + " continues no open list"));
      }
      j = level + 1;
    }
    // Lists from this depth inwards are finished; those further out remain open for later entries.
    open = j;
    // Goes one list deeper with each pass, and ends at a null list, an empty list or the leaf.
    while (true) {
      if (j < k) {
        const ListLevel& l = plan.lists[j];
        const std::size_t children = children_of(j);
        if (children > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
          return std::unexpected(ColumnarError::capacity("Parquet column '" + plan.path.front() +
                                                         "': list values past 32-bit offsets"));
        }
        // Only the start is stored. The end of a list is the start of the next one, and the last
        // end is added after the loop.
        offsets[j].push_back(static_cast<std::int32_t>(children));
        const bool valid = d >= l.def_valid;
        list_valid[j].push_back(valid ? 1 : 0);
        if (!valid) {
          if (!l.nullable) return std::unexpected(bad(plan, "null in a required list"));
          break;
        }
        // Valid but empty: the list has its offset and validity, and nothing is added further in.
        if (d < l.def_nonempty) break;
        open = j + 1;
        ++j;
        continue;
      }
      const bool valid = d >= plan.max_def;
      if (!valid && !plan.leaf_nullable) return std::unexpected(bad(plan, "null in a required column"));
      leaf_valid.push_back(valid ? 1 : 0);
      break;
    }
  }
  if (rows != num_rows) {
    return std::unexpected(bad(plan, "holds " + std::to_string(rows) + " rows, its row group " + std::to_string(num_rows)));
  }
  std::size_t present = 0;
  for (const std::uint8_t v : leaf_valid) present += v;
  // This match is what keeps leaf_array() in bounds, since it takes one stored value for each
  // valid entry without checking again.
  if (present != data.values.size()) {
    return std::unexpected(bad(plan, std::to_string(data.values.size()) + " values for " + std::to_string(present) +
                                         " non-null entries"));
  }
  // The levels are no longer needed, and their memory is given back before the arrays are
  // allocated; clear() alone would keep it. The column data therefore cannot be assembled a second
  // time.
  data.def.clear();
  data.def.shrink_to_fit();
  data.rep.clear();
  data.rep.shrink_to_fit();
  auto array = leaf_array(plan, fields[k], data.values, leaf_valid);
  if (!array) return array;
  // All end offsets are taken before any is appended. children_of() reads the size of the next
  // offsets vector, which would be one too large once its closing offset is in.
  std::vector<std::size_t> ends(k);
  for (std::size_t jj = 0; jj < k; ++jj) {
    ends[jj] = children_of(jj);
    if (ends[jj] > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(ColumnarError::capacity("Parquet column '" + plan.path.front() +
                                                     "': list values past 32-bit offsets"));
    }
  }
  // Runs from the innermost list outwards, because each array becomes the child of the next.
  // Testing before the decrement ends the unsigned count at 0 and skips the loop for a column
  // without lists.
  for (std::size_t jj = k; jj-- > 0;) {
    // The closing offset makes one more offset than there are lists, as Arrow's list layout
    // requires.
    offsets[jj].push_back(static_cast<std::int32_t>(ends[jj]));
    std::vector<Buffer> buffers;
    buffers.push_back(bitmap(list_valid[jj]));
    buffers.push_back(Buffer::copy_of(offsets[jj].data(), offsets[jj].size() * sizeof(std::int32_t)));
    array = make_array(fields[jj]->type, static_cast<std::int64_t>(list_valid[jj].size()), std::move(buffers), {*array});
    if (!array) return array;
  }
  return array;
}

}  // namespace columnar::parquet::reader
