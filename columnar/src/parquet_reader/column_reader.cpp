/*
 * Turns one column chunk of a Parquet row group into arrays, a requested number of rows at a time.
 * open() checks the chunk's metadata against the schema and sets up the page source; read() then
 * walks the repetition and definition levels of page after page, sending entries through step()
 * and leaf_entries() into an Output, which finish() turns into nested arrays. The position within
 * the page, the lists still open and the rows started stay in the reader between reads, so reads
 * must follow each other in row order.
 */
#include "parquet_reader/column_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "columnar/builder.hpp"

namespace columnar::parquet::reader {

namespace {

// Kept unsigned and 64 bits wide so that counts and sizes can be compared with it before they are
// narrowed to 32-bit offsets.
constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
// Reservations made from the metadata's value counts stop here; past it, buffers grow. A
// reservation is address space until it is written, so fixed-width values, which fill theirs
// at once, may reserve more than the offsets of byte arrays.
constexpr std::uint64_t kMaxReservedValues = std::uint64_t{1} << 27;
constexpr std::uint64_t kMaxReservedBytes = std::uint64_t{1} << 30;

// Room for `more` bytes, growing by a quarter rather than doubling, so that a buffer reserved
// close to its final size does not end up twice as large.
void make_room(BufferBuilder& buffer, std::size_t more) {
  // For example, a buffer of 900 bytes at full capacity asked for 100 more needs 1000 and reserves
  // 1250. While the need fits the capacity nothing is reserved, so calling this for each value is
  // cheap.
  const std::size_t need = buffer.size() + more;
  if (need > buffer.capacity()) buffer.reserve(need + need / 4);
}

// Packs booleans held one per byte into bits, starting at bit `count`, which is kept apart because
// the byte size cannot tell how many bits of the last byte are used. With count 6 and n 3 the end
// is 9, so the buffer becomes two bytes. Null `bools` adds n unset bits. Bits are set here but not
// cleared, so bytes added by resize() have to arrive as zeros.
void append_bits(BufferBuilder& bits, std::int64_t& count, const std::uint8_t* bools, std::size_t n) {
  const std::int64_t end = count + static_cast<std::int64_t>(n);
  bits.resize(static_cast<std::size_t>(bits::bytes_for(end)));
  auto* p = reinterpret_cast<std::uint8_t*>(bits.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (bools != nullptr && bools[i] != 0) bits::set(p, count + static_cast<std::int64_t>(i));
  }
  count = end;
}

}  // namespace

// The arrays of one read, built as the levels are walked.
struct ColumnReader::Output {
  // One nesting level. A null or empty list adds an offset but no child, so the offset after it
  // repeats the same number.
  struct List {
    BufferBuilder offsets;  // int32, one per list started so far (the end is added last)
    ValidityBuilder validity;
    std::int64_t count = 0;
  };
  std::vector<List> lists;
  ValidityBuilder leaf_validity;
  std::int64_t leaf_count = 0;
  BufferBuilder values;   // fixed-width values, boolean bits, or byte-array data
  BufferBuilder offsets;  // byte arrays: int64 offsets, leaf_count + 1 of them
  // Bits used in `values` when the leaves are booleans.
  std::int64_t value_bits = 0;

  // The buffers that may grow large take their memory from `recycler`.
  Output(std::size_t list_levels, const std::shared_ptr<BufferRecycler>& recycler)
      : values(recycler), offsets(recycler) {
    lists.resize(list_levels);
    // resize() made these builders without a recycler, so each one is replaced.
    for (List& list : lists) list.offsets = BufferBuilder(recycler);
  }

