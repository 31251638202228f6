#define QLOG_MODULE "reformat::execute::execute_multi_threaded"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "execute/progress.hpp"
#include "execute/run_common.hpp"
#include "helper/channel.hpp"
#include "helper/interrupt.hpp"
#include "helper/logger.hpp"
#include "helper/named_thread.hpp"
#include "helper/queue_failure.hpp"
#include "helper/spinner.hpp"
#include "helper/style.hpp"
#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "reformat/core/alignment_loader/row_iterator.hpp"
#include "reformat/core/reformater.hpp"
#include "reformat/execute/execute.hpp"

namespace reformat::execute {

namespace {

using core::alignment_loader::RawRowIterator;
using core::alignment_loader::SharedChunkRow;
using error::ReformatError;
using helper::channel::Receiver;
using helper::channel::Sender;
using helper::spinner::Spinner;

using progress::ProgressType;

struct OutputItem {
  pod5::Uuid read_id{};
  OutputData record;
};

using SharedFilter = std::shared_ptr<const core::filter::Filter>;
using SharedDataset = std::shared_ptr<const pod5::Pod5DatasetThreadSafe>;

using SharedQueueFailure = std::shared_ptr<helper::queue_failure::QueueFailure>;

// Records that the workers counted as successes and that did not reach the file. The writer
// thread sets it before it lets go of the progress queue; the progress thread reads it once
// that queue has closed, and counts those records as failures.
using LostRecords = std::shared_ptr<std::atomic<std::uint64_t>>;

// Rows of the alignment file that could not be read. The producer adds them before it lets go
// of the progress queue; the progress thread counts them as failures once that queue has closed.
using UnreadRows = std::shared_ptr<std::atomic<std::uint64_t>>;

// A queue lost its consumers: nothing sensible can continue. The writer's own error, the
// cause when the writer stopped, is printed too.
[[noreturn]] void handle_channels_error(const helper::channel::SendError& error,
                                       helper::queue_failure::QueueFailure& failure) {
  QLOG_ERROR("Failed to send data: {}", error.message());
  failure.end_run(error);
}

// False when the run is being interrupted (its queues are closed): the caller stops.
template <class T>
[[nodiscard]] bool send_or_exit(Sender<T>& sender, T value, helper::queue_failure::QueueFailure& failure) {
  if (auto sent = sender.send(std::move(value)); !sent) {
    if (helper::interrupt::interrupted()) return false;
    handle_channels_error(sent.error(), failure);
  }
  return true;
}

// Hands out the rows left in their chunk: the worker that takes one copies it out, so that
// the producer's share of the work does not grow with the rows' size.
void run_producer(RawRowIterator rows, Sender<SharedChunkRow> work, Sender<ProgressType> progress,
                  UnreadRows unread, SharedQueueFailure failure) {
  while (auto item = rows.next_shared()) {
    if (!*item) {
      QLOG_ERROR("Failed to get raw row data from iterator: {}", item->error().message());
      // Each row of a chunk that could not be read counts as failed: the rows of a chunk in one
      // step (their number comes from the file and may be anything), a single row as one.
      if (const auto& lost = item->error().lost_rows()) {
        QLOG_ERROR("{} rows of row group {} of the alignment file could not be read and count as failed",
                   lost->count, lost->row_group);
        unread->fetch_add(lost->count);
        continue;
      }
      if (!send_or_exit(progress, ProgressType::Fail, *failure)) return;
      continue;
    }
    if (!send_or_exit(work, std::move(**item), *failure)) return;
  }
  // Closing the work queue lets the workers finish.
  work.close();
  progress.close();
}

struct WorkerSettings {
  config::ReformatStrategy strategy;
  bool rna = false;
  bool normalize_signal = true;
  bool normalize_dwell = true;
};

void run_worker(Receiver<SharedChunkRow> work, Sender<OutputItem> output, Sender<ProgressType> progress,
                SharedFilter filter, SharedDataset dataset, WorkerSettings settings, SharedQueueFailure failure) {
  while (auto shared = work.recv()) {
    auto item = std::move(*shared).copy_out();
    if (!item) {
      QLOG_ERROR("Failed to get raw row data from iterator: {}",
                 error::RawRowIteratorError::alignment_chunk(item.error()).message());
      if (!send_or_exit(progress, ProgressType::Fail, *failure)) return;
      continue;
    }
    const pod5::Uuid id = item->read_id;
    const std::string read_id = pod5::uuid::format(id);
    QLOG_DEBUG("Processing read {}", read_id);

    auto row = std::move(*item).into_row(dataset, settings.rna, settings.normalize_signal);
    if (!row) {
      QLOG_ERROR("Failed to construct row from raw row data for read: {}", row.error().message());
      if (!send_or_exit(progress, ProgressType::Fail, *failure)) return;
      continue;
    }
    QLOG_DEBUG("Constructed row from raw row data for read {}", read_id);

    auto hits = filter->hits(*row);
    if (!hits) {
      QLOG_ERROR("Failed to check for region of interest overlap for read {}: {}", read_id, hits.error().message());
      if (!send_or_exit(progress, ProgressType::Fail, *failure)) return;
      continue;
    }
    if (!*hits) {
      QLOG_DEBUG("Read {} does not match a region of interest", read_id);
      if (!send_or_exit(progress, ProgressType::Filtered, *failure)) return;
      continue;
    }
    QLOG_DEBUG("Read {} matches region(s): {}", read_id, core::filter::debug_hits(**hits));
    for (const auto& hit : **hits) {
      auto record = core::reformater::reformat(row->read_id, row->sequence, row->alignment, row->signal, hit,
                                               settings.strategy, settings.normalize_dwell);
      if (!record) {
        QLOG_ERROR("Failed to reformat read {}: {}", read_id, record.error().message());
        if (!send_or_exit(progress, ProgressType::Fail, *failure)) return;
        continue;
      }
      QLOG_DEBUG("Successfully reformated read {}", read_id);
      if (!send_or_exit(progress, ProgressType::Success, *failure)) return;
      if (!send_or_exit(output, OutputItem{id, std::move(*record)}, *failure)) return;
    }
  }
}

// Holds a progress sender only so that the summary waits for the output. Returns the
// finalised writer, whose output the calling thread commits once every thread has ended well.
std::expected<std::unique_ptr<ReformatWriter>, ReformatError> run_writer(Receiver<OutputItem> output,
                                                                         Sender<ProgressType> progress,
                                                                         std::unique_ptr<ReformatWriter> writer,
                                                                         LostRecords lost,
                                                                         SharedQueueFailure failure) {
  while (auto item = output.recv()) {
    if (auto written = writer->write_record(std::move(item->record)); !written) {
      // A write that the end of the run made fail (the reader has gone: SIGPIPE) is no error of
      // the run.
      if (helper::interrupt::interrupted()) break;
      QLOG_ERROR("Failed to write processed read {} to file: {}", pod5::uuid::format(item->read_id),
                 written.error().message());
      auto error = ReformatError::wrap(ReformatError::Kind::Output, written.error());
      // The workers' next sends fail the run: they show this error as its cause.
      failure->set_cause(error.message());
      // Stop at once: the receiver goes with the records still queued, which the workers have
      // counted as successes, and the unfinished output goes with the writer.
      const std::size_t dropped = output.close();
      lost->store(writer->unwritten_records() + 1 + dropped);
      progress.close();
      writer.reset();
      return std::unexpected(std::move(error));
    }
    QLOG_DEBUG("Successfully reformated read {}", pod5::uuid::format(item->read_id));
  }
  // An interrupted run leaves its output unfinished (the temporary file is gone already).
  if (helper::interrupt::interrupted()) return writer;
  auto finalized = writer->finalize();
  lost->store(writer->unwritten_records());
  progress.close();
  if (!finalized) {
    if (helper::interrupt::interrupted()) return writer;  // as for a write
    QLOG_ERROR("Failed to write the remaining buffer to file: {}", finalized.error().message());
    return std::unexpected(ReformatError::wrap(ReformatError::Kind::Output, finalized.error()));
  }
  return writer;
}

void run_progress(Receiver<ProgressType> outcomes, LostRecords lost, UnreadRows unread) {
  Spinner spinner(helper::spinner::braille_style(run_common::kProgressTemplate));
  progress::ProgressCounter counter(spinner);
  while (auto outcome = outcomes.recv()) counter.record(*outcome);
  counter.count_unread(unread->load());
  counter.count_lost(lost->load());
  // An interrupted run shows no summary; the spinner is cleared.
  if (!helper::interrupt::interrupted()) counter.finish();
}

// Helper threads of the producer's Parquet reader, one per worker: the first chunk is read
// before the workers start, with every core free; later the helpers only decode the pages
// of the next rows ahead, a few per column, and wait while the workers catch up.
std::size_t read_ahead_threads(std::uint64_t workers) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(workers, 1, 16));
}

}  // namespace

