// Aligns every read on the calling thread, one at a time and in the order the POD5 files yield
// them. Initialisation opens the inputs, the kmer table and the writer, and a failure there ends
// the run. In the main loop each POD5 read is paired with its BAM record by read id, refined, and
// passed to the writer; a failure there costs only the reads concerned and is counted. The output
// is complete only after `finalize` and then `commit` have succeeded.
#define QLOG_MODULE "alignment::execute::execute_single_threaded"

#include <fmt/format.h>

#include "alignment/core/loader/bam.hpp"
#include "alignment/core/refinement/kmer_table.hpp"
#include "alignment/execute/execute.hpp"
#include "execute/process_read.hpp"
#include "helper/interrupt.hpp"
#include "helper/logger.hpp"
#include "helper/spinner.hpp"
#include "helper/style.hpp"
#include "pod5_reader_api/dataset.hpp"

namespace alignment::execute {

namespace {

using helper::spinner::Spinner;
using helper::spinner::SpinnerStyle;
using helper::spinner::braille_style;

// Outcome of the reads so far. Each read given up or written belongs in exactly one of the two,
// because their sum is shown as the position: 3 successes and 1 failure show position 4 with "3 ✓
// | 1 ✗".
struct Counts {
  std::uint64_t success = 0;
  std::uint64_t fail = 0;
};

// The position is the number of reads counted, so that it agrees with the counts shown.
void show_counts(Spinner& spinner, const Counts& counts) {
  spinner.set_progress(counts.success + counts.fail, fmt::format("{} ✓ | {} ✗", counts.success, counts.fail));
}

void update_progress_success(Spinner& spinner, Counts& counts) {
  ++counts.success;
  show_counts(spinner, counts);
}

// `reads` failed reads at once (none for an error that gives up no read).
void update_progress_fail(Spinner& spinner, Counts& counts, std::uint64_t reads = 1) {
  if (reads == 0) return;
  // One error can stand for many reads: with 2 failures so far and 5 reads lost, the count goes to
  // 7 and the position moves by 5.
  counts.fail += reads;
  show_counts(spinner, counts);
}

}  // namespace

// Success is also returned when a signal interrupted the run, so an empty result does not prove
// that the output was committed. `execute` checks for the interrupt before it looks at the result.
std::expected<void, AlignmentError> run_alignment_single_threaded(ConfigAlign config) {
  using Kind = AlignmentError::Kind;
  Spinner init(braille_style("{spinner} [{elapsed_precise}] {msg}"));

  // Logging comes first so that the errors of the later steps reach the log. With the level `Off`
  // the logger is not set up at all.
  if (config.log_level != helper::logger::LevelFilter::Off) {
    init.set_message("Initializing logging...");
    if (auto logged = helper::logger::setup_logger(config.log_path, config.log_level, {}, false); !logged) {
      return std::unexpected(AlignmentError::wrap(Kind::Log, logged.error()));
    }
  }

  init.set_message("Loading the BAM file...");
  auto bam_file = core::loader::BamFileLazy::open(config.bam_path);
  if (!bam_file) {
    QLOG_ERROR("Failed to read Bam file: {}", bam_file.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::BamFile, bam_file.error()));
  }
  if (bam_file->eof_marker_missing()) {
    init.println("Warning: " + core::loader::missing_eof_marker_warning(config.bam_path));
  }

