/*
 * Pod5File::open fills this state once; afterwards get reads records from it and uses its reader
 * and decoder to produce signal.
 */
#pragma once
// What an opened POD5 file keeps.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/feather_reader.hpp"
#include "core/footer.hpp"
#include "core/run_info.hpp"
#include "file/signal_table_index.hpp"
#include "pod5_reader_api/core/decompression.hpp"
#include "pod5_reader_api/file.hpp"

namespace pod5::file {

struct Pod5File::State {
  std::filesystem::path path;
  std::vector<Uuid> read_ids;
  core::run_info::RunInfo run_info;
  // Empty until open has located the signal table; get dereferences it unchecked, relying on open
  // having succeeded.
  std::optional<core::feather_reader::FeatherReader> signal_reader;
  signal_table_index::SignalTableIndex signal_index;
  core::footer::Pod5Footer footer;
  ReadMap reads;
  std::size_t signal_chunk_size = 0;
  std::vector<std::uint64_t> batch_first_rows;
  core::decompression::Decoder decoder;
};

}  // namespace pod5::file
