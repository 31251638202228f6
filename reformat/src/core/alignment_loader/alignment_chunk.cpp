/*
 * Turns the decoded arrays of one chunk into typed columns, and single entries of those columns
 * into finished rows. AlignmentChunkView::from_chunk checks type, nulls, list bounds and column
 * lengths once, so that rows can later be read by index alone; it copies text, flags and integers
 * but leaves the lists in the arrays. AlignmentChunk::from_chunk goes through that view and copies
 * the lists as well. From either one a row leaves as a RawRowData, taken or copied, and build_row
 * completes it, asking the dataset for the signal when the row has none. One bad value fails the
 * whole chunk.
 */
#include "reformat/core/alignment_loader/alignment_chunk.hpp"

#include <type_traits>
#include <utility>

#include "core/alignment_loader/build_row.hpp"

namespace reformat::core::alignment_loader {

namespace {

using Error = error::AlignmentChunkError;
using columnar::ArrayDataPtr;
using columnar::TypeId;

// A position past the end and an empty slot give the same error. Empty slots do occur: the row
// iterator fills only the slots of the columns it read and leaves the others null.
std::expected<ArrayDataPtr, Error> column_at(const std::vector<ArrayDataPtr>& columns, std::uint64_t position,
                                             const char* role) {
  if (position >= columns.size() || !columns[position]) {
    return std::unexpected(Error::missing_column_data(role, position));
  }
  return columns[position];
}

// Answers false for a null array and for one without a type, so the parsers below return a
// downcast error instead of dereferencing a null pointer.
bool has_type(const ArrayDataPtr& array, TypeId id) { return array && array->type && array->type->id() == id; }

// A null anywhere in [offset, offset + length) of the array.
bool any_null(const columnar::Array& array, std::int64_t offset, std::int64_t length) {
  // The count covers the whole array, so zero settles the question without a scan. A count above
  // zero proves nothing about this range, because the null may lie outside it.
  if (array.null_count() == 0) return false;
  for (std::int64_t i = offset; i < offset + length; ++i) {
    if (array.is_null(i)) return true;
  }
  return false;
}

// Copies each text into its own std::string, so the result does not depend on the array's memory.
// A null fails the column, since a plain string could not be told apart from an empty one.
std::expected<std::vector<std::string>, Error> parse_string_col(const ArrayDataPtr& array) {
  if (!has_type(array, TypeId::Utf8)) return std::unexpected(Error::downcast("StringArray"));
  auto view = columnar::StringArray::make(array);
  if (!view) return std::unexpected(Error::downcast("StringArray"));
  if (view->null_count() > 0) return std::unexpected(Error::value_is_none());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(view->length()));
  for (std::int64_t i = 0; i < view->length(); ++i) out.emplace_back(view->value(i));
  return out;
}

// Follows the same order as parse_string_col: the type first, then the view, then the nulls, and
// only then the values.
std::expected<std::vector<bool>, Error> parse_bool_col(const ArrayDataPtr& array) {
  if (!has_type(array, TypeId::Bool)) return std::unexpected(Error::downcast("BooleanArray"));
  auto view = columnar::BooleanArray::make(array);
  if (!view) return std::unexpected(Error::downcast("BooleanArray"));
  if (view->null_count() > 0) return std::unexpected(Error::value_is_none());
  std::vector<bool> out(static_cast<std::size_t>(view->length()));
  for (std::int64_t i = 0; i < view->length(); ++i) out[static_cast<std::size_t>(i)] = view->value(i);
  return out;
}

// A list column whose items are primitive arrays of T without nulls, checked and left in place.
template <class T>
std::expected<ListColumn<T>, Error> view_list_col(const ArrayDataPtr& array, TypeId item_type, const char* item_name) {
  // The checks build on each other: the list type before its values are looked at, the item type
  // before they are viewed as T, and the bounds before any item is tested for null. Nothing is
  // copied; the column returned carries both array views.
  if (!has_type(array, TypeId::List)) return std::unexpected(Error::downcast("ListArray"));
  auto list = columnar::ListArray::make(array);
  if (!list) return std::unexpected(Error::downcast("ListArray"));
  if (list->null_count() > 0) return std::unexpected(Error::value_is_none());
  if (!has_type(list->values(), item_type)) return std::unexpected(Error::downcast(item_name));
  auto items = columnar::PrimitiveArray<T>::make(list->values());
  if (!items) return std::unexpected(Error::downcast(item_name));
  for (std::int64_t i = 0; i < list->length(); ++i) {
    const std::int64_t start = list->value_offset(i);
    const std::int64_t length = list->value_length(i);
    // With 10 items, a row starting at 8 with length 3 would end at 11 and is refused. This has to
    // come before any_null, which reads each position of the range.
    if (start < 0 || length < 0 || start + length > items->length()) {
      return std::unexpected(Error::downcast(item_name));
    }
    // Only items that belong to a row are tested, so a null in a stretch of the item array that no
    // row refers to does not fail the column.
    if (any_null(*items, start, length)) return std::unexpected(Error::value_is_none());
  }
  return ListColumn<T>(std::move(*list), std::move(*items));
}

// Gives every row a vector of its own, which costs one allocation per non-empty row but frees the
// result from the arrays behind the column.
template <class T>
std::vector<std::vector<T>> copy_rows(const ListColumn<T>& column) {
  std::vector<std::vector<T>> out;
  out.reserve(column.size());
  for (std::size_t i = 0; i < column.size(); ++i) {
    const auto row = column.row(i);
    out.emplace_back(row.begin(), row.end());
  }
  return out;
}

// The copying form of view_list_col: all checks are made there, before the first row is copied.
template <class T>
std::expected<std::vector<std::vector<T>>, Error> parse_list_col(const ArrayDataPtr& array, TypeId item_type,
                                                                 const char* item_name) {
  auto column = view_list_col<T>(array, item_type, item_name);
  if (!column) return std::unexpected(column.error());
  return copy_rows(*column);
}

// Translates the row builder's error into the chunk's. The first switch handles the kinds that
// carry no text, the second those whose inner text is passed on. Any kind not listed ends as Row,
// so a new kind needs a case here to keep its identity.
Error from_raw_row_error(const error::RawRowDataError& e) {
  using RawKind = error::RawRowDataError::Kind;
  switch (e.kind()) {
    case RawKind::Pod5DatasetNeeded:
      return Error::pod5_dataset_needed();
    case RawKind::ZeroStandardDeviation:
      return Error::zero_standard_deviation();
    default:
      break;
  }
  switch (e.kind()) {
    case RawKind::Pod5Dataset:
      return Error::wrap(Error::Kind::Pod5Dataset, e.inner());
    case RawKind::Pod5Read:
      return Error::wrap(Error::Kind::Pod5Read, e.inner());
    case RawKind::Statistics:
      return Error::wrap(Error::Kind::Statistics, e.inner());
    default:
      break;
  }
  return Error::wrap(Error::Kind::Row, e.inner());
}

// A value of a view: moved out of a view the caller may change, copied out of a const one.
template <class T>
std::remove_const_t<T> take_or_copy(T& value) {
  // T is deduced together with its const, so an element reached through a const view selects the
  // copying branch and one reached through a mutable view is moved from.
  if constexpr (std::is_const_v<T>) {
    return value;
  } else {
    return std::move(value);
  }
}

// Row `index` of `view` (an AlignmentChunkView, const or not): its lists copied, its strings
// taken or copied as take_or_copy does.
template <class View>
std::expected<RawRowData, Error> raw_row_of(View& view, std::size_t index) {
  // One check is enough for all columns, because from_chunk refuses a chunk in which a present
  // column differs in length from the read ids.
  if (index >= view.size()) return std::unexpected(Error::invalid_index(index, view.size()));
  RawRowData raw;
  raw.read_id = view.read_ids[index];
  const auto alignment = view.alignments.row(index);
  raw.alignment.assign(alignment.begin(), alignment.end());
  // Each absent column leaves its field of the raw row empty, and the row builder decides what
  // that means: a sequence of N, a signal fetched from the dataset, a strand that is not reversed.
  // On a mutable view this line and the next leave moved-from strings behind, so a row should be
  // taken only once.
  if (view.sequences) raw.sequence = take_or_copy((*view.sequences)[index]);
  if (view.ref_names) raw.ref_name = take_or_copy((*view.ref_names)[index]);
  if (view.ref_starts) raw.ref_start = (*view.ref_starts)[index];
  if (view.signals) {
    const auto signal = view.signals->row(index);
    raw.signal.emplace(signal.begin(), signal.end());
  }
  if (view.is_reverse) raw.is_reverse = (*view.is_reverse)[index];
  return raw;
}

}  // namespace

