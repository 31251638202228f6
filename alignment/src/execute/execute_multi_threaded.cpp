#define QLOG_MODULE "alignment::execute::execute_multi_threaded"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "alignment/core/loader/bam.hpp"
#include "alignment/core/refinement/kmer_table.hpp"
#include "alignment/execute/execute.hpp"
#include "execute/process_read.hpp"
#include "helper/atomic_output.hpp"
#include "helper/channel.hpp"
#include "helper/interrupt.hpp"
#include "helper/logger.hpp"
#include "helper/named_thread.hpp"
#include "helper/spinner.hpp"
#include "helper/style.hpp"
#include "pod5_reader_api/dataset.hpp"

namespace alignment::execute {

namespace {

using helper::channel::Receiver;
using helper::channel::Sender;
using helper::spinner::Spinner;
using helper::spinner::SpinnerStyle;
using helper::spinner::braille_style;

struct WorkItem {
  std::string read_id;
  pod5::Pod5Read read;
  core::loader::BamRead bam_read;
};

struct OutputItem {
  std::string read_id;
  OutputData record;
};

// Records that the writer took and that did not reach the file. The writer thread sets it
// before it lets go of the progress queue; the progress thread reads it once that queue has
// closed, and counts those records as failures.
using LostRecords = std::shared_ptr<std::atomic<std::uint64_t>>;

// A queue lost its consumers: nothing sensible can continue.
[[noreturn]] void handle_channels_error(const helper::channel::SendError& error) {
  QLOG_ERROR("Failed to send data: {}", error.message());
  std::fprintf(stderr, "Failed to send data: %s\n", error.message().c_str());
  helper::atomic_output::end_process(1);
}

// False when the run is being interrupted (its queues are closed): the caller stops.
template <class T>
[[nodiscard]] bool send_or_exit(Sender<T>& sender, T value) {
  if (auto sent = sender.send(std::move(value)); !sent) {
    if (helper::interrupt::interrupted()) return false;
    handle_channels_error(sent.error());
  }
  return true;
}

// `reads` failed reads (none for an error that gives up no read). False when the run is
// being interrupted: the caller stops.
[[nodiscard]] bool send_failures(Sender<bool>& progress, std::uint64_t reads) {
  for (std::uint64_t i = 0; i < reads; ++i) {
    if (!send_or_exit(progress, false)) return false;
  }
  return true;
}

void run_producer(Sender<WorkItem> work, Sender<bool> progress, pod5::Pod5Dataset dataset,
                  core::loader::BamFileLazy bam_file) {
  for (auto& file : dataset.files()) {
    auto reads = file.iter_reads();
    if (!reads) {
      QLOG_ERROR("Failed to load pod5 read: {}", reads.error().message());
      if (!send_failures(progress, file.read_count())) return;
      continue;
    }
    while (auto item = reads->next()) {
      if (!*item) {
        QLOG_ERROR("Failed to load pod5 read: {}", item->error().message());
        if (!send_failures(progress, item->error().reads_lost())) return;
        continue;
      }
      std::string read_id = (*item)->read_id_string();
      auto bam_read = bam_file.get(read_id);
      if (!bam_read) {
        QLOG_ERROR("Failed to load bam read {}: {}", read_id, bam_read.error().message());
        if (!send_or_exit(progress, false)) return;
        continue;
      }
      QLOG_INFO("Starting alignment for read {}", read_id);
      if (!send_or_exit(work, WorkItem{std::move(read_id), std::move(**item), std::move(*bam_read)})) return;
    }
  }
  // Closing the work queue lets the workers finish.
  work.close();
}

void run_worker(Receiver<WorkItem> work, Sender<OutputItem> output, Sender<bool> progress,
                std::shared_ptr<const core::refinement::KmerTable> kmer_table,
                std::shared_ptr<const RefineSettings> settings, bool rna, OutputConfig output_config) {
  core::refinement::refinement_core::RefinementWorkspace workspace;
  while (auto item = work.recv()) {
    auto record = process_read(item->read, item->bam_read, item->read_id, rna, *kmer_table, *settings, output_config,
                               workspace);
    if (!record) {
      QLOG_ERROR("{}", record.error());
      if (!send_or_exit(progress, false)) return;
      continue;
    }
    // The writer reports the read's outcome once it has been written.
    if (!send_or_exit(output, OutputItem{std::move(item->read_id), std::move(*record)})) return;
  }
}

// Returns the finalised writer, whose output the calling thread commits once every thread
// has ended well.
std::expected<std::unique_ptr<AlignmentWriter>, AlignmentError> run_writer(Receiver<OutputItem> output,
                                                                           Sender<bool> progress,
                                                                           std::unique_ptr<AlignmentWriter> writer,
                                                                           LostRecords lost) {
  while (auto item = output.recv()) {
    if (auto written = writer->write_record(std::move(item->record)); !written) {
      // A write that the end of the run made fail (the reader has gone: SIGPIPE) is no error of
      // the run.
      if (helper::interrupt::interrupted()) break;
      QLOG_ERROR("Failed to write alignment(s) to file for {}: {}", item->read_id, written.error().message());
      if (!send_or_exit(progress, false)) break;
      continue;
    }
    QLOG_INFO("Successfully processed read {}", item->read_id);
    if (!send_or_exit(progress, true)) break;
  }
  // An interrupted run leaves its output unfinished (the temporary file is gone already).
  if (helper::interrupt::interrupted()) return writer;
  auto finalized = writer->finalize();
  // The summary waits for this: records of a batch that failed are failures, not successes.
  lost->store(writer->unwritten_records());
  progress.close();
  if (!finalized) {
    if (helper::interrupt::interrupted()) return writer;  // as for a write
    QLOG_ERROR("Failed to write the remaining buffer to file: {}", finalized.error().message());
    return std::unexpected(AlignmentError::wrap(AlignmentError::Kind::Output, finalized.error()));
  }
  return writer;
}

void run_progress(Receiver<bool> progress, LostRecords lost) {
  Spinner spinner(braille_style("{spinner} [{elapsed_precise}] Processed {pos} reads | {msg}"));
  spinner.enable_steady_tick(std::chrono::milliseconds(100));
  std::int64_t success = 0;
  std::int64_t fail = 0;
  std::uint64_t messages = 0;
  while (auto outcome = progress.recv()) {
    if (*outcome) {
      ++success;
    } else {
      ++fail;
    }
    ++messages;
    if (messages % 100 == 0) spinner.set_progress(messages, fmt::format("{} ✓ | {} ✗", success, fail));
  }
  // An interrupted run shows no summary; the spinner is cleared.
  if (helper::interrupt::interrupted()) return;
  const auto unwritten = static_cast<std::int64_t>(lost->load());
  success -= unwritten;
  fail += unwritten;
  spinner.set_style(SpinnerStyle::default_spinner().with_template("{spinner} [{elapsed_precise}] {msg}"));
  spinner.finish_with_progress(
      messages,
      fmt::format("{} | {} | {}", helper::style::green(fmt::format("Finished processing {} reads", messages)),
                  helper::style::green(fmt::format("{} ✓ ", success)),
                  helper::style::red(fmt::format("{} ✗ ", fail))));
}

}  // namespace

std::expected<void, AlignmentError> run_alignment_multi_threaded(ConfigAlign config) {
  using Kind = AlignmentError::Kind;
  Spinner init(braille_style("{spinner} [{elapsed_precise}] {msg}"));
  init.enable_steady_tick(std::chrono::milliseconds(100));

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

  auto settings = std::make_shared<const RefineSettings>(config.refine_settings);

  init.set_message("Initializing the kmer table...");
  auto kmer_table = core::refinement::KmerTable::create(config.kmer_table_path);
  if (!kmer_table) {
    QLOG_ERROR("Failed to load kmer table: {}", kmer_table.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::KmerTable, kmer_table.error()));
  }
  if (config.refine_settings.normalize_levels) {
    if (auto fixed = kmer_table->fix_gauge(); !fixed) {
      QLOG_ERROR("Failed to normalize kmer table levels: {}", fixed.error().message());
      return std::unexpected(AlignmentError::wrap(Kind::KmerTable, fixed.error()));
    }
  }
  auto shared_table = std::make_shared<const core::refinement::KmerTable>(std::move(*kmer_table));

