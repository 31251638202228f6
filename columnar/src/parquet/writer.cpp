/*
 * Turns record batches into a Parquet file: a non-empty batch becomes one row group, and each
 * column one chunk of version 2 data pages. Creating a writer flattens the schema into a list of
 * elements plus one descriptor per top-level field. Writing a batch checks it first, then walks
 * every column row by row down its nested lists, gathering levels and PLAIN values in a shared
 * page buffer that goes to the sink when full. Row group metadata stays in memory until close()
 * writes the footer, so the file is not readable as Parquet before that. A failure that leaves the
 * file in doubt is remembered and blocks later calls.
 */
#include "columnar/parquet_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "columnar/array.hpp"
#include "columnar/ipc_writer.hpp"
#include "columnar/parquet_metadata.hpp"
#include "helper/errors.hpp"
#include "helper/utf8.hpp"
#include "parquet/codec.hpp"
#include "parquet/levels.hpp"
#include "parquet/sink.hpp"

namespace columnar::parquet {

namespace {

// Written as the first four bytes by create() and as the last four by close(), where it follows
// the footer length.
constexpr std::uint8_t kMagic[4] = {'P', 'A', 'R', '1'};
// Binary statistics longer than this are left out rather than stored in the footer of every
// row group (sequence columns can hold values of hundreds of kilobytes).
constexpr std::size_t kMaxBinaryStatBytes = 4096;
// Page headers hold sizes and counts as signed 32-bit integers, so flush_page() compares with this
// before it narrows; close() applies the same bound to the footer.
constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

using helper::errors::os_error_text;
using helper::utf8::path_display;

// Appends the object bytes of the value as they lie in memory: a std::uint32_t of 5 adds 05 00 00
// 00.
template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t old = out.size();
  out.resize(old + sizeof(T));
  std::memcpy(out.data() + old, &value, sizeof(T));  // the host is little-endian
}

template <class T>
std::vector<std::uint8_t> le_bytes(T value) {
  std::vector<std::uint8_t> out;
  append_le(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Schema mapping

struct ChainNode {
  // One step on the way from a top-level field to its leaf. Lists have a single child, so the
  // steps form a straight chain and not a tree.
  bool nullable = false;
  bool is_list = false;
  std::uint16_t element_rep = 0;  // lists: the repetition level of their elements
};

// What the writer needs to know of one top-level field, filled in by map_node(). The path has more
// entries than the chain when lists are involved, as each list adds its repeated group to the path
// only.
struct ColumnDesc {
  std::string name;                // top-level field name, for messages
  std::vector<ChainNode> chain;    // top-level field first, leaf last
  std::vector<std::string> path;   // path_in_schema of the leaf
  PhysicalType physical = PhysicalType::Int32;
  TypeId leaf_type = TypeId::Int32;
  // Counts one for each nullable node and one for each list, while max_rep counts the lists alone.
  // A nullable list of nullable Int32 has max_def 3 and max_rep 1.
  std::uint16_t max_def = 0;
  std::uint16_t max_rep = 0;
};

// Sets the physical type and, where that alone would lose the width, the sign or the text nature,
// an annotation as well. Int32, Int64, floats, Bool and Binary are fully described by the physical
// type.
void annotate_leaf(SchemaElement& e, TypeId id) {
  // Writes the logical type and the older converted type together, so that a reader that knows
  // only one of them still learns width and sign.
  auto integer = [&](std::int8_t bits, bool is_signed, ConvertedType converted) {
    e.logical_type = LogicalType::integer(bits, is_signed);
    e.converted_type = converted;
  };
  switch (id) {
    case TypeId::Bool: e.type = PhysicalType::Boolean; break;
    case TypeId::Int8: e.type = PhysicalType::Int32; integer(8, true, ConvertedType::Int8); break;
    case TypeId::Int16: e.type = PhysicalType::Int32; integer(16, true, ConvertedType::Int16); break;
    case TypeId::Int32: e.type = PhysicalType::Int32; break;
    case TypeId::Int64: e.type = PhysicalType::Int64; break;
    case TypeId::UInt8: e.type = PhysicalType::Int32; integer(8, false, ConvertedType::Uint8); break;
    case TypeId::UInt16: e.type = PhysicalType::Int32; integer(16, false, ConvertedType::Uint16); break;
    case TypeId::UInt32: e.type = PhysicalType::Int32; integer(32, false, ConvertedType::Uint32); break;
    case TypeId::UInt64: e.type = PhysicalType::Int64; integer(64, false, ConvertedType::Uint64); break;
    case TypeId::Float32: e.type = PhysicalType::Float; break;
    case TypeId::Float64: e.type = PhysicalType::Double; break;
    case TypeId::Utf8:
      e.type = PhysicalType::ByteArray;
      e.logical_type = LogicalType::string();
      e.converted_type = ConvertedType::Utf8;
      break;
    case TypeId::Binary: e.type = PhysicalType::ByteArray; break;
    default: break;
  }
}

// Must accept the same types that annotate_leaf() and the switch in write_column() handle.
// map_node() dereferences the physical type after this check, and annotate_leaf() leaves it unset
// for any other type.
bool is_supported_leaf(TypeId id) {
  switch (id) {
    case TypeId::Bool: case TypeId::Int8: case TypeId::Int16: case TypeId::Int32:
    case TypeId::Int64: case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32:
    case TypeId::UInt64: case TypeId::Float32: case TypeId::Float64: case TypeId::Utf8:
    case TypeId::Binary:
      return true;
    default:
      return false;
  }
}

// Appends the schema elements of a field parent first, and extends the descriptor on the way down.
// A nullable list "a" with a nullable Int32 child "item" gives the elements a, list and item, the
// path a.list.item, and a chain of two nodes.
std::expected<void, ColumnarError> map_node(const Field& field, std::vector<SchemaElement>& elements,
                                            ColumnDesc& desc) {
  if (!field.type) return std::unexpected(ColumnarError::invalid("field '" + field.name + "' has no type"));
  const DataType& type = *field.type;
  SchemaElement e;
  e.name = field.name;
  e.repetition_type = field.nullable ? Repetition::Optional : Repetition::Required;
  desc.path.push_back(field.name);
  ChainNode node;
  node.nullable = field.nullable;
  if (field.nullable) ++desc.max_def;
  if (type.id() == TypeId::List) {
    const FieldPtr& item = type.value_field();
    if (!item) return std::unexpected(ColumnarError::invalid("list field '" + field.name + "' has no item field"));
    e.num_children = 1;
    e.converted_type = ConvertedType::List;
    e.logical_type = LogicalType::list();
    // The outer group has to be appended before its repeated child: the schema is a flat list in
    // which num_children alone tells what belongs to which parent.
    elements.push_back(std::move(e));
    SchemaElement repeated;
    repeated.name = "list";
    repeated.repetition_type = Repetition::Repeated;
    repeated.num_children = 1;
    elements.push_back(std::move(repeated));
    desc.path.emplace_back("list");
    // The repeated group has a definition level of its own, which is what tells an empty list from
    // a list with elements.
    ++desc.max_def;
    ++desc.max_rep;
    node.is_list = true;
    // Taken after the increment, so an outermost list gets 1 and a list inside it gets 2.
    node.element_rep = desc.max_rep;
    desc.chain.push_back(node);
    return map_node(*item, elements, desc);
  }
  if (!is_supported_leaf(type.id())) {
    return std::unexpected(ColumnarError::unsupported("Parquet output of field '" + field.name +
                                                      "' of type " + type.to_string()));
  }
  annotate_leaf(e, type.id());
  desc.physical = *e.type;
  desc.leaf_type = type.id();
  desc.chain.push_back(node);
  elements.push_back(std::move(e));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Page assembly

struct PageBuffers {
  // Raw content of the page being built; flush_page() encodes it. The two level vectors stay empty
  // when their maximum is 0, so the number of entries must be read from `levels` and not from
  // their sizes.
  std::vector<std::uint16_t> def;
  std::vector<std::uint16_t> rep;
  std::vector<std::uint8_t> values;
  std::int64_t bit_count = 0;  // booleans: bits used in `values`
  std::int64_t levels = 0;     // level entries (values and nulls)
  // Entries that have no stored value. Besides null leaves these are null lists and empty lists,
  // at whatever depth the walk ended.
  std::int64_t nulls = 0;
  std::int64_t rows = 0;

  // Clearing the vectors keeps their capacity, so the next page, or the next column, fills memory
  // that is already allocated.
  void clear() {
    def.clear();
    rep.clear();
    values.clear();
    bit_count = 0;
    levels = nulls = rows = 0;
  }
};

// Statistics of one column chunk.
template <class T>
struct MinMax {
  // Stays false for a chunk with nothing but nulls or NaNs, and fill_statistics() then writes no
  // bounds.
  bool has = false;
  T min{};
  T max{};

  void update(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      // NaN compares false with everything, so a NaN taken as the first value would remain both
      // min and max whatever came later.
      if (std::isnan(v)) return;
    }
    if (!has) {
      min = max = v;
      has = true;
      return;
    }
    if (v < min) min = v;
    if (max < v) max = v;
  }
};

// Leaf encoders: append PLAIN values for slots of the leaf array and track min and max.
template <class ArrowT, class ParquetT>
class NumericLeaf {
 public:
  static std::expected<NumericLeaf, ColumnarError> make(const ArrayDataPtr& data) {
    auto arr = PrimitiveArray<ArrowT>::make(data);
    if (!arr) return std::unexpected(arr.error());
    NumericLeaf leaf;
    // A span owns nothing: the array data must stay alive until the chunk is written, which holds
    // as write_column() keeps a pointer to it during the whole run.
    leaf.values_ = arr->values();
    return leaf;
  }

  void put(std::int64_t i, PageBuffers& page) { put_range(i, i + 1, page); }

  // Appends the slots from begin up to but not including end. There is no validity check here, so
  // the caller has to make sure that every slot in the range is non-null. Three UInt8 values add
  // 12 bytes, as each is widened to the 4-byte physical type.
  void put_range(std::int64_t begin, std::int64_t end, PageBuffers& page) {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    const std::size_t old = page.values.size();
    page.values.resize(old + n * sizeof(ParquetT));
    // Taken after the resize, which may have moved the buffer.
    std::uint8_t* out = page.values.data() + old;
    const ArrowT* in = values_.data() + begin;
    if constexpr (std::is_same_v<ArrowT, ParquetT>) {
      std::memcpy(out, in, n * sizeof(ParquetT));
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        // Small integers are widened, while UInt32 and UInt64 keep their bits: 4294967295 becomes
        // -1, whose four bytes are the same FF FF FF FF.
        const auto v = static_cast<ParquetT>(in[k]);
        std::memcpy(out + k * sizeof(ParquetT), &v, sizeof(ParquetT));
      }
    }
    // Compared in the Arrow type and not in the stored one, so unsigned columns get unsigned
    // order. A UInt32 of 3000000000 ranks above 1, although it is stored as the negative number
    // -1294967296.
    for (std::size_t k = 0; k < n; ++k) stats_.update(in[k]);
  }

  void fill_statistics(Statistics& s) const {
    if (!stats_.has) return;
    ArrowT min = stats_.min;
    ArrowT max = stats_.max;
    if constexpr (std::is_floating_point_v<ArrowT>) {
      // Zero is stored with the sign that keeps both bounds safe for either zero.
      if (min == ArrowT{0}) min = -ArrowT{0};
      if (max == ArrowT{0}) max = ArrowT{0};
    }
    // Bounds have the width of the physical type, as the values do: an Int8 minimum of -1 is
    // stored as four bytes FF FF FF FF.
    s.min_value = le_bytes(static_cast<ParquetT>(min));
    s.max_value = le_bytes(static_cast<ParquetT>(max));
  }

 private:
  std::span<const ArrowT> values_;
  MinMax<ArrowT> stats_;
};

// Packs booleans into bits, lowest bit first. The position is kept in the page buffer and not
// here, so it goes back to 0 with each new page and packing starts on a fresh byte.
class BoolLeaf {
 public:
  static std::expected<BoolLeaf, ColumnarError> make(const ArrayDataPtr& data) {
    auto arr = BooleanArray::make(data);
    if (!arr) return std::unexpected(arr.error());
    BoolLeaf leaf;
    leaf.array_ = std::move(*arr);
    return leaf;
  }

  void put(std::int64_t i, PageBuffers& page) {
    const bool v = array_.value(i);
    // A new byte starts at bit counts 0, 8, 16 and so on. The values true, false, true leave one
    // byte of 5, and the ninth value opens the second byte.
    if (page.bit_count % 8 == 0) page.values.push_back(0);
    if (v) page.values.back() = static_cast<std::uint8_t>(page.values.back() | (1u << (page.bit_count % 8)));
    ++page.bit_count;
    seen_false_ = seen_false_ || !v;
    seen_true_ = seen_true_ || v;
  }

  void put_range(std::int64_t begin, std::int64_t end, PageBuffers& page) {
    for (std::int64_t i = begin; i < end; ++i) put(i, page);
  }

  void fill_statistics(Statistics& s) const {
    if (!seen_false_ && !seen_true_) return;
    // False sorts below true, so one false makes the minimum 0 and one true makes the maximum 1. A
    // column of only true values gets 1 for both.
    s.min_value = std::vector<std::uint8_t>{static_cast<std::uint8_t>(seen_false_ ? 0 : 1)};
    s.max_value = std::vector<std::uint8_t>{static_cast<std::uint8_t>(seen_true_ ? 1 : 0)};
  }

 private:
  BooleanArray array_;
  bool seen_false_ = false;
  bool seen_true_ = false;
};

// Handles text and binary columns alike; both are stored as byte arrays.
class BinaryLeaf {
 public:
  static std::expected<BinaryLeaf, ColumnarError> make(const ArrayDataPtr& data) {
    auto arr = StringArray::make(data);
    if (!arr) return std::unexpected(arr.error());
    BinaryLeaf leaf;
    leaf.array_ = std::move(*arr);
    return leaf;
  }

  void put(std::int64_t i, PageBuffers& page) {
    const std::string_view v = array_.value(i);
    // PLAIN byte arrays carry a 4-byte length before each value, so "ab" takes six bytes: 02 00 00
    // 00 61 62.
    append_le(page.values, static_cast<std::uint32_t>(v.size()));
    page.values.insert(page.values.end(), v.begin(), v.end());
    if (!has_) {
      min_ = max_ = v;
      has_ = true;
    } else {
      // string_view compares bytes as unsigned values.
      if (v < min_) min_ = v;
      if (max_ < v) max_ = v;
    }
  }

  void put_range(std::int64_t begin, std::int64_t end, PageBuffers& page) {
    for (std::int64_t i = begin; i < end; ++i) put(i, page);
  }

  void fill_statistics(Statistics& s) const {
    // Both bounds are dropped when either is too long. The null count is set by the caller and is
    // written in any case.
    if (!has_ || min_.size() > kMaxBinaryStatBytes || max_.size() > kMaxBinaryStatBytes) return;
    s.min_value = std::vector<std::uint8_t>(min_.begin(), min_.end());
    s.max_value = std::vector<std::uint8_t>(max_.begin(), max_.end());
  }

 private:
  StringArray array_;
  bool has_ = false;
  // These views point into the array's own bytes and not into the page buffer, which is emptied
  // after each page while the bounds cover the whole chunk.
  std::string_view min_;
  std::string_view max_;
};

// A chain node joined with the batch's array at that depth. An index into one view selects a slot;
// for a list, that slot's offset and length give the range of slots in the next view.
struct NodeView {
  Array any;       // for validity
  ListArray list;  // lists only
  ChainNode node;
};

// Writes the column chunk of one column for one batch.
template <class Leaf>
class ColumnChunkWriter {
 public:
  // Only the views and the leaf encoder are taken over. The descriptor, sink, options and buffers
  // are held by reference, belong to the State, and must outlive this object.
  ColumnChunkWriter(const ColumnDesc& desc, std::vector<NodeView> nodes, Leaf leaf, Sink& sink,
                    const WriterOptions& options, PageBuffers& page, std::vector<std::uint8_t>& scratch,
                    std::vector<std::uint8_t>& compressed)
      : desc_(desc), nodes_(std::move(nodes)), leaf_(std::move(leaf)), sink_(sink), options_(options),
        page_(page), scratch_(scratch), compressed_(compressed) {}

  // Meant to be called once per object, since the totals start at 0 and are not reset. Walks the
  // rows, cuts pages, and then builds the metadata from what flush_page() has added up.
  std::expected<ColumnChunk, ColumnarError> write(std::int64_t num_rows) {
    page_.clear();
    for (std::int64_t r = 0; r < num_rows; ++r) {
      // Starts at the top-level node with both levels 0; repetition level 0 is what marks the
      // start of a row.
      emit(0, r, 0, 0);
      ++page_.rows;
      // Level entries are counted as two bits each, a rough guess at their encoded size: 4000
      // definition and 4000 repetition entries add 2000 bytes. The test runs only between rows, so
      // a page holds whole rows and one large row can push it well past the page size.
      const std::size_t estimate = page_.values.size() + (page_.def.size() + page_.rep.size()) / 4;
      if (estimate >= options_.page_size) {
        if (auto res = flush_page(); !res) return std::unexpected(res.error());
      }
    }
    // Writes the rows left after the last cut. If the last row has just filled a page the buffer
    // is empty and nothing is written.
    if (auto res = flush_page(); !res) return std::unexpected(res.error());

    ColumnMetaData meta;
    meta.type = desc_.physical;
    meta.encodings.push_back(Encoding::Plain);
    if (desc_.max_def > 0 || desc_.max_rep > 0) meta.encodings.push_back(Encoding::Rle);
    meta.path_in_schema = desc_.path;
    meta.codec = options_.compression == Compression::Snappy ? CompressionCodec::Snappy
                                                               : CompressionCodec::Uncompressed;
    // Counts level entries, nulls and empty lists included, and so can be larger than the number
    // of stored values.
    meta.num_values = num_values_;
    meta.total_uncompressed_size = total_uncompressed_;
    meta.total_compressed_size = total_compressed_;
    meta.data_page_offset = first_page_offset_;
    if (options_.write_statistics) {
      Statistics s;
      s.null_count = null_count_;
      leaf_.fill_statistics(s);
      meta.statistics = std::move(s);
    }
    meta.encoding_stats.push_back(PageEncodingStats{PageType::DataPageV2, Encoding::Plain, pages_});
    ColumnChunk chunk;
    chunk.file_offset = first_page_offset_;
    chunk.meta_data = std::move(meta);
    return chunk;
  }

 private:
  // Records one entry. Levels whose maximum is 0 would all be 0 and are not kept at all.
  void push_level(std::uint16_t def, std::uint16_t rep) {
    if (desc_.max_def > 0) page_.def.push_back(def);
    if (desc_.max_rep > 0) page_.rep.push_back(rep);
    ++page_.levels;
    if (def < desc_.max_def) ++page_.nulls;
  }

  // Walks slot i of node k and records one entry for each place where the walk ends. With a
  // nullable list of nullable Int32, the rows [1, null], null and [] give definition levels 3, 2,
  // 0, 1 and repetition levels 0, 1, 0, 0; only the 1 is stored as a value.
  void emit(std::size_t k, std::int64_t i, std::uint16_t def, std::uint16_t rep) {
    const NodeView& n = nodes_[k];
    if (n.node.nullable) {
      // A null ends the walk here; the definition level reached so far tells a reader at which
      // depth the null sits.
      if (n.any.is_null(i)) {
        push_level(def, rep);
        return;
      }
      ++def;
    }
    if (!n.node.is_list) {
      push_level(def, rep);
      leaf_.put(i, page_);
      return;
    }
    const std::int64_t begin = n.list.value_offset(i);
    const std::int64_t end = begin + n.list.value_length(i);
    // An empty list still needs an entry of its own, or its row would be missing from the levels.
    if (begin == end) {
      push_level(def, rep);
      return;
    }
    ++def;
    const NodeView& child = nodes_[k + 1];
    // The shortcut needs the child to be the leaf and the child array to have no nulls at all,
    // because put_range() does not look at validity.
    if (k + 2 == nodes_.size() && (!child.node.nullable || child.any.null_count() == 0)) {
      // Every element is a present leaf value: levels and values in bulk.
      const std::uint16_t leaf_def = static_cast<std::uint16_t>(def + (child.node.nullable ? 1 : 0));
      const std::size_t n_values = static_cast<std::size_t>(end - begin);
      if (desc_.max_def > 0) page_.def.insert(page_.def.end(), n_values, leaf_def);
      if (desc_.max_rep > 0) {
        // The first element keeps the level handed in, the others get that of this list: three
        // elements that start a row give 0, 1, 1. The range is not empty here, so n_values - 1
        // cannot wrap around.
        page_.rep.push_back(rep);
        page_.rep.insert(page_.rep.end(), n_values - 1, n.node.element_rep);
      }
      page_.levels += static_cast<std::int64_t>(n_values);
      leaf_.put_range(begin, end, page_);
      return;
    }
    // The first element also opens every list above it that starts here, so it passes on the level
    // it was given. The row [[7, 8], [9]] gives repetition levels 0, 2, 1.
    emit(k + 1, begin, def, rep);
    for (std::int64_t j = begin + 1; j < end; ++j) emit(k + 1, j, def, n.node.element_rep);
  }

  // Writes the buffered entries as one page and empties the buffer. Both size checks come before
  // the first write, so a page that is too large leaves no bytes of its own in the sink, though
  // earlier pages of the chunk may be there already.
  std::expected<void, ColumnarError> flush_page() {
    if (page_.levels == 0) return {};
    scratch_.clear();
    // A version 2 page holds repetition levels, then definition levels, then values. The encoder
    // appends to scratch_, so the two lengths come from its size: 10 bytes after the first call
    // and 25 after the second mean 10 and 15.
    encode_levels(page_.rep, level_bit_width(desc_.max_rep), scratch_);
    const std::size_t rep_bytes = scratch_.size();
    encode_levels(page_.def, level_bit_width(desc_.max_def), scratch_);
    const std::size_t def_bytes = scratch_.size() - rep_bytes;
    const std::int64_t uncompressed =
        static_cast<std::int64_t>(scratch_.size()) + static_cast<std::int64_t>(page_.values.size());
    if (page_.levels > kMaxI32 || uncompressed > kMaxI32) {
      return std::unexpected(ColumnarError::capacity(
          "column '" + desc_.name + "': a data page would hold " + std::to_string(page_.levels) + " values in " +
          std::to_string(uncompressed) + " bytes, more than a Parquet page can (a single row too large)"));
    }
    std::span<const std::uint8_t> body = page_.values;
    // Only the values are compressed. The levels stay as they are in a version 2 page, so a reader
    // can look at them without decompressing anything.
    if (options_.compression == Compression::Snappy) {
      snappy_compress(page_.values, compressed_);
      body = compressed_;
    }
    const std::int64_t compressed_size = static_cast<std::int64_t>(scratch_.size() + body.size());
    // Has to be checked again, because Snappy output can be slightly larger than its input when
    // the data does not compress.
    if (compressed_size > kMaxI32) {
      return std::unexpected(ColumnarError::capacity("column '" + desc_.name +
                                                     "': a compressed data page would pass 2 GiB"));
    }

    PageHeader header;
    header.type = PageType::DataPageV2;
    // Both page sizes include the level bytes but not the header itself.
    header.uncompressed_page_size = static_cast<std::int32_t>(uncompressed);
    header.compressed_page_size = static_cast<std::int32_t>(compressed_size);
    DataPageHeaderV2 v2;
    v2.num_values = static_cast<std::int32_t>(page_.levels);
    v2.num_nulls = static_cast<std::int32_t>(page_.nulls);
    v2.num_rows = static_cast<std::int32_t>(page_.rows);
    v2.encoding = Encoding::Plain;
    v2.definition_levels_byte_length = static_cast<std::int32_t>(def_bytes);
    v2.repetition_levels_byte_length = static_cast<std::int32_t>(rep_bytes);
    v2.is_compressed = options_.compression != Compression::Uncompressed;
    header.data_page_header_v2 = v2;
    header_bytes_.clear();
    encode(header, header_bytes_);

    // The chunk's offset has to point at the header of its first page, so it is read before that
    // header is written.
    if (pages_ == 0) first_page_offset_ = sink_.offset();
    if (auto r = sink_.write(header_bytes_); !r) return r;
    if (auto r = sink_.write(scratch_); !r) return r;
    if (auto r = sink_.write(body); !r) return r;

    // Unlike the page sizes, the chunk totals include the page headers.
    total_uncompressed_ += static_cast<std::int64_t>(header_bytes_.size()) + uncompressed;
    total_compressed_ += static_cast<std::int64_t>(header_bytes_.size()) + compressed_size;
    num_values_ += page_.levels;
    null_count_ += page_.nulls;
    ++pages_;
    // Must come after the writes, since without compression `body` is a view of the very buffer
    // cleared here.
    page_.clear();
    return {};
  }

  const ColumnDesc& desc_;
  std::vector<NodeView> nodes_;
  Leaf leaf_;
  Sink& sink_;
  const WriterOptions& options_;
  PageBuffers& page_;
  std::vector<std::uint8_t>& scratch_;
  std::vector<std::uint8_t>& compressed_;
  std::vector<std::uint8_t> header_bytes_;
  std::int64_t first_page_offset_ = 0;
  std::int64_t total_uncompressed_ = 0;
  std::int64_t total_compressed_ = 0;
  std::int64_t num_values_ = 0;
  std::int64_t null_count_ = 0;
  std::int32_t pages_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// OutputFile

std::expected<OutputFile, ColumnarError> OutputFile::create(const std::filesystem::path& path) {
  // An existing file is emptied. The mode is reduced by the process's umask, and the descriptor is
  // not passed on to programs started with exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ColumnarError::io(os_error_text(errno)));
  return OutputFile(fd, path, OutputPlacement::OwnFile);
}

// Works on a copy of the descriptor, so closing this object leaves the caller's one open. Both
// share one file position, as duplicated descriptors do.
std::expected<OutputFile, ColumnarError> OutputFile::duplicate(int fd, const std::filesystem::path& path,
                                                               OutputPlacement placement) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(ColumnarError::io(os_error_text(errno)));
  return OutputFile(copy, path, placement);
}

// The source is left with -1, so its destructor closes nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), placement_(other.placement_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    placement_ = other.placement_;
  }
  return *this;
}