// The values are copied in one go from the array's contiguous storage, which is sound only after
// the null check, as the storage itself does not show which entries are null.
std::expected<std::vector<std::uint64_t>, Error> AlignmentChunk::parse_usize_col(const ArrayDataPtr& array) {
  if (!has_type(array, TypeId::UInt64)) return std::unexpected(Error::downcast("UInt64Array"));
  auto view = columnar::UInt64Array::make(array);
  if (!view) return std::unexpected(Error::downcast("UInt64Array"));
  if (view->null_count() > 0) return std::unexpected(Error::value_is_none());
  const auto values = view->values();
  return std::vector<std::uint64_t>(values.begin(), values.end());
}

std::expected<std::vector<std::vector<std::int16_t>>, Error> AlignmentChunk::parse_signal_col(
    const ArrayDataPtr& array) {
  return parse_list_col<std::int16_t>(array, TypeId::Int16, "Int16Array");
}

std::expected<std::vector<std::string>, Error> AlignmentChunk::parse_ref_name_col(const ArrayDataPtr& array) {
  return parse_string_col(array);
}

// Required columns come first, then the optional ones that the index names. An optional column
// without a position is skipped, but one that has a position and no array is an error. `columns`
// ends with this call, so the lists are read through the ListColumn members afterwards.
std::expected<AlignmentChunkView, Error> AlignmentChunkView::from_chunk(std::vector<ArrayDataPtr> columns,
                                                                        const ColumnIndex& index) {
  AlignmentChunkView chunk;

  auto read_id_col = column_at(columns, index.read_id, "read_id");
  if (!read_id_col) return std::unexpected(read_id_col.error());
  auto read_id_texts = parse_string_col(*read_id_col);
  if (!read_id_texts) return std::unexpected(read_id_texts.error());
  // Read ids are stored as text and parsed here once, so that rows carry the binary form used for
  // the dataset lookup. A single malformed id rejects the chunk.
  chunk.read_ids.reserve(read_id_texts->size());
  for (const auto& text : *read_id_texts) {
    auto id = pod5::uuid::parse(text);
    if (!id) return std::unexpected(Error::wrap(Error::Kind::Uuid, id.error().message()));
    chunk.read_ids.push_back(*id);
  }

  auto alignment_col = column_at(columns, index.alignment, "alignment");
  if (!alignment_col) return std::unexpected(alignment_col.error());
  auto alignments = view_list_col<std::uint64_t>(*alignment_col, TypeId::UInt64, "UInt64Array");
  if (!alignments) return std::unexpected(alignments.error());
  chunk.alignments = std::move(*alignments);

  if (index.sequence) {
    auto col = column_at(columns, *index.sequence, "sequence");
    if (!col) return std::unexpected(col.error());
    auto sequences = parse_string_col(*col);
    if (!sequences) return std::unexpected(sequences.error());
    chunk.sequences = std::move(*sequences);
  }
  if (index.ref_name) {
    auto col = column_at(columns, *index.ref_name, "ref_name");
    if (!col) return std::unexpected(col.error());
    auto names = AlignmentChunk::parse_ref_name_col(*col);
    if (!names) return std::unexpected(names.error());
    chunk.ref_names = std::move(*names);
  }
  if (index.ref_start) {
    auto col = column_at(columns, *index.ref_start, "ref_start");
    if (!col) return std::unexpected(col.error());
    auto starts = AlignmentChunk::parse_usize_col(*col);
    if (!starts) return std::unexpected(starts.error());
    chunk.ref_starts = std::move(*starts);
  }
  if (index.signal) {
    auto col = column_at(columns, *index.signal, "signal");
    if (!col) return std::unexpected(col.error());
    auto signals = view_list_col<std::int16_t>(*col, TypeId::Int16, "Int16Array");
    if (!signals) return std::unexpected(signals.error());
    chunk.signals = std::move(*signals);
  }
  if (index.is_reverse) {
    auto col = column_at(columns, *index.is_reverse, "is_reverse");
    if (!col) return std::unexpected(col.error());
    auto strands = parse_bool_col(*col);
    if (!strands) return std::unexpected(strands.error());
    chunk.is_reverse = std::move(*strands);
  }

  // Columns of one chunk share their length; a column that does not would be indexed past
  // its end below.
  const std::size_t n = chunk.read_ids.size();
  // An absent column counts as matching. With 100 read ids, a present column of 99 entries would
  // be read past its end at index 99, so the chunk is refused instead.
  const auto same = [n](const auto& col) { return !col || col->size() == n; };
  if (chunk.alignments.size() != n || !same(chunk.sequences) || !same(chunk.ref_names) || !same(chunk.ref_starts) ||
      !same(chunk.signals) || !same(chunk.is_reverse)) {
    return std::unexpected(Error::invalid_index(n, chunk.alignments.size()));
  }
  return chunk;
}

