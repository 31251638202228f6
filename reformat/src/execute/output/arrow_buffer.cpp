/*
 * Turns reformatted records into columnar batches, with one layout for each pairing of a strategy
 * (statistics or interpolation) with an output shape (melted, exploded or nested). variant_of
 * picks the layout, and the schema, the column count and the builders all follow from it, so the
 * field order in output_fields and the finishing order in buffer_to_rowgroupiter have to stay in
 * step. A buffer is made by create, filled record by record through push_data and emptied into a
 * batch by buffer_to_rowgroupiter. A record that push_data refuses leaves no rows behind, and
 * has_room_for tells a caller beforehand that the batch should be written out first.
 */
#include "reformat/execute/output/arrow_buffer.hpp"

#include <fmt/format.h>

#include "helper/errors.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace reformat {
namespace {

using execute::config::OutputShape;
using execute::config::ReformatStrategy;
using execute::config::Stats;
using core::reformater::ReformatedBaseStat;
using core::reformater::ReformatedInterp;
using StatMap = std::map<Stats, std::vector<double>>;
using Variant = ArrowBuffer::Variant;

constexpr const char* kExplodedUnequal =
    "It's checked before that all regions of interest have the same length when output shape is Exploded";

columnar::FieldPtr f64_item(std::string name) { return columnar::field(std::move(name), columnar::float64(), false); }
// Used both for the schema field and for the builder of signals_, so the two describe the same
// nested type.
columnar::FieldPtr signal_for_base_item() {
  return columnar::field("signal_for_base", columnar::list(f64_item("interpolated_measurement")), false);
}

// Gives the requested statistics in their configured order, or an empty list for interpolation.
// The reference points into the strategy or to a static, so a caller that outlives the strategy
// has to copy, as create does.
const std::vector<Stats>& stats_of(const ReformatStrategy& strategy) {
  static const std::vector<Stats> none;
  const auto* s = std::get_if<ReformatStrategy::Stats>(&strategy.value);
  return s != nullptr ? s->stats : none;
}
// A statistics strategy yields 0 here, which leaves target_size_ unused in its layouts.
std::uint64_t target_of(const ReformatStrategy& strategy) {
  const auto* i = std::get_if<ReformatStrategy::Interpolate>(&strategy.value);
  return i != nullptr ? i->target_size : 0;
}

// Exploded output has one set of columns per base position, so it exists only when all regions
// share one length. Callers are expected to have ruled out the other case before they get here.
Variant variant_of(const ReformatStrategy& strategy, OutputShape shape, bool all_equal) {
  if (shape == OutputShape::Exploded && !all_equal) helper::errors::unreachable(kExplodedUnequal);
  // Whatever is not Stats is taken as interpolation.
  const bool stats = std::holds_alternative<ReformatStrategy::Stats>(strategy.value);
  switch (shape) {
    case OutputShape::Melted:
      return stats ? Variant::StatsMelted : Variant::InterpMelted;
    case OutputShape::Exploded:
      return stats ? Variant::StatsExploded : Variant::InterpExploded;
    case OutputShape::Nested:
      return stats ? Variant::StatsNested : Variant::InterpNested;
  }
  helper::errors::unreachable("unknown output shape");
}

bool is_stats_variant(Variant v) {
  return v == Variant::StatsMelted || v == Variant::StatsExploded || v == Variant::StatsNested;
}

// The schema's fields, in file order.
std::vector<columnar::FieldPtr> output_fields(const ReformatStrategy& strategy, OutputShape shape, bool all_equal,
                                              std::uint64_t length) {
  using columnar::field;
  const Variant variant = variant_of(strategy, shape, all_equal);
  const std::vector<Stats>& stats = stats_of(strategy);
  const std::uint64_t target = target_of(strategy);
  std::vector<columnar::FieldPtr> f;
  // One allocation for all fields: a count that cannot be held fails here at once instead of
  // growing towards the memory's end.
  if (const auto count = output_column_count(strategy, shape, all_equal, length)) {
    f.reserve(static_cast<std::size_t>(*count));
  }
  f.push_back(field("read_id", columnar::utf8(), false));
  f.push_back(field("start_index_on_read", columnar::uint64(), false));
  f.push_back(field("region_of_interest", columnar::utf8(), false));
  // Both exploded layouts begin with these columns: a length of 3 gives base_0, base_1 and base_2.
  auto base_columns = [&] {
    for (std::uint64_t i = 0; i < length; ++i) f.push_back(field(fmt::format("base_{}", i), columnar::utf8(), false));
  };
  switch (variant) {
    case Variant::StatsMelted:
      f.push_back(field("base_index", columnar::uint64(), false));
      f.push_back(field("base", columnar::utf8(), false));
      for (const Stats s : stats) f.push_back(field(std::string(stat_column_name(s)), columnar::float64(), false));
      break;
    case Variant::StatsExploded:
      base_columns();
      // All positions of one statistic come before the next one. Mean and StDev over 2 bases give
      // mean_0, mean_1, std_0, std_1, the order in which buffer_to_rowgroupiter finishes
      // stat_positions_.
      for (const Stats s : stats) {
        for (std::uint64_t i = 0; i < length; ++i) {
          f.push_back(field(fmt::format("{}_{}", stat_column_name(s), i), columnar::float64(), false));
        }
      }
      break;
    case Variant::StatsNested:
      f.push_back(field("bases", columnar::utf8(), false));
      for (const Stats s : stats) {
        f.push_back(field(std::string(stat_column_name(s)), columnar::list(f64_item("item")), false));
      }
      break;
    case Variant::InterpMelted:
      f.push_back(field("base_index", columnar::uint64(), false));
      f.push_back(field("base", columnar::utf8(), false));
      for (std::uint64_t j = 0; j < target; ++j) {
        f.push_back(field(fmt::format("signal_{}", j), columnar::float64(), false));
      }
      f.push_back(field("dwell", columnar::float64(), false));
      break;
    case Variant::InterpExploded:
      base_columns();
      // The base is the outer loop: 2 bases of 2 points give signal_base0_0, signal_base0_1,
      // signal_base1_0, signal_base1_1. Field i * target + j of this block is therefore column i *
      // target_size_ + j of signal_columns_.
      for (std::uint64_t i = 0; i < length; ++i) {
        for (std::uint64_t j = 0; j < target; ++j) {
          f.push_back(field(fmt::format("signal_base{}_{}", i, j), columnar::float64(), false));
        }
      }
      // Dwells form a block of their own after all signals, although push_data fills them in the
      // same loop as the signals.
      for (std::uint64_t i = 0; i < length; ++i) {
        f.push_back(field(fmt::format("dwell_{}", i), columnar::float64(), false));
      }
      break;
    case Variant::InterpNested:
      f.push_back(field("bases", columnar::utf8(), false));
      f.push_back(field("signals", columnar::list(signal_for_base_item()), false));
      f.push_back(field("dwells", columnar::list(f64_item("dwell")), false));
      break;
  }
  return f;
}

// Builders that the current layout leaves unused stay at length 0, so the length test lets
// truncate_all pass over them.
template <class Builder>
void truncate_to(Builder& builder, std::int64_t rows) {
  if (builder.length() > rows) builder.truncate(rows);
}

}  // namespace