  // The number of entries so far directly below list level j: lists of the next level, or leaves
  // for the innermost one. It is the offset at which a list started now begins, and after the last
  // entry it is the closing offset.
  [[nodiscard]] std::uint64_t children(std::size_t j) const {
    return static_cast<std::uint64_t>(j + 1 < lists.size() ? lists[j + 1].count : leaf_count);
  }
};

// The plan is kept by pointer, so it has to outlive the reader. name_ is built from where_, which
// therefore has to be initialized first.
ColumnReader::ColumnReader(const ColumnPlan& plan, std::vector<FieldPtr> fields, LeafLayout layout,
                           PageSource pages, std::size_t row_group, std::int64_t group_rows,
                           std::uint64_t num_values, std::uint64_t weight,
                           std::shared_ptr<BufferRecycler> recycler)
    : plan_(&plan),
      fields_(std::move(fields)),
      layout_(layout),
      pages_(std::move(pages)),
      where_("row group " + std::to_string(row_group) + ": "),
      name_(where_ + "column '" + plan.path.front() + "': "),
      group_rows_(group_rows),
      num_values_(num_values),
      weight_(weight),
      recycler_(std::move(recycler)) {}

std::expected<ColumnReader, ColumnarError> ColumnReader::open(std::shared_ptr<const ByteSource> source,
                                                              std::uint64_t data_end, const ColumnChunk& chunk,
                                                              const ColumnPlan& plan, std::size_t row_group,
                                                              std::int64_t group_rows, const BatchReading& reading) {
  const std::string where = "row group " + std::to_string(row_group) + ": ";
  const std::string name = where + "column '" + plan.path.front() + "': ";
  auto bad_file = [](const std::string& what) { return ColumnarError::invalid("Parquet file: " + what); };
  if (chunk.file_path) return std::unexpected(ColumnarError::unsupported(name + "data in another file"));
  if (!chunk.meta_data) return std::unexpected(bad_file(name + "no column metadata"));
  const ColumnMetaData& meta = *chunk.meta_data;
  if (meta.type != plan.physical) return std::unexpected(bad_file(name + "physical type differs from the schema"));
  if (meta.path_in_schema != plan.path) return std::unexpected(bad_file(name + "path differs from the schema"));
  std::int64_t start = meta.data_page_offset;
  // The chunk starts at its dictionary page when there is one before the data pages. Offsets below
  // 4 would fall inside the file's leading magic bytes, so such a dictionary offset is ignored, as
  // is one that does not precede the data.
  if (meta.dictionary_page_offset && *meta.dictionary_page_offset >= 4 && *meta.dictionary_page_offset < start) {
    start = *meta.dictionary_page_offset;
  }
  const std::int64_t length = meta.total_compressed_size;
  // The start is compared first so that data_end - start cannot wrap; comparing the length with
  // that difference avoids a sum that could overflow.
  if (start < 4 || length < 0 || static_cast<std::uint64_t>(start) > data_end ||
      static_cast<std::uint64_t>(length) > data_end - static_cast<std::uint64_t>(start)) {
    return std::unexpected(bad_file(name + "column chunk of " + std::to_string(length) + " bytes at offset " +
                                    std::to_string(start) + " lies outside the data"));
  }
  if (meta.num_values < 0) return std::unexpected(ColumnarError::invalid(name + "Parquet data: negative value count"));
  if (group_rows < 0) return std::unexpected(ColumnarError::invalid(where + "negative row count"));

  auto column_error = [&](const std::string& what) {
    return ColumnarError::invalid(where + "Parquet column '" + plan.path.front() + "': " + what);
  };
  // Unwraps one list type per list level: fields[j] is the field of list level j and the last one,
  // fields[k] with k levels, is the leaf. finish() relies on this indexing.
  std::vector<FieldPtr> fields{plan.field};
  for (std::size_t j = 0; j < plan.lists.size(); ++j) {
    const auto& type = fields.back()->type;
    if (!type || type->id() != TypeId::List || !type->value_field()) {
      return std::unexpected(column_error("list nesting differs from its type"));
    }
    fields.push_back(type->value_field());
  }
  auto layout = leaf_layout(plan, *fields.back()->type);
  if (!layout) return std::unexpected(ColumnarError{layout.error().kind, where + layout.error().detail});
  auto context = std::make_shared<PageContext>();
  context->codec = meta.codec;
  context->physical = plan.physical;
  context->type_length = plan.type_length;
  context->max_rep = plan.max_rep;
  context->max_def = plan.max_def;
  context->layout = *layout;
  context->column = plan.path.front();
  const auto weight = static_cast<std::uint64_t>(std::max<std::int64_t>(meta.total_uncompressed_size, 0));
  // Pages are decoded ahead up to a batch's share of the column chunk: more would only hold
  // memory that the batches do not need yet.
  std::uint64_t batch_share = weight;
  // A chunk of 800 bytes in a group of 400 rows, read 100 rows at a time, gives a share of 200
  // bytes. The product is formed in 128 bits because two 64-bit factors can overflow. A batch as
  // large as the group keeps the whole weight.
  if (group_rows > 0 && reading.batch_rows >= 0 && reading.batch_rows < group_rows) {
    batch_share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(weight) *
                                             static_cast<std::uint64_t>(reading.batch_rows) /
                                             static_cast<std::uint64_t>(group_rows));
  }
  PageSource pages(std::move(source), static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(length),
                   static_cast<std::uint64_t>(meta.num_values), std::move(context), reading.pool,
                   ReadAhead{reading.pages_ahead, batch_share});
  return ColumnReader(plan, std::move(fields), *layout, std::move(pages), row_group, group_rows,
                      static_cast<std::uint64_t>(meta.num_values), weight, reading.recycler);
}

