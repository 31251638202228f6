/*
 * Joins two files by read id: the BAM is opened first, then the POD5 file is streamed and each
 * read's record is looked up before the callback runs. Reads are handled one at a time, so a late
 * read error comes after earlier visits have taken effect.
 */
#include "support/shared_reads.hpp"

#include <utility>

#include "pod5_reader_api/file.hpp"

namespace alignment_testing {

std::expected<std::size_t, std::string> for_each_read_with_record(
    const std::filesystem::path& pod5_path, const std::filesystem::path& bam_path,
    const std::function<void(pod5::Pod5Read& read, const alignment::core::loader::BamRead& record)>& visit) {
  auto bam = alignment::core::loader::BamFileLazy::open(bam_path);
  if (!bam) return std::unexpected(bam.error().message());
  auto file = pod5::Pod5File::open(pod5_path);
  if (!file) return std::unexpected(file.error().message());
  auto reads = file->iter_reads();
  if (!reads) return std::unexpected(reads.error().message());
  std::size_t visited = 0;
  while (auto item = reads->next()) {
    if (!*item) return std::unexpected(item->error().message());
    pod5::Pod5Read read = std::move(**item);
    auto record = bam->get(read.read_id_string());
    // A failed lookup is not an error, so 0 visits still counts as success.
    if (!record) continue;
    visit(read, *record);
    ++visited;
  }
  return visited;
}

}  // namespace alignment_testing