// These strings become column names in the output. The exploded layout appends the position to
// them, as in mean_0.
std::string_view stat_column_name(Stats stat) {
  switch (stat) {
    case Stats::Mean:
      return "mean";
    case Stats::Median:
      return "median";
    case Stats::StDev:
      return "std";
    case Stats::Dwell:
      return "dwell";
    case Stats::SignalToNoise:
      return "signal_to_noise";
  }
  helper::errors::unreachable("unknown statistic");
}

// Works out by arithmetic how many fields output_fields will produce, without building them. The
// constants must change together with the fields there. A count that does not fit 64 bits gives
// nullopt.
std::optional<std::uint64_t> output_column_count(const ReformatStrategy& strategy, OutputShape shape, bool all_equal,
                                                 std::uint64_t length) {
  using Count = std::optional<std::uint64_t>;
  // The builtin returns true when the sum wraps. An empty operand makes the result empty too, so
  // one overflow carries through the whole nested expression.
  const auto add = [](Count a, Count b) -> Count {
    std::uint64_t total = 0;
    if (!a || !b || __builtin_add_overflow(*a, *b, &total)) return std::nullopt;
    return total;
  };
  // For example, 2^40 bases times 2^30 points would need 2^70 columns, so the product is nullopt.
  const auto mul = [](Count a, Count b) -> Count {
    std::uint64_t product = 0;
    if (!a || !b || __builtin_mul_overflow(*a, *b, &product)) return std::nullopt;
    return product;
  };
  const Count stats = stats_of(strategy).size();
  const Count target = target_of(strategy);
  const Count bases = length;
  switch (variant_of(strategy, shape, all_equal)) {
    case Variant::StatsMelted:
      // The 5 are the three common columns plus base_index and base.
      return add(5, stats);
    case Variant::StatsExploded:
      // Three common columns, one per base, and one per statistic and base: 2 statistics over 5
      // bases give 3 + 5 + 10 = 18.
      return add(add(3, bases), mul(stats, bases));
    case Variant::StatsNested:
      return add(4, stats);
    case Variant::InterpMelted:
      // The 6 are the three common columns plus base_index, base and dwell.
      return add(6, target);
    case Variant::InterpExploded:
      // Each base has a base column, a dwell column and its signal points: 5 bases of 10 points
      // give 3 + 10 + 50 = 63.
      return add(add(3, mul(2, bases)), mul(bases, target));
    case Variant::InterpNested:
      return 6;
  }
  return std::nullopt;
}