  init.set_message("Initializing the output writer...");
  auto writer = make_output_writer(config);
  if (!writer) {
    // A signal that ends the run keeps the output from being created: no error of the run.
    if (helper::interrupt::interrupted()) return {};
    QLOG_ERROR("Failed to initialize the output writer: {}", writer.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::Output, writer.error()));
  }
  init.finish_with_message(helper::style::green("Finished initialization. Starting alignment..."));

  auto [work_tx, work_rx] = helper::channel::bounded<WorkItem>(config.queue_size);
  auto [output_tx, output_rx] = helper::channel::bounded<OutputItem>(config.queue_size);
  auto [progress_tx, progress_rx] = helper::channel::bounded<bool>(config.queue_size);
  // A signal closes every queue: each thread ends at its next queue operation.
  helper::interrupt::StopOnInterrupt stop_on_interrupt(
      {work_tx.canceller(), output_tx.canceller(), progress_tx.canceller()});

  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A run that fails below returns at once: `execute` then ends the process without waiting for
  // the threads started so far, which are left to the end of the process.
  auto progress_handle = helper::named_thread::spawn(
      "progress", [rx = std::move(progress_rx), lost]() mutable { run_progress(std::move(rx), std::move(lost)); });
  if (!progress_handle) {
    QLOG_ERROR("Failed to spawn progress thread: {}", progress_handle.error().message());
    return std::unexpected(AlignmentError::io(progress_handle.error().message()));
  }

  auto writer_handle = helper::named_thread::spawn(
      "writer", [rx = std::move(output_rx), tx = progress_tx, w = std::move(*writer), lost]() mutable {
        return run_writer(std::move(rx), std::move(tx), std::move(w), std::move(lost));
      });
  if (!writer_handle) {
    QLOG_ERROR("Failed to spawn writer thread: {}", writer_handle.error().message());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle);
    return std::unexpected(AlignmentError::io(writer_handle.error().message()));
  }

  // More workers than the system can ever run fail as their start would.
  if (const auto beyond = helper::named_thread::first_start_beyond_system_limit(config.worker_count)) {
    const auto refused = helper::named_thread::resource_unavailable();
    QLOG_ERROR("Failed to spawn worker thread {}: {}", *beyond, refused.message());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle);
    return std::unexpected(AlignmentError::io(refused.message()));
  }
  std::vector<helper::named_thread::JoinHandle<void>> workers;
  workers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(config.worker_count, 1024)));
  for (std::uint64_t i = 0; i < config.worker_count; ++i) {
    auto handle = helper::named_thread::spawn(
        fmt::format("worker{}", i), [rx = work_rx, out = output_tx, tx = progress_tx, table = shared_table,
                                     s = settings, rna = config.rna, oc = config.output_config]() mutable {
          run_worker(std::move(rx), std::move(out), std::move(tx), std::move(table), std::move(s), rna, oc);
        });
    if (!handle) {
      QLOG_ERROR("Failed to spawn worker thread {}: {}", i, handle.error().message());
      helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
      return std::unexpected(AlignmentError::io(handle.error().message()));
    }
    workers.push_back(std::move(*handle));
  }
  // The workers hold the only senders and receivers left of these two ends.
  output_tx.close();
  work_rx.close();
  shared_table.reset();
  settings.reset();

  auto producer_handle = helper::named_thread::spawn(
      "producer", [tx = std::move(work_tx), ptx = progress_tx, ds = std::move(*dataset),
                   bam = std::move(*bam_file)]() mutable {
        run_producer(std::move(tx), std::move(ptx), std::move(ds), std::move(bam));
      });
  if (!producer_handle) {
    QLOG_ERROR("Failed to spawn producer thread: {}", producer_handle.error().message());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
    return std::unexpected(AlignmentError::io(producer_handle.error().message()));
  }

  if (auto joined = producer_handle->join(); !joined) {
    QLOG_ERROR("Failed to join producer thread: {}", joined.error().payload_debug());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
    return std::unexpected(AlignmentError::thread_join("producer"));
  }
  for (auto& worker : workers) {
    if (auto joined = worker.join(); !joined) {
      QLOG_ERROR("Failed to join worker threads: {}", joined.error().payload_debug());
      helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
      return std::unexpected(AlignmentError::thread_join("worker"));
    }
  }
  progress_tx.close();
  if (auto joined = progress_handle->join(); !joined) {
    QLOG_ERROR("Failed to join progress thread: {}", joined.error().payload_debug());
    helper::named_thread::leave_to_the_end_of_the_process(writer_handle);
    return std::unexpected(AlignmentError::thread_join("progress"));
  }

  Spinner finishing(braille_style("{spinner} [{elapsed_precise}] {msg}"));
  finishing.enable_steady_tick(std::chrono::milliseconds(100));
  finishing.set_message("Writing remaining data...");
  auto joined = writer_handle->join();
  if (!joined) {
    QLOG_ERROR("Failed to join writer thread: {}", joined.error().payload_debug());
    return std::unexpected(AlignmentError::thread_join("writer"));
  }
  // The run's threads have ended: from now on a signal ends the run at once.
  stop_on_interrupt.disarm();
  // `execute` ends an interrupted run with the signal's status.
  if (helper::interrupt::interrupted()) return {};
  if (!*joined) return std::unexpected(joined->error());
  if (auto committed = (**joined)->commit(); !committed) {
    // A signal that ends the run keeps the output from taking its name: no error of the run.
    if (helper::interrupt::interrupted()) return {};
    QLOG_ERROR("{}", committed.error().message());
    return std::unexpected(AlignmentError::wrap(Kind::Output, committed.error()));
  }
  finishing.finish_with_message(helper::style::green("Finished."));
  return {};
}

}  // namespace alignment::execute