ColumnarError ColumnReader::error(const std::string& what) const {
  return ColumnarError::invalid(where_ + "Parquet column '" + plan_->path.front() + "': " + what);
}

// Both level decoders and the count of levels left must move together, or repetition and
// definition levels would no longer pair up. n must not exceed levels_left_.
void ColumnReader::skip(std::size_t n) noexcept {
  rep_.skip(n);
  def_.skip(n);
  levels_left_ -= n;
}

// Moves to the next page and must be called only once the levels of the current one are used up,
// since its value count is checked at that moment.
std::expected<void, ColumnarError> ColumnReader::next_page() {
  if (page_) {
    // Definition levels say how many values are present, and the page says how many it decoded.
    // Leftover values show up here; a shortage is caught earlier, in leaf_entries().
    if (next_value_ != page_->num_present) {
      return std::unexpected(error(std::to_string(page_->num_present) + " values for " + std::to_string(next_value_) +
                                   " non-null entries"));
    }
    pages_.recycle(std::move(page_));
  }
  auto page = pages_.next();
  if (!page) return std::unexpected(ColumnarError{page.error().kind, name_ + page.error().detail});
  page_ = std::move(*page);
  // No page and no error is the end of the chunk. levels_left_ stays 0, so read() comes back to
  // its check of exhausted_ and leaves the loop.
  if (!page_) {
    exhausted_ = true;
    return {};
  }
  const auto max_rep = static_cast<std::uint32_t>(plan_->max_rep);
  const auto max_def = static_cast<std::uint32_t>(plan_->max_def);
  rep_ = HybridDecoder(page_->rep, level_bit_width(max_rep), page_->num_levels, max_rep);
  def_ = HybridDecoder(page_->def, level_bit_width(max_def), page_->num_levels, max_def);
  levels_left_ = page_->num_levels;
  next_value_ = 0;
  return {};
}

// Appends n leaves that share one definition level, either all present or all null. Values,
// validity and leaf_count grow by the same n entries, which keeps them aligned; list offsets are
// the business of step().
std::expected<void, ColumnarError> ColumnReader::leaf_entries(std::uint32_t def, std::size_t n, Output& out) {
  const bool valid = def >= static_cast<std::uint32_t>(plan_->max_def);
  if (valid) {
    // next_value_ never passes num_present because of this check, so the subtraction cannot wrap.
    if (n > page_->num_present - next_value_) return std::unexpected(error("more non-null entries than values"));
    const std::size_t first = next_value_;
    switch (layout_.kind) {
      case LeafLayout::Kind::Fixed:
      case LeafLayout::Kind::Narrow: {
        const std::size_t bytes = n * layout_.width;
        make_room(out.values, bytes);
        out.values.append(page_->fixed.data() + first * layout_.width, bytes);
        break;
      }
      case LeafLayout::Kind::Boolean: append_bits(out.values, out.value_bits, page_->fixed.data() + first, n); break;
      case LeafLayout::Kind::Binary:
      case LeafLayout::Kind::LargeBinary: {
        const auto& offsets = page_->decoded.offsets;
        const std::uint64_t from = offsets[first];
        // Shifts the page's offsets to where its bytes land in the output. With 10 bytes already
        // written and a first value spanning 4 to 7 in the page, base is 6 and the new end offset
        // is 13. Base is signed because it can be negative: with nothing written yet it is -4, and
        // the end offset becomes 3.
        const auto base = static_cast<std::int64_t>(out.values.size()) - static_cast<std::int64_t>(from);
        out.values.append(page_->decoded.data.data() + from, offsets[first + n] - from);
        make_room(out.offsets, n * sizeof(std::int64_t));
        for (std::size_t i = 1; i <= n; ++i) out.offsets.append_value(base + static_cast<std::int64_t>(offsets[first + i]));
        break;
      }
    }
    next_value_ += n;
    out.leaf_validity.append_valid(static_cast<std::int64_t>(n));
  } else {
    if (!plan_->leaf_nullable) return std::unexpected(error("null in a required column"));
    switch (layout_.kind) {
      case LeafLayout::Kind::Fixed:
      case LeafLayout::Kind::Narrow:
        // Nulls still occupy a slot, so that entry i stays at i times the width.
        make_room(out.values, n * layout_.width);
        out.values.append_zeros(n * layout_.width);
        break;
      case LeafLayout::Kind::Boolean: append_bits(out.values, out.value_bits, nullptr, n); break;
      case LeafLayout::Kind::Binary:
      case LeafLayout::Kind::LargeBinary: {
        // A null is an empty range: the current end is repeated and no bytes are added.
        const auto end = static_cast<std::int64_t>(out.values.size());
        make_room(out.offsets, n * sizeof(std::int64_t));
        for (std::size_t i = 0; i < n; ++i) out.offsets.append_value(end);
        break;
      }
    }
    out.leaf_validity.append_nulls(static_cast<std::int64_t>(n));
  }
  out.leaf_count += static_cast<std::int64_t>(n);
  return {};
}

