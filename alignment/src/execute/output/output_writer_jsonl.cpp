#include "alignment/execute/output/output_writer_jsonl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "helper/errors.hpp"
#include "helper/utf8.hpp"
#include "helper/write_all.hpp"

namespace alignment {

namespace {

template <class Int>
void append_int(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Standard JSON string escaping; the text must be valid UTF-8.
bool append_string(std::string& out, std::string_view text) {
  if (!helper::utf8::is_valid(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return true;
}

template <class Vec>
void append_array(std::string& out, const std::optional<Vec>& values) {
  if (!values) {
    out += "null";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto v : *values) {
    if (!first) out.push_back(',');
    first = false;
    append_int(out, v);
  }
  out.push_back(']');
}

bool append_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "null";
    return true;
  }
  return append_string(out, *value);
}

}  // namespace

std::expected<std::string, OutputError> OutputWriterJsonl::to_json_line(const OutputData& record) {
  const bool query = holds_query(record.variant);
  const bool reference = holds_reference(record.variant);
  const bool sequences = holds_sequences(record.variant);
  const auto invalid = [](std::string_view key) {
    return std::unexpected(OutputError::json_error(fmt::format("invalid UTF-8 in the value of \"{}\"", key)));
  };

  std::string line;
  line.reserve(64 + (record.query_to_signal ? record.query_to_signal->size() * 6 : 0) +
               (record.ref_to_signal ? record.ref_to_signal->size() * 6 : 0) +
               (record.signal ? record.signal->size() * 5 : 0));
  line.push_back('{');
  // Keys in ascending byte order.
  if (reference) {
    line += "\"is_reverse\":";
    line += record.is_reverse ? (*record.is_reverse ? "true" : "false") : "null";
    line.push_back(',');
  }
  if (query && sequences) {
    line += "\"query_sequence\":";
    if (!append_optional_string(line, record.query_sequence)) return invalid("query_sequence");
    line.push_back(',');
  }
  if (query) {
    line += "\"query_to_signal\":";
    append_array(line, record.query_to_signal);
    line.push_back(',');
  }
  line += "\"read_id\":";
  if (!append_string(line, record.read_id)) return invalid("read_id");
  if (reference) {
    line += ",\"ref_name\":";
    if (!append_optional_string(line, record.ref_name)) return invalid("ref_name");
    if (sequences) {
      line += ",\"ref_sequence\":";
      if (!append_optional_string(line, record.ref_sequence)) return invalid("ref_sequence");
    }
    line += ",\"ref_start\":";
    if (record.ref_start) {
      append_int(line, *record.ref_start);
    } else {
      line += "null";
    }
    line += ",\"ref_to_signal\":";
    append_array(line, record.ref_to_signal);
  }
  if (holds_signal(record.variant)) {
    line += ",\"signal\":";
    append_array(line, record.signal);
  }
  line.push_back('}');
  return line;
}

std::expected<OutputWriterJsonl, OutputError> OutputWriterJsonl::create(const helper::path_resolution::OutputPath& path,
                                                                        bool force_overwrite,
                                                                        std::uint64_t batch_size,
                                                                        execute::OutputConfig config) {
  auto output = create_output_file(path, force_overwrite);
  if (!output) return std::unexpected(output.error());
  return OutputWriterJsonl(std::move(*output), batch_size, config);
}

OutputWriterJsonl::OutputWriterJsonl(helper::atomic_output::AtomicOutputFile output, std::uint64_t batch_size,
                                     execute::OutputConfig config)
    : AlignmentWriter(std::move(output)), batch_size_(batch_size == 0 ? 1 : batch_size), config_(config) {}

std::expected<void, OutputError> OutputWriterJsonl::write_record(OutputData record) {
  if (finalized_) return std::unexpected(OutputError::already_finalized());
  if (failure_) return std::unexpected(*failure_);
  if (!record.matches(config_)) {
    return std::unexpected(OutputError::invalid_output_schema(invalid_schema_text(record, config_)));
  }
  auto line = to_json_line(record);
  if (!line) return std::unexpected(line.error());
  pending_ += *line;
  pending_.push_back('\n');
  ++pending_count_;
  // A block written here holds this record too, so nothing accepted is left unwritten.
  if (pending_count_ >= batch_size_) return flush();
  ++unwritten_;
  return {};
}

std::expected<void, OutputError> OutputWriterJsonl::flush() {
  if (finalized_) return std::unexpected(OutputError::already_finalized());
  if (failure_) return std::unexpected(*failure_);
  if (pending_count_ == 0) return {};
  // A file written directly is complete once its reader can have the last byte: that byte
  // waits for the next block, so that the one that completes the file is written by finalize.
  return write_pending(pending_.size() - (output_.written_directly() ? 1 : 0), false);
}

std::expected<void, OutputError> OutputWriterJsonl::finalize() {
  if (finalized_) return std::unexpected(OutputError::already_finalized());
  if (failure_) return std::unexpected(*failure_);
  if (auto written = write_pending(pending_.size(), true); !written) return written;
  // The lines are in the file; commit makes them last on disk.
  finalized_ = true;
  return {};
}

std::expected<void, OutputError> OutputWriterJsonl::write_pending(std::size_t size, bool last) {
  const int fd = output_.fd();
  const int err = last ? output_.write_last(fd, pending_.data(), size) : helper::io::write_all(fd, pending_.data(), size);
  if (err != 0) {
    // The run's own file is cut back to its last complete block so that no partial line stays
    // behind. An output written in place is never cut: it starts wherever the descriptor stood
    // (after what the file held before the run), and what reached a pipe cannot be taken back.
    // The writer stays failed, so the block is never written twice either.
    if (!output_.written_directly() && ::ftruncate(fd, static_cast<off_t>(written_bytes_)) == 0) {
      ::lseek(fd, static_cast<off_t>(written_bytes_), SEEK_SET);
    }
    failure_ = OutputError::file_creation(helper::errors::write_failure_text(output_.path(), err));
    return std::unexpected(*failure_);
  }
  written_bytes_ += size;
  pending_.erase(0, size);
  pending_count_ = 0;
  unwritten_ = 0;
  return {};
}

}  // namespace alignment