  init.set_message("Indexing the POD5 data...");
  auto dataset = pod5::Pod5Dataset::open(config.pod5_paths);
  if (!dataset) {
    QLOG_ERROR("Failed to read pod5 files: {}", dataset.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::Pod5Dataset, dataset.error()));
  }

  init.set_message("Initializing the kmer table...");
  auto kmer_table = core::refinement::KmerTable::create(config.kmer_table_path);
  if (!kmer_table) {
    QLOG_ERROR("Failed to load kmer table: {}", kmer_table.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::KmerTable, kmer_table.error()));
  }
  // This changes the table in place, so it has to happen before the first read is processed;
  // otherwise reads would be refined against different levels.
  if (config.refine_settings.normalize_levels) {
    if (auto fixed = kmer_table->fix_gauge(); !fixed) {
      QLOG_ERROR("Failed to normalize kmer table levels: {}", fixed.error().message());
      return std::unexpected(AlignmentError::wrap(Kind::KmerTable, fixed.error()));
    }
  }

  init.set_message("Initializing the output writer...");
  // The writer is made last, so an unreadable BAM, POD5 or kmer table fails the run before any
  // output is created.
  auto writer = make_output_writer(config);
  if (!writer) {
    // A signal that ends the run keeps the output from being created: no error of the run.
    if (helper::interrupt::interrupted()) return {};
    QLOG_ERROR("Failed to initialize the output writer: {}", writer.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::Output, writer.error()));
  }
  init.finish_with_message(helper::style::green("Finished initialization. Starting alignment..."));

  Spinner progress(braille_style("{spinner} [{elapsed_precise}] Processed {pos} reads | {msg}"));
  Counts counts;
  // Kept outside both loops so that one workspace serves all reads instead of being built anew for
  // each.
  core::refinement::refinement_core::RefinementWorkspace workspace;
  for (auto& file : dataset->files()) {
    auto reads = file.iter_reads();
    if (!reads) {
      // No read of this file can be reached, so all of them count as failed: a file with 4000
      // reads adds 4000, and the loop moves on to the next file.
      update_progress_fail(progress, counts, file.read_count());
      QLOG_ERROR("Failed to load pod5 read: {}", reads.error().message());
      continue;
    }
    // `item` is an optional around an expected. An empty optional ends the file; an error inside
    // it is counted and the iteration goes on.
    while (auto item = reads->next()) {
      if (!*item) {
        update_progress_fail(progress, counts, item->error().reads_lost());
        QLOG_ERROR("Failed to load pod5 read: {}", item->error().message());
        continue;
      }
      // Refers into `item`, so it is valid only until the end of this iteration.
      pod5::Pod5Read& read = **item;
      const std::string read_id = read.read_id_string();
      QLOG_INFO("Starting alignment for read {}", read_id);

      // The POD5 data drives the pairing: a read whose BAM record cannot be loaded is a failure,
      // while a BAM record without a POD5 read is never asked for.
      auto bam_read = bam_file->get(read_id);
      if (!bam_read) {
        QLOG_ERROR("Failed to load bam read {}: {}", read_id, bam_read.error().message());
        update_progress_fail(progress, counts);
        continue;
      }
      auto record = process_read(read, *bam_read, read_id, config.rna, *kmer_table, config.refine_settings,
                                 config.output_config, workspace);
      if (!record) {
        QLOG_ERROR("{}", record.error());
        update_progress_fail(progress, counts);
        continue;
      }
      // The record is moved into the writer, so the messages below rely on `read_id` alone.
      if (auto written = (*writer)->write_record(std::move(*record)); !written) {
        // A write that the end of the run made fail (the reader has gone: SIGPIPE) is no error of
        // the run.
        if (helper::interrupt::interrupted()) return {};
        QLOG_ERROR("Failed to write alignment(s) to file for {}: {}", read_id, written.error().message());
        update_progress_fail(progress, counts);
        continue;
      }
      QLOG_INFO("Successfully processed read {}", read_id);
      update_progress_success(progress, counts);
    }
  }

  // What the writer still buffers must be written out before `commit` gives the output its name.
  // An error here returns early, so the output is not committed.
  if (auto finalized = (*writer)->finalize(); !finalized) {
    if (helper::interrupt::interrupted()) return {};  // as for a write
    QLOG_ERROR("Failed to write the remaining buffer to file: {}", finalized.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::Output, finalized.error()));
  }
  if (auto committed = (*writer)->commit(); !committed) {
    // A signal that ends the run keeps the output from taking its name: no error of the run.
    if (helper::interrupt::interrupted()) return {};
    QLOG_ERROR("{}", committed.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::Output, committed.error()));
  }

  // The new template has no `{pos}`, so the total goes into the message instead. `show_counts`
  // keeps the position equal to successes plus failures.
  progress.set_style(SpinnerStyle::default_spinner().with_template("{spinner} [{elapsed_precise}] {msg}"));
  progress.finish_with_message(fmt::format("{} | {} | {}",
                                           helper::style::green(fmt::format("Finished. Processed {} reads",
                                                                            progress.position())),
                                           helper::style::green(fmt::format("{} ✓ ", counts.success)),
                                           helper::style::red(fmt::format("{} ✗ ", counts.fail))));
  return {};
}

}  // namespace alignment::execute