// A close error is lost here; whoever needs to know about it has to call close() first.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, ColumnarError> OutputFile::close() {
  if (fd_ < 0) return {};
  // The member becomes -1 before the result is known, so neither a second call nor the destructor
  // closes the number again. By then it could already belong to another open file.
  if (::close(std::exchange(fd_, -1)) != 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    return std::unexpected(ColumnarError::io("cannot close " + path_display(path_) + ": " + os_error_text(err)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// ParquetWriter

struct ParquetWriter::State {
  SchemaPtr schema;
  WriterOptions options;
  // Empty until create() has accepted the schema, and emptied again once close() has finished the
  // file.
  std::optional<Sink> sink;
  std::vector<SchemaElement> elements;
  std::vector<ColumnDesc> columns;
  std::optional<std::string> arrow_schema;  // Base64 text
  std::vector<RowGroup> row_groups;
  std::int64_t num_rows = 0;
  bool closed = false;
  // Once set, it makes usable() refuse further batches and close() too, so no footer is written
  // for a file in that state.
  std::optional<ColumnarError> failure;
  // Reused between column chunks.
  PageBuffers page;
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> compressed;

  std::expected<void, ColumnarError> usable() const {
    if (closed) return std::unexpected(ColumnarError::invalid("the Parquet writer is already closed"));
    if (failure) {
      // Keeps the kind of the first error, so a caller can still tell an I/O failure from a
      // capacity limit.
      return std::unexpected(ColumnarError{failure->kind, "the Parquet writer failed earlier: " + failure->detail});
    }
    return {};
  }

  std::expected<void, ColumnarError> check_batch(const RecordBatch& batch) const;
  std::expected<ColumnChunk, ColumnarError> write_column(std::size_t c, const ArrayDataPtr& data,
                                                         std::int64_t num_rows);
};

// Runs before anything is written, so a batch refused here leaves the file as it was and the
// writer ready for the next one.
std::expected<void, ColumnarError> ParquetWriter::State::check_batch(const RecordBatch& batch) const {
  if (!batch.schema()) return std::unexpected(ColumnarError::invalid("record batch without schema"));
  const Schema& bs = *batch.schema();
  // The batch's schema and its column list are counted separately, since the code below indexes
  // both by the file's fields.
  if (bs.num_fields() != schema->num_fields() || batch.num_columns() != schema->num_fields()) {
    return std::unexpected(ColumnarError::invalid(
        "record batch has " + std::to_string(batch.num_columns()) + " columns, the Parquet file's schema " +
        std::to_string(schema->num_fields())));
  }
  for (std::size_t i = 0; i < schema->num_fields(); ++i) {
    const Field& want = *schema->field(i);
    const Field& got = *bs.field(i);
    if (want.name != got.name || want.nullable != got.nullable || !got.type || !want.type->equals(*got.type)) {
      return std::unexpected(ColumnarError::invalid("record batch field " + got.to_string() +
                                                    " does not match the Parquet file's field " +
                                                    want.to_string()));
    }
  }
  if (auto v = batch.validate(); !v) return v;
  // A null cannot be stored in a required (non-nullable) field.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ArrayData* data = batch.column(c).get();
    // Follows the array data down in step with the chain, so a null inside a non-nullable list
    // element is found as well as one at the top.
    for (const ChainNode& node : columns[c].chain) {
      if (data == nullptr) break;
      if (!node.nullable && data->null_count != 0) {
        return std::unexpected(ColumnarError::invalid("column '" + columns[c].name +
                                                      "' is declared non-nullable but holds nulls"));
      }
      // Goes from a list to its single child. A leaf, or a list without child data, ends the walk
      // through the null pointer.
      data = node.is_list && !data->children.empty() ? data->children[0].get() : nullptr;
    }
  }
  return {};
}

std::expected<ColumnChunk, ColumnarError> ParquetWriter::State::write_column(std::size_t c,
                                                                             const ArrayDataPtr& data,
                                                                             std::int64_t rows) {
  const ColumnDesc& desc = columns[c];
  std::vector<NodeView> nodes;
  ArrayDataPtr current = data;
  // Goes from the outside in, and `current` ends up as the leaf's data: for a list of lists of
  // Int32 it is the outer list, then the inner list, then the integers.
  for (const ChainNode& node : desc.chain) {
    NodeView view;
    view.any = Array(current);
    view.node = node;
    if (node.is_list) {
      auto list = ListArray::make(current);
      if (!list) return std::unexpected(list.error());
      view.list = *list;
      current = list->values();
    }
    nodes.push_back(std::move(view));
  }
  // Joins a leaf encoder with a chunk writer of the matching type. It moves `nodes` away, so it
  // can run only once per call, as the switch below does.
  auto run = [&]<class Leaf>(std::expected<Leaf, ColumnarError> leaf) -> std::expected<ColumnChunk, ColumnarError> {
    if (!leaf) return std::unexpected(leaf.error());
    ColumnChunkWriter<Leaf> writer(desc, std::move(nodes), std::move(*leaf), *sink, options, page, scratch,
                                   compressed);
    return writer.write(rows);
  };
  // The second type of each NumericLeaf must agree with the physical type chosen in
  // annotate_leaf(), as the file's schema promises that width to readers.
  switch (desc.leaf_type) {
    case TypeId::Bool: return run(BoolLeaf::make(current));
    case TypeId::Int8: return run(NumericLeaf<std::int8_t, std::int32_t>::make(current));
    case TypeId::Int16: return run(NumericLeaf<std::int16_t, std::int32_t>::make(current));
    case TypeId::Int32: return run(NumericLeaf<std::int32_t, std::int32_t>::make(current));
    case TypeId::Int64: return run(NumericLeaf<std::int64_t, std::int64_t>::make(current));
    case TypeId::UInt8: return run(NumericLeaf<std::uint8_t, std::int32_t>::make(current));
    case TypeId::UInt16: return run(NumericLeaf<std::uint16_t, std::int32_t>::make(current));
    case TypeId::UInt32: return run(NumericLeaf<std::uint32_t, std::int32_t>::make(current));
    case TypeId::UInt64: return run(NumericLeaf<std::uint64_t, std::int64_t>::make(current));
    case TypeId::Float32: return run(NumericLeaf<float, float>::make(current));
    case TypeId::Float64: return run(NumericLeaf<double, double>::make(current));
    case TypeId::Utf8:
    case TypeId::Binary: return run(BinaryLeaf::make(current));
    default: break;
  }
  return std::unexpected(ColumnarError::unsupported("Parquet output of column '" + desc.name + "'"));
}

ParquetWriter::ParquetWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here and not in the class, because destroying or replacing the unique_ptr needs the full
// definition of State.
ParquetWriter::ParquetWriter(ParquetWriter&&) noexcept = default;
ParquetWriter& ParquetWriter::operator=(ParquetWriter&&) noexcept = default;
ParquetWriter::~ParquetWriter() = default;

std::expected<ParquetWriter, ColumnarError> ParquetWriter::open(const std::filesystem::path& path, SchemaPtr schema,
                                                                WriterOptions options) {
  auto file = OutputFile::create(path);
  if (!file) {
    return std::unexpected(ColumnarError::io("cannot create " + path.string() + ": " + file.error().detail));
  }
  return create(std::move(*file), std::move(schema), std::move(options));
}

std::expected<ParquetWriter, ColumnarError> ParquetWriter::create(OutputFile file, SchemaPtr schema,
                                                                  WriterOptions options) {
  if (!schema) return std::unexpected(ColumnarError::invalid("Parquet writer without schema"));
  // With 0 the size test would hold after every row, and each row would get a page of its own.
  if (options.page_size == 0) return std::unexpected(ColumnarError::invalid("Parquet page size of 0 bytes"));
  auto state = std::make_unique<State>();
  state->schema = schema;
  state->options = std::move(options);

  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<std::int32_t>(schema->num_fields());
  // The root comes first and counts the top-level fields, whose elements then follow in schema
  // order.
  state->elements.push_back(std::move(root));
  for (const FieldPtr& f : schema->fields()) {
    if (!f) return std::unexpected(ColumnarError::invalid("schema with an empty field"));
    ColumnDesc desc;
    desc.name = f->name;
    if (auto r = map_node(*f, state->elements, desc); !r) return std::unexpected(r.error());
    state->columns.push_back(std::move(desc));
  }
  // The Arrow schema goes into the footer's key-value metadata, where an Arrow-aware reader can
  // find type details that the Parquet schema does not carry.
  if (state->options.store_arrow_schema) {
    auto message = ipc::serialize_schema_framed(*schema);
    if (!message) return std::unexpected(message.error());
    state->arrow_schema = base64_encode(*message);
  }

  // The sink is set up only after the schema has been mapped and serialized, so a schema that is
  // refused gets no bytes written.
  state->sink.emplace(std::move(file));
  if (auto r = state->sink->write(kMagic); !r) return std::unexpected(r.error());
  return ParquetWriter(std::move(state));
}

namespace {
ColumnarError moved_from() { return ColumnarError::invalid("the Parquet writer was moved from"); }
}  // namespace

std::expected<void, ColumnarError> ParquetWriter::write_batch(const RecordBatch& batch) {
  if (!state_) return std::unexpected(moved_from());
  State& s = *state_;
  if (auto u = s.usable(); !u) return u;
  if (auto v = s.check_batch(batch); !v) return v;
  const std::int64_t rows = batch.num_rows();
  // Comes after the checks, so even an empty batch must match the schema; it adds no row group.
  if (rows == 0) return {};

  // Both the row group's offset in the footer and the point to cut back to if one of its columns
  // fails.
  const std::int64_t start = s.sink->offset();
  RowGroup group;
  group.num_rows = rows;
  std::int64_t compressed_total = 0;
  for (std::size_t c = 0; c < s.columns.size(); ++c) {
    auto chunk = s.write_column(c, batch.column(c), rows);
    if (!chunk) {
      // Nothing of a failed row group may stay in the file. A file written in place cannot
      // give back what reached it: the writer is failed then, and its bytes stay.
      ColumnarError error = chunk.error();
      // After an error of another kind, such as a page that is too large, a successful cut leaves
      // no failure set, and the caller can go on with a smaller batch.
      if (error.kind == ColumnarError::Kind::Io) {
        s.failure = error;
      } else if (auto cut = s.sink->truncate_to(start); !cut) {
        s.failure = cut.error();
      }
      return std::unexpected(std::move(error));
    }
    group.total_byte_size += chunk->meta_data->total_uncompressed_size;
    compressed_total += chunk->meta_data->total_compressed_size;
    group.columns.push_back(std::move(*chunk));
  }
  // Each finished row group goes to the file at once, so a writer dropped without close()
  // leaves every row group it accepted on disk.
  if (auto r = s.sink->flush(); !r) {
    s.failure = r.error();
    return r;
  }
  group.file_offset = start;
  group.total_compressed_size = compressed_total;
  // The ordinal is a 16-bit field: row groups 0 to 32767 get one, later ones are written without
  // it.
  if (s.row_groups.size() <= static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
    group.ordinal = static_cast<std::int16_t>(s.row_groups.size());
  }
  // Added only after the flush has succeeded, so the row and group counts cover finished row
  // groups alone.
  s.row_groups.push_back(std::move(group));
  s.num_rows += rows;
  return {};
}

std::expected<void, ColumnarError> ParquetWriter::close(const LastWrite& last_write) {
  if (!state_) return std::unexpected(moved_from());
  State& s = *state_;
  if (auto u = s.usable(); !u) return u;
  // Set before the work starts, so close() cannot be tried a second time even if it fails below.
  s.closed = true;

  FileMetaData meta;
  meta.version = 2;
  meta.schema = s.elements;
  meta.num_rows = s.num_rows;
  meta.row_groups = s.row_groups;
  for (const auto& [key, value] : s.options.key_value_metadata) meta.key_value_metadata.push_back({key, value});
  if (s.arrow_schema) meta.key_value_metadata.push_back({"ARROW:schema", *s.arrow_schema});
  meta.created_by = s.options.created_by;
  // One entry per leaf column. Readers need it to know in which order the min and max values were
  // compared.
  meta.column_orders.assign(s.columns.size(), ColumnOrder{true});

  std::vector<std::uint8_t> footer;
  encode(meta, footer);
  if (footer.size() > static_cast<std::size_t>(kMaxI32)) {
    s.failure = ColumnarError::capacity("the Parquet footer would pass 2 GiB");
    return std::unexpected(*s.failure);
  }
  // The length covers the metadata alone, not itself or the magic. Metadata of 1000 bytes is
  // followed by E8 03 00 00 and PAR1, 1008 bytes in all.
  append_le(footer, static_cast<std::uint32_t>(footer.size()));
  footer.insert(footer.end(), std::begin(kMagic), std::end(kMagic));
  auto finished = s.sink->finish(footer, last_write);
  // The sink goes away whether or not finishing worked, while the counts and the schema remain
  // available from the State.
  s.sink.reset();
  return finished;
}

// A writer that was moved from counts as closed.
bool ParquetWriter::is_closed() const noexcept { return !state_ || state_->closed; }
std::int64_t ParquetWriter::num_row_groups() const noexcept {
  return state_ ? static_cast<std::int64_t>(state_->row_groups.size()) : 0;
}
std::int64_t ParquetWriter::num_rows() const noexcept { return state_ ? state_->num_rows : 0; }
const SchemaPtr& ParquetWriter::schema() const noexcept {
  // The function returns a reference, so the empty result needs an object that outlives the call.
  static const SchemaPtr none;
  return state_ ? state_->schema : none;
}

}  // namespace columnar::parquet
