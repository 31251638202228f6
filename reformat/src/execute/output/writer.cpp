#include "reformat/execute/output/writer.hpp"

#include <sys/stat.h>

#include "helper/errors.hpp"
#include "helper/utf8.hpp"
#include "reformat/execute/output/output_writer_arrow.hpp"
#include "reformat/execute/output/output_writer_tsv.hpp"

namespace reformat {

std::expected<void, OutputError> check_overwrite(const std::filesystem::path& path, bool force_overwrite) {
  struct stat info {};
  if (!force_overwrite && ::stat(path.c_str(), &info) == 0) {
    return std::unexpected(OutputError::file_exists(helper::utf8::path_display(path)));
  }
  return {};
}

std::expected<std::unique_ptr<ReformatWriter>, OutputError> create_writer(helper::io::OutputFormat format,
                                                                          const WriterSettings& settings) {
  switch (format) {
    case helper::io::OutputFormat::Parquet: {
      auto writer = OutputWriterArrow::create(settings);
      if (!writer) return std::unexpected(writer.error());
      return std::make_unique<OutputWriterArrow>(std::move(*writer));
    }
    case helper::io::OutputFormat::Tsv: {
      auto writer = OutputWriterTsv::create(settings);
      if (!writer) return std::unexpected(writer.error());
      return std::make_unique<OutputWriterTsv>(std::move(*writer));
    }
    default:
      break;
  }
  helper::errors::unreachable("CLI restricts output formats to Parquet and TSV");
}

}  // namespace reformat