// Applies one pair of levels. Take one nullable list with def_valid 1, def_nonempty 2 and max_def
// 3, and the rows [a, b], null and []. Their (rep, def) pairs are (0,3), (1,3), (0,0) and (0,1).
// The first starts a list at offset 0 and adds a leaf, the second adds a leaf, and the last two
// each add offset 2 without a leaf. finish() closes with 2, giving offsets 0, 2, 2, 2.
std::expected<ColumnReader::Step, ColumnarError> ColumnReader::step(std::uint32_t rep, std::uint32_t def,
                                                                    std::int64_t& rows_left, Output& out) {
  const std::size_t k = plan_->lists.size();
  std::size_t j = 0;
  if (rep == 0) {
    // Returned before anything changes, so the same level can be taken again by the next read. A
    // row's end is known only when the next one starts.
    if (rows_left == 0) return Step::RowLimit;
    --rows_left;
    ++rows_started_;
  } else {
    // A repetition level r adds an entry to the list at level r - 1. That list must still be open,
    // and the definition level must reach at least into a non-empty list there; otherwise the
    // entry would have no parent.
    const std::size_t level = rep - 1;
    if (level >= k || level >= open_ || def < static_cast<std::uint32_t>(plan_->lists[level].def_nonempty)) {
      return std::unexpected(error("repetition level " + std::to_string(rep) + " continues no open list"));
    }
    j = level + 1;
  }
  // open_ counts the lists, from the outermost inwards, that can still take entries. Continuing an
  // outer list closes those nested in it, until the loop below opens new ones.
  open_ = j;
  for (; j < k; ++j) {
    const ListLevel& level = plan_->lists[j];
    Output::List& list = out.lists[j];
    const std::uint64_t children = out.children(j);
    // Checked before the cast to int32, which would otherwise change the offset.
    if (children > kMaxOffset) {
      return std::unexpected(ColumnarError::capacity(where_ + "Parquet column '" + plan_->path.front() +
                                                     "': list values past 32-bit offsets"));
    }
    list.offsets.append_value(static_cast<std::int32_t>(children));
    ++list.count;
    if (def < static_cast<std::uint32_t>(level.def_valid)) {
      if (!level.nullable) return std::unexpected(error("null in a required list"));
      list.validity.append_null();
      return Step::Taken;
    }
    list.validity.append_valid();
    // An empty list is valid but has no children, and it stays closed, so a later level cannot
    // continue it.
    if (def < static_cast<std::uint32_t>(level.def_nonempty)) return Step::Taken;
    open_ = j + 1;
  }
  if (auto ok = leaf_entries(def, 1, out); !ok) return std::unexpected(ok.error());
  return Step::Taken;
}