std::expected<void, ReformatError> run_reformat_multi_threaded(config::ConfigReformat config) {
  using Kind = ReformatError::Kind;
  Spinner init(helper::spinner::braille_style(run_common::kInitTemplate));
  init.enable_steady_tick(std::chrono::milliseconds(100));

  if (auto logged = run_common::setup_logging(config, init); !logged) return std::unexpected(logged.error());

  SharedDataset dataset;
  if (const auto* pod5_source = std::get_if<config::SignalSource::Pod5>(&config.signal_source.value)) {
    init.set_message("Indexing the POD5 data...");
    QLOG_INFO("Loading pod5 dataset from paths: {}", run_common::debug_paths(pod5_source->paths));
    auto opened = pod5::Pod5DatasetThreadSafe::open(pod5_source->paths, static_cast<std::size_t>(config.threads));
    if (!opened) {
      QLOG_ERROR("Failed to initialize Pod5Dataset: {}", opened.error().message());
      return std::unexpected(ReformatError::wrap(Kind::Pod5Dataset, opened.error()));
    }
    dataset = std::make_shared<const pod5::Pod5DatasetThreadSafe>(std::move(*opened));
  }

  auto filter = run_common::setup_filter(config, init);
  if (!filter) return std::unexpected(filter.error());

  // The output is set up before any thread of the run starts: a signal while one of its steps
  // hangs (the replacement given the old file's owner on a file system that hangs) ends the run
  // at once, with no thread to stop.
  auto writer = run_common::setup_writer(config, *filter);
  if (!writer) return std::unexpected(writer.error());

  auto [progress_tx, progress_rx] = helper::channel::bounded<ProgressType>(config.queue_size);
  auto [output_tx, output_rx] = helper::channel::bounded<OutputItem>(config.queue_size);
  auto [work_tx, work_rx] = helper::channel::bounded<SharedChunkRow>(config.queue_size);
  // A signal closes every queue: each thread ends at its next queue operation. Armed before the
  // first of the run's threads starts (the reader's below), so that a signal never ends the
  // process while one runs: the run returns instead, joining those started so far.
  helper::interrupt::StopOnInterrupt stop_on_interrupt(
      {work_tx.canceller(), output_tx.canceller(), progress_tx.canceller()});

  init.set_message("Initializing the alignment file iterator...");
  QLOG_INFO("Initializing the alignment file iterator");
  // The producer's reader decodes the pages of the rows ahead on threads of its own, so that
  // handing rows out is not held up by decompression.
  auto rows = RawRowIterator::create(config.alignment_path, config.input_chunk_size, config.columns_of_interest,
                                     read_ahead_threads(config.threads));
  // `execute` ends an interrupted run with the signal's status, once the reader's threads are
  // joined.
  if (helper::interrupt::interrupted()) return {};
  if (!rows) {
    QLOG_ERROR("Failed to initialize the alignment file iterator: {}", rows.error().message());
    return std::unexpected(ReformatError::wrap(Kind::RawRowIterator, rows.error()));
  }
  init.finish_with_message(helper::style::green("Finished initialization. Starting reformating..."));

  auto failure = std::make_shared<helper::queue_failure::QueueFailure>("Failed to reformat the alignment: ");
  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto unread = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A run that fails below returns at once: `execute` then ends the process without waiting for
  // the threads started so far, which are left to the end of the process.
  auto progress_handle = helper::named_thread::spawn("progress", [rx = std::move(progress_rx), lost, unread]() mutable {
    run_progress(std::move(rx), std::move(lost), std::move(unread));
  });
  if (!progress_handle) {
    QLOG_ERROR("Failed to spawn progress thread: {}", progress_handle.error().message());
    return std::unexpected(ReformatError::io(progress_handle.error().message()));
  }

  auto writer_handle = helper::named_thread::spawn(
      "writer", [rx = std::move(output_rx), tx = progress_tx, w = std::move(*writer), lost, failure]() mutable {
        return run_writer(std::move(rx), std::move(tx), std::move(w), std::move(lost), std::move(failure));
      });
  if (!writer_handle) {
    QLOG_ERROR("Failed to spawn writer thread: {}", writer_handle.error().message());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle);
    return std::unexpected(ReformatError::io(writer_handle.error().message()));
  }

  const WorkerSettings settings{config.strategy, config.rna, config.normalize_signal, config.normalize_dwell};
  // More workers than the system can ever run fail as their start would.
  if (const auto beyond = helper::named_thread::first_start_beyond_system_limit(config.threads)) {
    const auto refused = helper::named_thread::resource_unavailable();
    QLOG_ERROR("Failed to spawn worker thread {}: {}", *beyond, refused.message());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle);
    return std::unexpected(ReformatError::io(refused.message()));
  }
  std::vector<helper::named_thread::JoinHandle<void>> workers;
  workers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(config.threads, 1024)));
  for (std::uint64_t i = 0; i < config.threads; ++i) {
    auto handle = helper::named_thread::spawn(
        fmt::format("worker{}", i), [rx = work_rx, out = output_tx, tx = progress_tx, f = filter->filter,
                                     ds = dataset, s = settings, failure]() mutable {
          run_worker(std::move(rx), std::move(out), std::move(tx), std::move(f), std::move(ds), std::move(s),
                     std::move(failure));
        });
    if (!handle) {
      QLOG_ERROR("Failed to spawn worker thread {}: {}", i, handle.error().message());
      helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
      return std::unexpected(ReformatError::io(handle.error().message()));
    }
    workers.push_back(std::move(*handle));
  }
  // The writer sees its queue close when the last worker ends; the workers hold the only
  // receivers of the work queue and the only references to the shared state.
  output_tx.close();
  work_rx.close();
  filter->filter.reset();
  dataset.reset();

  auto producer_handle = helper::named_thread::spawn(
      "producer", [it = std::move(*rows), tx = std::move(work_tx), ptx = progress_tx, unread, failure]() mutable {
        run_producer(std::move(it), std::move(tx), std::move(ptx), std::move(unread), std::move(failure));
      });
  if (!producer_handle) {
    QLOG_ERROR("Failed to spawn producer thread: {}", producer_handle.error().message());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
    return std::unexpected(ReformatError::io(producer_handle.error().message()));
  }

  if (auto joined = producer_handle->join(); !joined) {
    QLOG_ERROR("Failed to join producer thread: {}", joined.error().payload_debug());
    helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
    return std::unexpected(ReformatError::thread_join("producer"));
  }
  for (auto& worker : workers) {
    if (auto joined = worker.join(); !joined) {
      QLOG_ERROR("Failed to join worker threads: {}", joined.error().payload_debug());
      helper::named_thread::leave_to_the_end_of_the_process(progress_handle, writer_handle, workers);
      return std::unexpected(ReformatError::thread_join("worker"));
    }
  }
  progress_tx.close();
  if (auto joined = progress_handle->join(); !joined) {
    QLOG_ERROR("Failed to join progress thread: {}", joined.error().payload_debug());
    helper::named_thread::leave_to_the_end_of_the_process(writer_handle);
    return std::unexpected(ReformatError::thread_join("progress"));
  }

  Spinner finishing(helper::spinner::braille_style(run_common::kInitTemplate));
  finishing.enable_steady_tick(std::chrono::milliseconds(100));
  finishing.set_message("Writing remaining data...");
  auto joined = writer_handle->join();
  if (!joined) {
    QLOG_ERROR("Failed to join writer thread: {}", joined.error().payload_debug());
    return std::unexpected(ReformatError::thread_join("writer"));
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
    return std::unexpected(ReformatError::wrap(Kind::Output, committed.error()));
  }
  finishing.finish_with_message(helper::style::green("Finished."));
  return {};
}

}  // namespace reformat::execute