// Reads the names off the real fields, so they cannot drift from the schema.
std::vector<std::string> output_column_names(const ReformatStrategy& strategy, OutputShape shape, bool all_equal,
                                             std::uint64_t length) {
  std::vector<std::string> names;
  for (const auto& f : output_fields(strategy, shape, all_equal, length)) names.push_back(f->name);
  return names;
}

// The arguments have to match those given to ArrowBuffer::create, or the finished columns will not
// line up with this schema.
columnar::SchemaPtr output_schema(const ReformatStrategy& strategy, OutputShape shape, bool all_equal,
                                  std::uint64_t length) {
  return columnar::schema(output_fields(strategy, shape, all_equal, length));
}

// Sets up just the builders that the chosen layout fills. The capacity is a hint for memory and
// does not limit how many rows push_data accepts.
ArrowBuffer ArrowBuffer::create(const ReformatStrategy& strategy, OutputShape shape, std::uint64_t capacity,
                                bool all_equal, std::uint64_t length) {
  ArrowBuffer b;
  b.variant_ = variant_of(strategy, shape, all_equal);
  b.stats_ = stats_of(strategy);
  b.target_size_ = target_of(strategy);
  b.length_ = length;
  // Caps the reservation at 2^20 = 1,048,576 rows, so a huge batch size does not claim memory up
  // front. A capacity of 5,000,000 reserves for 1,048,576 rows.
  const auto cap = static_cast<std::int64_t>(std::min<std::uint64_t>(capacity, 1U << 20));
  b.read_id_.reserve(cap, cap * 36);
  b.start_index_.reserve(cap);
  b.region_.reserve(cap);
  switch (b.variant_) {
    case Variant::StatsMelted:
      // The keys made here are the ones push_data checks a record's statistics against, so even a
      // builder without rows has to exist.
      for (const Stats s : b.stats_) b.stat_values_.try_emplace(s).first->second.reserve(cap);
      break;
    case Variant::StatsExploded:
      b.base_columns_.resize(length);
      for (const Stats s : b.stats_) {
        auto& positions = b.stat_positions_[s];
        // One builder per base position. push_data indexes these up to length_ without growing
        // them.
        positions.resize(length);
        for (auto& p : positions) p.reserve(cap);
      }
      for (auto& c : b.base_columns_) c.reserve(cap, cap);
      break;
    case Variant::StatsNested:
      for (const Stats s : b.stats_) b.stat_lists_.try_emplace(s, f64_item("item")).first->second.reserve(cap);
      break;
    case Variant::InterpMelted:
      // The number of columns has to be right from the start, because push_data indexes them
      // directly.
      b.signal_columns_.resize(b.target_size_);
      break;
    case Variant::InterpExploded:
      b.base_columns_.resize(length);
      // A flat table, base by base: with 10 points per base, point 3 of base 2 is column 2 * 10 +
      // 3 = 23.
      b.signal_columns_.resize(length * b.target_size_);
      b.dwell_columns_.resize(length);
      for (auto& c : b.signal_columns_) c.reserve(cap);
      break;
    case Variant::InterpNested:
      // The builder is replaced by one that carries the same item field as the schema.
      b.signals_ = columnar::ListOfListBuilder<double>(signal_for_base_item());
      b.dwells_ = columnar::ListBuilder<double>(f64_item("dwell"));
      b.signals_.reserve(cap);
      b.dwells_.reserve(cap);
      break;
  }
  return b;
}