std::expected<ArrayDataPtr, ColumnarError> ColumnReader::read(std::int64_t rows) {
  // The upper bound is never negative: open() refuses a negative row count, and no read starts
  // more rows than it was granted here.
  rows = std::clamp<std::int64_t>(rows, 0, group_rows_ - rows_started_);
  const std::size_t k = plan_->lists.size();
  Output out(k, recycler_);
  // Room for this read's share of the chunk's values, as the metadata counts them.
  if (group_rows_ > 0) {
    // A chunk of 3000 values in 1000 rows gives a read of 250 rows room for 750. This is an
    // estimate; rows with longer lists make the buffers grow.
    const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(num_values_) *
                                                  static_cast<std::uint64_t>(rows) /
                                                  static_cast<std::uint64_t>(group_rows_));
    const std::size_t expected = static_cast<std::size_t>(std::min(share, kMaxReservedValues));
    if (layout_.kind == LeafLayout::Kind::Fixed || layout_.kind == LeafLayout::Kind::Narrow) {
      // Capping the count by a division keeps the multiplication by the width below within the
      // byte limit.
      const std::uint64_t values = std::min<std::uint64_t>(share, kMaxReservedBytes / layout_.width);
      out.values.reserve(static_cast<std::size_t>(values) * layout_.width);
    } else if (layout_.kind != LeafLayout::Kind::Boolean) {
      out.offsets.reserve((expected + 1) * sizeof(std::int64_t));
    }
    if (k > 0) out.lists[0].offsets.reserve((static_cast<std::size_t>(rows) + 1) * sizeof(std::int32_t));
  }
  // The leading zero makes leaf_count + 1 offsets, so that entry i spans offsets i to i + 1.
  if (layout_.kind == LeafLayout::Kind::Binary || layout_.kind == LeafLayout::Kind::LargeBinary) {
    out.offsets.append_value(std::int64_t{0});
  }

  std::int64_t rows_left = rows;
  bool row_limit = false;
  // Goes on after the requested rows are taken, until another row starts or the pages end. The
  // last row may continue on the next page, and on the final read this also finds surplus rows and
  // checks the last page's value count.
  while (!row_limit) {
    // A page without levels comes straight back here and is passed over.
    if (levels_left_ == 0) {
      if (exhausted_) break;
      if (auto ok = next_page(); !ok) return std::unexpected(ok.error());
      continue;
    }
    auto rep = rep_.peek();
    if (!rep) return std::unexpected(ColumnarError::invalid(name_ + "Parquet data: repetition levels: " + rep.error()));
    auto def = def_.peek();
    if (!def) return std::unexpected(ColumnarError::invalid(name_ + "Parquet data: definition levels: " + def.error()));
    // The two decoders return stretches of their own lengths, so just the part covered by both is
    // handled. Repetition levels of length 100 beside definition levels of length 8 give 8.
    const std::size_t n = std::min({rep->length, def->length, levels_left_});
    // Without this check an empty stretch would make the loop spin without advancing.
    if (n == 0) return std::unexpected(ColumnarError::invalid(name_ + "Parquet data: levels end before the page"));
    if (rep->values == nullptr && def->values == nullptr) {
      // A stretch of equal levels.
      if (k == 0 && rep->value == 0) {  // each level is a row of its own
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(rows_left, static_cast<std::int64_t>(n)));
        if (take == 0) {
          row_limit = true;
          break;
        }
        if (auto ok = leaf_entries(def->value, take, out); !ok) return std::unexpected(ok.error());
        rows_left -= static_cast<std::int64_t>(take);
        rows_started_ += static_cast<std::int64_t>(take);
        skip(take);
        continue;
      }
      // k is above 0 here, the flat case having been handled. step() checks the first entry
      // against the open list, and since the others have the same levels, its verdict holds for
      // them and they can be appended in bulk. A repetition level above 0 never yields RowLimit,
      // so just the error is looked at.
      if (rep->value == k) {  // values that continue the innermost list
        if (auto first = step(rep->value, def->value, rows_left, out); !first) return std::unexpected(first.error());
        if (n > 1) {
          if (auto ok = leaf_entries(def->value, n - 1, out); !ok) return std::unexpected(ok.error());
        }
        skip(n);
        continue;
      }
    }
    std::size_t i = 0;
    for (; i < n; ++i) {
      const std::uint32_t r = rep->values != nullptr ? rep->values[i] : rep->value;
      const std::uint32_t d = def->values != nullptr ? def->values[i] : def->value;
      auto taken = step(r, d, rows_left, out);
      if (!taken) return std::unexpected(taken.error());
      if (*taken == Step::RowLimit) {
        row_limit = true;
        break;
      }
    }
    // Skips what was taken. On a row limit, i is the index of the level that starts the next row,
    // which stays for the next read.
    skip(i);
  }

  // Rows can be missing only if the pages ran out, since the loop otherwise ends at a row limit.
  if (rows_left > 0) {
    return std::unexpected(error("holds " + std::to_string(rows_started_) + " rows, its row group " +
                                 std::to_string(group_rows_)));
  }
  // The limit was hit by the start of another row although the group's count is already reached. A
  // chunk of a group with no rows is checked this way too, by reading 0 rows.
  if (row_limit && rows_started_ == group_rows_) return std::unexpected(error("more rows than its row group"));
  return finish(out);
}

