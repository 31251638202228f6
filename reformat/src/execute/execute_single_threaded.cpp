// Runs the whole reformat on the calling thread, with no queues. Setup comes first: logging, the
// POD5 dataset if one is configured, the filter, the row iterator and the writer. The loop then
// pulls one row at a time, asks the filter for its hits, reformats each hit into a record and
// hands it to the writer, with every outcome going into one set of counts that drives the spinner.
// After the loop the writer must be finalized and then committed, in that order. Setup, filter,
// finalize and commit errors end the run, while a row that cannot be read or reformatted is logged
// and skipped.
#define QLOG_MODULE "reformat::execute::execute_single_threaded"

#include <optional>

#include <fmt/format.h>

#include "execute/run_common.hpp"
#include "helper/interrupt.hpp"
#include "helper/logger.hpp"
#include "helper/spinner.hpp"
#include "helper/style.hpp"
#include "pod5_reader_api/dataset.hpp"
#include "reformat/core/alignment_loader/row_iterator.hpp"
#include "reformat/core/reformater.hpp"
#include "reformat/execute/execute.hpp"

namespace reformat::execute {

namespace {

using error::ReformatError;
using helper::spinner::Spinner;

// Counts outcomes rather than reads. A read with three hits adds three to success and fail
// together, a read without a hit adds one to filtered, and an unreadable chunk adds its number of
// rows to fail.
struct Counts {
  std::uint64_t success = 0;
  std::uint64_t filtered = 0;
  std::uint64_t fail = 0;
};

// The position is the number of outcomes counted, so that it agrees with the counts shown.
void update_progress(Spinner& spinner, const Counts& counts) {
  spinner.set_progress(counts.success + counts.filtered + counts.fail,
                       run_common::counts_message(counts.success, counts.filtered, counts.fail));
}

}  // namespace

// An empty success is also returned when an interrupt makes a write, finalize or commit fail, so
// success alone does not prove that the output was committed.
std::expected<void, ReformatError> run_reformat_single_threaded(config::ConfigReformat config) {
  using Kind = ReformatError::Kind;
  Spinner init(helper::spinner::braille_style(run_common::kInitTemplate));
  init.enable_steady_tick(std::chrono::milliseconds(100));

  if (auto logged = run_common::setup_logging(config, init); !logged) return std::unexpected(logged.error());

  // Stays empty when the signal source is not POD5; the row iterator is given the empty optional
  // in that case.
  std::optional<pod5::Pod5Dataset> dataset;
  if (const auto* pod5_source = std::get_if<config::SignalSource::Pod5>(&config.signal_source.value)) {
    init.set_message("Indexing the POD5 data...");
    QLOG_INFO("Loading pod5 dataset from paths: {}", run_common::debug_paths(pod5_source->paths));
    auto opened = pod5::Pod5Dataset::open(pod5_source->paths);
    if (!opened) {
      QLOG_ERROR("Failed to initialize Pod5Dataset: {}", opened.error().message());
      return std::unexpected(ReformatError::wrap(Kind::Pod5Dataset, opened.error()));
    }
    dataset = std::move(*opened);
  }

  // Has to precede the writer, whose setup reads the filter.
  auto filter = run_common::setup_filter(config, init);
  if (!filter) return std::unexpected(filter.error());

  init.set_message("Initializing the alignment file iterator...");
  QLOG_INFO("Initializing the alignment file iterator");
  // The dataset is moved into the iterator, so the local must not be used after this call.
  auto rows = core::alignment_loader::RowIterator::create(config.alignment_path, config.input_chunk_size,
                                                          config.columns_of_interest, std::move(dataset), config.rna,
                                                          config.normalize_signal);
  if (!rows) {
    QLOG_ERROR("Failed to initialize the alignment file iterator: {}", rows.error().message());
    return std::unexpected(ReformatError::wrap(Kind::RowIterator, rows.error()));
  }

  // Set up after the iterator, so an alignment file that cannot be opened returns before any
  // output is prepared.
  auto writer = run_common::setup_writer(config, *filter);
  if (!writer) return std::unexpected(writer.error());
  init.finish_with_message(helper::style::green("Finished initialization. Starting reformating..."));

  Spinner progress(helper::spinner::braille_style(run_common::kProgressTemplate));
  Counts counts;
  // Only a reference: `filter` has to stay alive and unchanged until the loop is done.
  const core::filter::Filter& region_filter = *filter->filter;

  // Two layers to test: an empty item means the input is at its end, while a present item may
  // still hold an error for a row or a chunk.
  while (auto item = rows->next()) {
    if (!*item) {
      QLOG_ERROR("Failed to get row: {}", item->error().message());
      // The rows of a chunk that could not be read are lost input: each counts as failed.
      if (const auto& lost = item->error().lost_rows(); lost && lost->count > 0) {
        QLOG_ERROR("{} rows of row group {} of the alignment file could not be read and count as failed",
                   lost->count, lost->row_group);
        // Added in one step, as the count is read from the file and may be large.
        counts.fail += lost->count;
        update_progress(progress, counts);
      }
      continue;
    }
    const core::Row& row = **item;
    const std::string read_id = pod5::uuid::format(row.read_id);
    QLOG_DEBUG("Processing read {}", read_id);

    auto hits = region_filter.hits(row);
    // Returns before finalize and commit.
    if (!hits) return std::unexpected(ReformatError::wrap(Kind::Filter, hits.error()));
    // The outer layer held an error, the inner one says whether anything matched; the list of hits
    // is therefore `**hits`.
    if (!*hits) {
      QLOG_DEBUG("Read {} does not match a region of interest", read_id);
      ++counts.filtered;
      update_progress(progress, counts);
      continue;
    }
    QLOG_DEBUG("Read {} matches region(s): {}", read_id, core::filter::debug_hits(**hits));
    // Each hit gives a record of its own, so a failure on one hit leaves the read's other hits to
    // be tried.
    for (const auto& hit : **hits) {
      auto record = core::reformater::reformat(row.read_id, row.sequence, row.alignment, row.signal, hit,
                                               config.strategy, config.normalize_dwell);
      if (!record) {
        QLOG_ERROR("Failed to reformat read {}: {}", read_id, record.error().message());
        ++counts.fail;
        update_progress(progress, counts);
        continue;
      }
      if (auto written = (*writer)->write_record(std::move(*record)); !written) {
        // A write that the end of the run made fail (the reader has gone: SIGPIPE) is no error of
        // the run.
        if (helper::interrupt::interrupted()) return {};
        QLOG_ERROR("Failed to add the processed data to the output writer: {}", written.error().message());
        ++counts.fail;
        update_progress(progress, counts);
        continue;
      }
      QLOG_DEBUG("Successfully reformated read {} where overlapping with {}", read_id, hit.matched_element_name);
      // Counted once the writer has accepted the record, which may still be in its buffer until
      // finalize.
      ++counts.success;
      update_progress(progress, counts);
    }
  }

  // Writes out what is still buffered; an error returns here, so commit is not reached with
  // records missing from the end.
  if (auto finalized = (*writer)->finalize(); !finalized) {
    if (helper::interrupt::interrupted()) return {};  // as for a write
    QLOG_ERROR("Failed to write the remaining buffer to file: {}", finalized.error().message());
    return std::unexpected(ReformatError::wrap(Kind::Output, finalized.error()));
  }
  if (auto committed = (*writer)->commit(); !committed) {
    // A signal that ends the run keeps the output from taking its name: no error of the run.
    if (helper::interrupt::interrupted()) return {};
    QLOG_ERROR("{}", committed.error().message());
    return std::unexpected(ReformatError::wrap(Kind::Output, committed.error()));
  }
  // Reached only after a successful commit, so the totals are not reported for an output that did
  // not get its name.
  QLOG_INFO("Finished processing. Successful for {} reads, filtered out {} reads, failed for {} reads",
            counts.success, counts.filtered, counts.fail);
  progress.finish_with_message(run_common::final_counts_message(counts.success, counts.filtered, counts.fail));
  return {};
}

}  // namespace reformat::execute
