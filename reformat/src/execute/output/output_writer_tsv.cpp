/*
 * Turns reformatted records into tab-separated text: one header line, then data lines whose fields
 * must line up with it. The header is built from the settings and waits in a memory buffer.
 * write_record checks a whole record before appending it to that buffer, so a refused record
 * leaves no partial line behind. A buffer that has reached its limit is written out before the
 * next record that adds text. The remaining text goes out in finalize, through a different call of
 * the output file than the earlier writes.
 */
#include "reformat/execute/output/output_writer_tsv.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "helper/errors.hpp"
#include "helper/write_all.hpp"
#include "pod5_reader_api/uuid.hpp"
#include "reformat/execute/output/arrow_buffer.hpp"

namespace reformat::execute::output::output_tsv {
namespace {

using config::OutputShape;
using config::ReformatStrategy;
using config::Stats;
using core::reformater::ReformatedBaseStat;
using core::reformater::ReformatedInterp;

// Text of the fatal internal error in create; setup_filter turns unequal lengths away with an
// ordinary error before it hands out a filter for the exploded shape.
constexpr const char* kExplodedUnequal =
    "It's checked before that all regions of interest have the same length when output shape is Exploded";

// Finite numbers get eight decimals, so 0.5 becomes 0.50000000 and 1e-9 prints as 0.00000000. NaN
// is spelled out here because fmt would print it in lower case; its sign is dropped.
void put_f64(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{:.8f}", value);
  }
}

void put_u64(std::string& out, std::uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

}  // namespace

// Returns no line for the nested shape. The column order has to match the order in which
// write_record appends its fields, because a data line carries nothing that names its columns.
std::optional<std::string> OutputWriterTsv::header_line(const ReformatStrategy& strategy, OutputShape shape,
                                                        std::uint64_t length) {
  if (shape == OutputShape::Nested) return std::nullopt;
  std::string h;
  // One allocation for the whole line (about 16 bytes a column): a header that cannot be held
  // fails here at once instead of growing towards the memory's end.
  std::uint64_t bytes = 0;
  // Ten columns reserve 160 bytes. Without a count, or when the product overflows, the reservation
  // is skipped and the string grows as it is filled.
  if (const auto count = output_column_count(strategy, shape, true, length);
      count && !__builtin_mul_overflow(*count, std::uint64_t{16}, &bytes)) {
    h.reserve(static_cast<std::size_t>(bytes));
  }
  h += "read_id\tstart_index_on_read\tregion_of_interest";
  // The inserter appends to the end of h itself, so it can be mixed with the += calls below.
  auto out = std::back_inserter(h);
  if (const auto* s = std::get_if<ReformatStrategy::Stats>(&strategy.value)) {
    if (shape == OutputShape::Melted) {
      h += "\tbase_index\tbase";
      for (const Stats stat : s->stats) fmt::format_to(out, "\t{}", stat_column_name(stat));
    } else {
      // Bases come first, then one full run of positions per statistic. Length 2 with two
      // statistics gives 3 + 2 + 4 = 9 columns.
      for (std::uint64_t i = 0; i < length; ++i) fmt::format_to(out, "\tbase_{}", i);
      for (const Stats stat : s->stats) {
        for (std::uint64_t i = 0; i < length; ++i) fmt::format_to(out, "\t{}_{}", stat_column_name(stat), i);
      }
    }
  } else {
    const std::uint64_t target = std::get<ReformatStrategy::Interpolate>(strategy.value).target_size;
    if (shape == OutputShape::Melted) {
      h += "\tbase_index\tbase";
      // The points precede the dwell, as in write_record: a target size of 3 gives 3 + 2 + 3 + 1 =
      // 9 columns.
      for (std::uint64_t j = 0; j < target; ++j) fmt::format_to(out, "\tsignal_{}", j);
      h += "\tdwell";
    } else {
      // The signal names run through all points of one base before the next base. Length 2 and
      // target size 3 give 3 + 2 + 6 + 2 = 13 columns, with signal_base0_2 followed by
      // signal_base1_0.
      for (std::uint64_t i = 0; i < length; ++i) fmt::format_to(out, "\tbase_{}", i);
      for (std::uint64_t i = 0; i < length; ++i) {
        for (std::uint64_t j = 0; j < target; ++j) fmt::format_to(out, "\tsignal_base{}_{}", i, j);
      }
      for (std::uint64_t i = 0; i < length; ++i) fmt::format_to(out, "\tdwell_{}", i);
    }
  }
  h += '\n';
  return h;
}

std::expected<OutputWriterTsv, OutputError> OutputWriterTsv::create(const WriterSettings& settings) {
  auto output = create_output_file(settings.output_path, settings.force_overwrite);
  if (!output) return std::unexpected(output.error());
  if (settings.output_shape == OutputShape::Exploded && !settings.all_equal_lengths) {
    helper::errors::unreachable(kExplodedUnequal);
  }
  // The nested shape has no text form: refused before any file is created.
  auto header = header_line(settings.strategy, settings.output_shape, settings.equal_length);
  if (!header) return std::unexpected(OutputError::tsv_output());
  OutputWriterTsv writer(std::move(*output), settings);
  // The header waits in the buffer like record text, so a run without records still gets its
  // header line when finalize writes the buffer.
  writer.buffer_ = std::move(*header);
  return writer;
}

OutputWriterTsv::OutputWriterTsv(helper::atomic_output::AtomicOutputFile output, WriterSettings settings)
    : ReformatWriter(std::move(output)), settings_(std::move(settings)) {
  buffer_.reserve(kBufferSize);
}

// The buffer has to move along because it already holds the header. The count in unwritten_ is not
// carried over, which fits the moves in create and make, made before the first record.
OutputWriterTsv::OutputWriterTsv(OutputWriterTsv&& other) noexcept
    : ReformatWriter(std::move(other)), settings_(std::move(other.settings_)), buffer_(std::move(other.buffer_)) {}

// Leftover text is written only for a committed output whose descriptor is still open. The result
// is dropped because a destructor cannot return it.
OutputWriterTsv::~OutputWriterTsv() {
  if (output_.committed() && output_.fd() >= 0) (void)write_out();
}

std::expected<void, OutputError> OutputWriterTsv::write_out() {
  std::size_t done = 0;
  const int err = helper::io::write_all(output_.fd(), buffer_.data(), buffer_.size(), done);
  return written_out(done, err);
}

std::expected<void, OutputError> OutputWriterTsv::write_out_last() {
  std::size_t done = 0;
  // Takes the output file's own write_last in place of the plain write, but shares the bookkeeping
  // in written_out.
  const int err = output_.write_last(output_.fd(), buffer_.data(), buffer_.size(), &done);
  return written_out(done, err);
}

// Common end of both write paths. If 60 of 100 bytes reached the file before the error, the first
// 60 are erased and a later call continues with the other 40. After a failure unwritten_ keeps its
// count; only a complete write sets it to zero.
std::expected<void, OutputError> OutputWriterTsv::written_out(std::size_t done, int err) {
  if (err != 0) {
    buffer_.erase(0, done);  // what reached the file is not written twice
    return std::unexpected(OutputError::tsv_output(helper::errors::write_failure_text(output_.path(), err)));
  }
  buffer_.clear();
  unwritten_ = 0;
  return {};
}

std::expected<void, OutputError> OutputWriterTsv::write_record(OutputData record) {
  const bool stats_writer = std::holds_alternative<ReformatStrategy::Stats>(settings_.strategy.value);
  const bool exploded = settings_.output_shape == OutputShape::Exploded;
  const std::uint64_t length = settings_.equal_length;

  // Every check before anything of the record reaches the buffer.
  const ReformatedInterp* interp = std::get_if<ReformatedInterp>(&record.data);
  // Refuses a record of the other strategy: the two sides are equal both for interpolated data in
  // a statistics writer and for statistics in an interpolating one.
  if ((interp != nullptr) == stats_writer) return std::unexpected(OutputError::tsv_output());
  std::string bases;
  std::map<Stats, std::vector<double>> values;
  std::vector<const std::vector<double>*> columns;  // the writer's statistics, in its order
  if (interp != nullptr) {
    const std::size_t n = interp->bases.size();
    if (interp->dwells.size() != n || interp->signals.size() != n) return std::unexpected(OutputError::tsv_output());
    // Every base must carry the target size's points, or the lines would not match the header.
    const std::uint64_t target = std::get<ReformatStrategy::Interpolate>(settings_.strategy.value).target_size;
    for (const auto& points : interp->signals) {
      if (points.size() != target) return std::unexpected(OutputError::tsv_output());
    }
  } else {
    // The content is moved into locals that live until the end of the call, because columns keeps
    // pointers into the values map.
    auto inner = std::move(std::get<ReformatedBaseStat>(record.data)).into_inner();
    if (!inner) return std::unexpected(OutputError::tsv_output());
    bases = std::move(inner->first);
    values = std::move(inner->second);
    for (const Stats stat : std::get<ReformatStrategy::Stats>(settings_.strategy.value).stats) {
      auto it = values.find(stat);
      // A column longer than the bases is accepted and its surplus ignored; a shorter one would be
      // read past its end by the loops below.
      if (it == values.end() || it->second.size() < bases.size()) return std::unexpected(OutputError::tsv_output());
      columns.push_back(&it->second);
    }
  }
  if (settings_.output_shape == OutputShape::Nested) return std::unexpected(OutputError::tsv_output());
  const std::string& record_bases = interp != nullptr ? interp->bases : bases;
  const std::size_t n = record_bases.size();
  // In the exploded shape a record of another length than the header's would shift every
  // later field under the wrong column.
  if (exploded && n != length) return std::unexpected(OutputError::tsv_output());

  // A full buffer goes to the file first; when that fails the record is not taken. It goes
  // only before a record that adds text, so that the file's last byte is always written by
  // finalize (a record of no bases adds no line in the melted shape).
  if (buffer_.size() >= kBufferSize && (exploded || n > 0)) {
    // kBufferSize is a threshold and not a cap: the test runs before appending, so a buffer one
    // byte short of it still takes a whole record.
    if (auto ok = write_out(); !ok) return ok;
  }

  // The common fields of every line: read id, start index, region.
  std::string prefix = pod5::uuid::format(record.read_id);
  prefix += '\t';
  put_u64(prefix, record.start_index_on_read);
  prefix += '\t';
  prefix += record.region_of_interest;

  std::string& out = buffer_;
  if (!exploded) {
    // One line per base: the bases ACG give three lines with the same prefix and the indexes 0, 1
    // and 2.
    for (std::size_t k = 0; k < n; ++k) {
      out += prefix;
      out += '\t';
      put_u64(out, k);
      out += '\t';
      out += record_bases[k];
      if (interp != nullptr) {
        for (const double v : interp->signals[k]) {
          out += '\t';
          put_f64(out, v);
        }
        out += '\t';
        put_f64(out, interp->dwells[k]);
      } else {
        for (const auto* column : columns) {
          out += '\t';
          put_f64(out, (*column)[k]);
        }
      }
      out += '\n';
    }
  } else {
    // One line for the whole record. With two bases and three points each, the prefix is followed
    // by 2 bases, 3 points of base 0, 3 points of base 1 and 2 dwells, as in the header.
    out += prefix;
    for (std::size_t k = 0; k < n; ++k) {
      out += '\t';
      out += record_bases[k];
    }
    if (interp != nullptr) {
      for (const auto& points : interp->signals) {
        for (const double v : points) {
          out += '\t';
          put_f64(out, v);
        }
      }
      for (const double d : interp->dwells) {
        out += '\t';
        put_f64(out, d);
      }
    } else {
      // The statistic is the outer loop, so that all positions of one statistic stand together
      // under their header names.
      for (const auto* column : columns) {
        for (std::size_t k = 0; k < n; ++k) {
          out += '\t';
          put_f64(out, (*column)[k]);
        }
      }
    }
    out += '\n';
  }
  // Counts records and not lines; a melted record without bases counts too, although it adds no
  // text.
  ++unwritten_;
  return {};
}

std::expected<void, OutputError> OutputWriterTsv::flush() { return write_out(); }

std::expected<void, OutputError> OutputWriterTsv::finalize() { return write_out_last(); }

}  // namespace reformat::execute::output::output_tsv