// Meant for a view with a single user, since the strings of the row are moved out of it.
std::expected<RawRowData, Error> AlignmentChunkView::take_raw_row(std::size_t index) {
  return raw_row_of(*this, index);
}

// Leaves the view unchanged, so the same row can be copied again and a view shared between rows
// stays intact.
std::expected<RawRowData, Error> AlignmentChunkView::copy_raw_row(std::size_t index) const {
  return raw_row_of(*this, index);
}

// Moves the chunk pointer into a local, so this row's hold on the chunk ends when the call
// returns, even if the SharedChunkRow object lives on. That lets the chunk be freed with its last
// row. A second call finds no chunk and reports an invalid index against a size of 0.
std::expected<RawRowData, Error> SharedChunkRow::copy_out() && {
  const std::shared_ptr<const AlignmentChunkView> held = std::move(chunk);
  if (!held) return std::unexpected(Error::invalid_index(index, 0));
  return held->copy_raw_row(index);
}

// Reuses the view's checks, then moves the columns that the view already owns. Only the lists,
// which still sit in the arrays, need copying.
std::expected<AlignmentChunk, Error> AlignmentChunk::from_chunk(std::vector<ArrayDataPtr> columns,
                                                                const ColumnIndex& index) {
  auto view = AlignmentChunkView::from_chunk(std::move(columns), index);
  if (!view) return std::unexpected(view.error());
  AlignmentChunk chunk;
  chunk.read_ids = std::move(view->read_ids);
  chunk.alignments = copy_rows(view->alignments);
  chunk.sequences = std::move(view->sequences);
  chunk.ref_names = std::move(view->ref_names);
  chunk.ref_starts = std::move(view->ref_starts);
  if (view->signals) chunk.signals = copy_rows(*view->signals);
  chunk.is_reverse = std::move(view->is_reverse);
  return chunk;
}