// Cuts every builder back to the given row count. push_data relies on this to undo a half-added
// record, so a builder added to the class has to be listed here as well.
void ArrowBuffer::truncate_all(std::int64_t rows) {
  truncate_to(read_id_, rows);
  truncate_to(start_index_, rows);
  truncate_to(region_, rows);
  truncate_to(base_index_, rows);
  truncate_to(base_, rows);
  for (auto& c : base_columns_) truncate_to(c, rows);
  for (auto& [_, c] : stat_values_) truncate_to(c, rows);
  for (auto& [_, c] : stat_lists_) truncate_to(c, rows);
  for (auto& [_, cs] : stat_positions_) {
    for (auto& c : cs) truncate_to(c, rows);
  }
  for (auto& c : signal_columns_) truncate_to(c, rows);
  for (auto& c : dwell_columns_) truncate_to(c, rows);
  truncate_to(dwell_, rows);
  truncate_to(bases_, rows);
  truncate_to(signals_, rows);
  truncate_to(dwells_, rows);
}

// Asks the text and list builders whether they can take this record, without changing anything.
// The record's kind is not compared with the layout here; push_data does that.
bool ArrowBuffer::has_room_for(const OutputData& record) const {
  std::size_t n = 0;
  if (const auto* interp = std::get_if<ReformatedInterp>(&record.data)) {
    n = interp->bases.size();
  } else {
    n = std::get<ReformatedBaseStat>(record.data).bases.size();
  }
  constexpr std::size_t kIdBytes = 36;
  const bool melted = variant_ == Variant::StatsMelted || variant_ == Variant::InterpMelted;
  // Melted output repeats the id and region text on every base's row, while the other shapes write
  // one row per record. A melted record of 1,000 bases with an 8-byte region needs 36,000 id bytes
  // and 8,000 region bytes.
  const std::size_t rows = melted ? n : 1;
  if (!read_id_.has_room_for(kIdBytes * rows) || !region_.has_room_for(record.region_of_interest.size() * rows)) {
    return false;
  }
  // Each melted row holds a single base character, so n bases need n bytes.
  if (melted) return base_.has_room_for(n);
  if (variant_ == Variant::StatsNested || variant_ == Variant::InterpNested) {
    // Nested output puts the whole sequence into one cell, and each list gains n values in one
    // row.
    if (!bases_.has_room_for(n)) return false;
    // Empty for interpolation, so the loop then does nothing.
    for (const auto& [_, list] : stat_lists_) {
      if (!list.has_room_for(n)) return false;
    }
    if (variant_ == Variant::InterpNested && !dwells_.has_room_for(n)) return false;
  }
  // Exploded base columns gain one byte per row against 36 in read_id_, so the id check above is
  // the tighter one.
  return true;
}