// Builds the leaf array first and then wraps it in its lists from the innermost outwards, since
// each list array needs its child. The builders in `out` are emptied into buffers, so it is called
// once per Output.
std::expected<ArrayDataPtr, ColumnarError> ColumnReader::finish(Output& out) {
  const std::size_t k = plan_->lists.size();
  auto prefixed = [&](std::expected<ArrayDataPtr, ColumnarError> made) -> std::expected<ArrayDataPtr, ColumnarError> {
    if (!made) return std::unexpected(ColumnarError{made.error().kind, where_ + made.error().detail});
    return made;
  };
  std::vector<Buffer> buffers;
  buffers.push_back(out.leaf_validity.finish());
  switch (layout_.kind) {
    case LeafLayout::Kind::Fixed:
    case LeafLayout::Kind::Narrow:
    case LeafLayout::Kind::Boolean: buffers.push_back(out.values.finish()); break;
    case LeafLayout::Kind::LargeBinary:
      buffers.push_back(out.offsets.finish());
      buffers.push_back(out.values.finish());
      break;
    case LeafLayout::Kind::Binary: {
      // The last offset equals the size of the data, so testing the size once covers the narrowing
      // of the offsets below.
      if (out.values.size() > kMaxOffset) {
        return std::unexpected(ColumnarError::capacity(where_ + "Parquet column '" + plan_->path.front() + "' holds " +
                                                       std::to_string(out.values.size()) +
                                                       " bytes, more than 32-bit offsets address"));
      }
      // Offsets are gathered in 64 bits for both layouts; this one needs them in 32. The loop
      // includes index leaf_count, the closing offset.
      BufferBuilder narrow;
      narrow.resize((static_cast<std::size_t>(out.leaf_count) + 1) * sizeof(std::int32_t));
      const auto* wide = reinterpret_cast<const std::int64_t*>(out.offsets.data());
      auto* o = reinterpret_cast<std::int32_t*>(narrow.data());
      for (std::int64_t i = 0; i <= out.leaf_count; ++i) o[i] = static_cast<std::int32_t>(wide[i]);
      buffers.push_back(narrow.finish());
      buffers.push_back(out.values.finish());
      break;
    }
  }
  auto array = prefixed(make_array(fields_[k]->type, out.leaf_count, std::move(buffers)));
  // Counts down without letting the unsigned index wrap: k of 2 visits 1, then 0, and a flat
  // column skips the loop.
  for (std::size_t j = k; j-- > 0;) {
    if (!array) return array;
    const std::uint64_t end = out.children(j);
    if (end > kMaxOffset) {
      return std::unexpected(ColumnarError::capacity(where_ + "Parquet column '" + plan_->path.front() +
                                                     "': list values past 32-bit offsets"));
    }
    Output::List& list = out.lists[j];
    // The closing offset brings the list to count + 1 offsets. It is added here because the last
    // list's end is unknown until the walk is over.
    list.offsets.append_value(static_cast<std::int32_t>(end));
    std::vector<Buffer> list_buffers;
    list_buffers.push_back(list.validity.finish());
    list_buffers.push_back(list.offsets.finish());
    array = prefixed(make_array(fields_[j]->type, list.count, std::move(list_buffers), {*array}));
  }
  return array;
}

}  // namespace columnar::parquet::reader