// Copies the row out, lists included, so the chunk can serve the same index again.
std::expected<RawRowData, Error> AlignmentChunk::get_raw_row(std::size_t index) const {
  if (index >= size()) return std::unexpected(Error::invalid_index(index, size()));
  RawRowData raw;
  raw.read_id = read_ids[index];
  raw.alignment = alignments[index];
  if (sequences) raw.sequence = (*sequences)[index];
  if (ref_names) raw.ref_name = (*ref_names)[index];
  if (ref_starts) raw.ref_start = (*ref_starts)[index];
  if (signals) raw.signal = (*signals)[index];
  if (is_reverse) raw.is_reverse = (*is_reverse)[index];
  return raw;
}

// Moves the lists and strings out of their slots. The columns keep their length, so other indexes
// stay valid, but the same index must not be read again.
std::expected<RawRowData, Error> AlignmentChunk::take_raw_row(std::size_t index) {
  if (index >= size()) return std::unexpected(Error::invalid_index(index, size()));
  RawRowData raw;
  raw.read_id = read_ids[index];
  raw.alignment = std::move(alignments[index]);
  if (sequences) raw.sequence = std::move((*sequences)[index]);
  if (ref_names) raw.ref_name = std::move((*ref_names)[index]);
  if (ref_starts) raw.ref_start = (*ref_starts)[index];
  if (signals) raw.signal = std::move((*signals)[index]);
  if (is_reverse) raw.is_reverse = (*is_reverse)[index];
  return raw;
}

// Needs no chunk, only the raw row, so the row iterator calls it directly. A null `dataset` is an
// error only when the row carries no signal of its own.
std::expected<Row, Error> AlignmentChunk::build_row(RawRowData raw, pod5::Pod5Dataset* dataset, bool rna,
                                                    bool normalize_signal) {
  using Lookup = std::expected<pod5::Pod5Read, pod5::Pod5DatasetError>;
  // The result has two layers: an empty optional says that there is no dataset to ask, while an
  // error inside it says that the dataset was asked and failed. The builder reports the two
  // differently.
  auto fetch = [&](const pod5::Uuid& id) -> std::optional<Lookup> {
    if (dataset == nullptr) return std::nullopt;
    return dataset->get_read(id);
  };
  auto row = row_building::build_row(std::move(raw), fetch, rna, normalize_signal);
  if (!row) return std::unexpected(from_raw_row_error(row.error()));
  return std::move(*row);
}

// Copies before building, which keeps the chunk usable; a caller that visits each row once avoids
// the copies with take_raw_row and build_row.
std::expected<Row, Error> AlignmentChunk::get_row(std::size_t index, pod5::Pod5Dataset* dataset, bool rna,
                                                  bool normalize_signal) const {
  auto raw = get_raw_row(index);
  if (!raw) return std::unexpected(raw.error());
  return build_row(std::move(*raw), dataset, rna, normalize_signal);
}

}  // namespace reformat::core::alignment_loader