// Works in two stages: it first checks the record against itself and against the layout, then
// appends. Errors from the first stage touch no builder, and append errors in the second are
// rolled back through fail.
std::expected<void, ArrowBufferError> ArrowBuffer::push_data(OutputData record) {
  const std::string read_id = pod5::uuid::format(record.read_id);

  // The record's own parts, then its kind against the buffer's.
  std::string bases;
  StatMap stat_values;
  const ReformatedInterp* interp = std::get_if<ReformatedInterp>(&record.data);
  if (interp != nullptr) {
    const std::uint64_t n = interp->bases.size();
    // Dwells and signals are indexed by base further down, so both need exactly one entry per
    // base.
    if (interp->dwells.size() != n) {
      return std::unexpected(ArrowBufferError::reformated_row_interpolation("dwells", n, interp->dwells.size()));
    }
    if (interp->signals.size() != n) {
      return std::unexpected(ArrowBufferError::reformated_row_interpolation("signal", n, interp->signals.size()));
    }
    if (is_stats_variant(variant_)) return std::unexpected(ArrowBufferError::stats_buffer_with_interpolation());
  } else {
    // Moves the bases and values out of record.data. The read's start index and region stay in the
    // record and are still used below.
    auto inner = std::move(std::get<ReformatedBaseStat>(record.data)).into_inner();
    if (!inner) return std::unexpected(ArrowBufferError::reformated_row_stat(inner.error().message()));
    bases = std::move(inner->first);
    stat_values = std::move(inner->second);
    if (!is_stats_variant(variant_)) return std::unexpected(ArrowBufferError::interpolation_buffer_with_stats());
    // The same number of statistics, together with every key being known, means the record carries
    // the configured set, provided no statistic is listed twice in stats_.
    if (stat_values.size() != stats_.size()) return std::unexpected(ArrowBufferError::stats_mismatch());
    for (const auto& [stat, _] : stat_values) {
      const bool known = variant_ == Variant::StatsMelted     ? stat_values_.contains(stat)
                         : variant_ == Variant::StatsExploded ? stat_positions_.contains(stat)
                                                              : stat_lists_.contains(stat);
      if (!known) return std::unexpected(ArrowBufferError::key_not_found(stat));
    }
  }
  // Lets the appends below treat both kinds alike. The reference stays valid because the record
  // and the local bases live until the function returns.
  const std::string& record_bases = interp != nullptr ? interp->bases : bases;
  const std::uint64_t n = record_bases.size();

  // Shapes with a fixed number of columns per base or point: a record that does not fill
  // them exactly would leave columns of unequal length and spoil the whole batch, so it is
  // refused before anything is appended.
  if (variant_ == Variant::StatsExploded || variant_ == Variant::InterpExploded) {
    // Names the first position that has no column: with 5 base columns, a record of 7 bases is
    // reported at index 5.
    if (n > length_) return std::unexpected(ArrowBufferError::index_out_of_bounds(length_, length_));
    if (n < length_) {
      return std::unexpected(ArrowBufferError::arrow(fmt::format(
          "a record of {} bases cannot fill the {} base columns of the exploded shape", n, length_)));
    }
  }
  if (interp != nullptr && (variant_ == Variant::InterpMelted || variant_ == Variant::InterpExploded)) {
    // Checked for every base before the first append, so the loops below can index points up to
    // target_size_.
    for (const auto& points : interp->signals) {
      if (points.size() > target_size_) {
        return std::unexpected(ArrowBufferError::index_out_of_bounds(target_size_, target_size_));
      }
      if (points.size() < target_size_) {
        return std::unexpected(ArrowBufferError::arrow(fmt::format(
            "a base of {} resampled points cannot fill the {} signal columns", points.size(), target_size_)));
      }
    }
  }

  // Has to be taken before the first append, since fail cuts every builder back to this count.
  const std::int64_t rows_before = rows();
  auto fail = [&](const columnar::ColumnarError& e) {
    truncate_all(rows_before);
    return std::unexpected(ArrowBufferError::arrow(e.message()));
  };
  // Adds the three columns that every layout starts with, once per output row. If the region fails
  // after the id went in, fail removes the id again.
  auto common = [&]() -> std::expected<void, columnar::ColumnarError> {
    if (auto r = read_id_.append(std::string_view(read_id)); !r) return r;
    start_index_.append(record.start_index_on_read);
    return region_.append(std::string_view(record.region_of_interest));
  };

  switch (variant_) {
    case Variant::StatsMelted:
      // One row per base, numbered from 0 within the record. A record without bases adds no rows
      // and still succeeds. A failure at a later base also removes the rows of the earlier ones.
      for (std::uint64_t k = 0; k < n; ++k) {
        if (auto r = common(); !r) return fail(r.error());
        base_index_.append(k);
        if (auto r = base_.append(std::string_view(&record_bases[k], 1)); !r) return fail(r.error());
        for (auto& [stat, values] : stat_values) stat_values_.at(stat).append(values[k]);
      }
      break;
    case Variant::StatsExploded:
      if (auto r = common(); !r) return fail(r.error());
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto r = base_columns_[i].append(std::string_view(&record_bases[i], 1)); !r) return fail(r.error());
      }
      // The map's own order does not matter here, because each statistic is looked up by key. The
      // column order is settled by stats_ when the batch is built.
      for (auto& [stat, values] : stat_values) {
        auto& positions = stat_positions_.at(stat);
        for (std::uint64_t i = 0; i < n; ++i) positions[i].append(values[i]);
      }
      break;
    case Variant::StatsNested:
      if (auto r = common(); !r) return fail(r.error());
      if (auto r = bases_.append(std::string_view(record_bases)); !r) return fail(r.error());
      for (auto& [stat, values] : stat_values) {
        if (auto r = stat_lists_.at(stat).append(std::span<const double>(values)); !r) return fail(r.error());
      }
      break;
    case Variant::InterpMelted:
      for (std::uint64_t k = 0; k < n; ++k) {
        if (auto r = common(); !r) return fail(r.error());
        base_index_.append(k);
        if (auto r = base_.append(std::string_view(&record_bases[k], 1)); !r) return fail(r.error());
        const auto& points = interp->signals[k];
        // Each resampled point goes to its own column, so all signal columns gain one value per
        // base and stay as long as base_.
        for (std::uint64_t j = 0; j < target_size_; ++j) signal_columns_[j].append(points[j]);
        dwell_.append(interp->dwells[k]);
      }
      break;
    case Variant::InterpExploded:
      if (auto r = common(); !r) return fail(r.error());
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto r = base_columns_[i].append(std::string_view(&record_bases[i], 1)); !r) return fail(r.error());
        const auto& points = interp->signals[i];
        // Uses the base-by-base layout that create sized and output_fields named, so base i, point
        // j lands under signal_base{i}_{j}.
        for (std::uint64_t j = 0; j < target_size_; ++j) signal_columns_[i * target_size_ + j].append(points[j]);
        dwell_columns_[i].append(interp->dwells[i]);
      }
      break;
    case Variant::InterpNested:
      // Nested layouts add exactly one row per record, whatever the number of bases.
      if (auto r = common(); !r) return fail(r.error());
      if (auto r = bases_.append(std::string_view(record_bases)); !r) return fail(r.error());
      if (auto r = signals_.append(interp->signals); !r) return fail(r.error());
      if (auto r = dwells_.append(std::span<const double>(interp->dwells)); !r) return fail(r.error());
      break;
  }
  return {};
}

// Finishes the builders in the field order of output_fields and joins them into one batch. The
// checks come after the finishing, so on an error the rows are not available for a second attempt.
std::expected<columnar::RecordBatch, ArrowBufferError> ArrowBuffer::buffer_to_rowgroupiter(
    const columnar::SchemaPtr& schema, std::size_t encodings_count) {
  std::vector<columnar::ArrayDataPtr> columns;
  std::optional<ArrowBufferError> failure;
  columns.push_back(read_id_.finish());
  columns.push_back(start_index_.finish());
  columns.push_back(region_.finish());
  // Walks stats_ rather than the map, since the schema lists statistics in configured order: with
  // StDev configured before Mean, the std column comes first.
  auto stat_columns = [&](auto& builders, auto&& take) {
    for (const Stats s : stats_) {
      auto it = builders.find(s);
      if (it == builders.end()) {
        // Only the first missing statistic is reported, and the loop goes on to the remaining
        // builders.
        if (!failure) failure = ArrowBufferError::stat_not_in_buffer(s);
        continue;
      }
      take(it->second);
    }
  };
  switch (variant_) {
    case Variant::StatsMelted:
      columns.push_back(base_index_.finish());
      columns.push_back(base_.finish());
      stat_columns(stat_values_, [&](columnar::Float64Builder& b) { columns.push_back(b.finish()); });
      break;
    case Variant::StatsExploded:
      for (auto& c : base_columns_) columns.push_back(c.finish());
      stat_columns(stat_positions_, [&](std::vector<columnar::Float64Builder>& bs) {
        for (auto& b : bs) columns.push_back(b.finish());
      });
      break;
    case Variant::StatsNested:
      columns.push_back(bases_.finish());
      stat_columns(stat_lists_, [&](columnar::ListBuilder<double>& b) { columns.push_back(b.finish()); });
      break;
    case Variant::InterpMelted:
      columns.push_back(base_index_.finish());
      columns.push_back(base_.finish());
      for (auto& c : signal_columns_) columns.push_back(c.finish());
      columns.push_back(dwell_.finish());
      break;
    case Variant::InterpExploded:
      for (auto& c : base_columns_) columns.push_back(c.finish());
      // The flat order of signal_columns_ is already the schema's order, so no regrouping is
      // needed.
      for (auto& c : signal_columns_) columns.push_back(c.finish());
      for (auto& c : dwell_columns_) columns.push_back(c.finish());
      break;
    case Variant::InterpNested:
      columns.push_back(bases_.finish());
      columns.push_back(signals_.finish());
      columns.push_back(dwells_.finish());
      break;
  }
  // Tested before the batch is made, because a missing statistic has left the column list too
  // short for the schema.
  if (failure) return std::unexpected(*failure);
  // The caller passes the number of column encodings it prepared, which has to be one per schema
  // field.
  if (encodings_count != schema->num_fields()) {
    return std::unexpected(ArrowBufferError::arrow(fmt::format(
        "{} encodings given for {} columns", encodings_count, schema->num_fields())));
  }
  auto batch = columnar::RecordBatch::make(schema, std::move(columns));
  if (!batch) return std::unexpected(ArrowBufferError::arrow(batch.error().message()));
  return std::move(*batch);
}

}  // namespace reformat
