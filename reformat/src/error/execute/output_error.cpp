/*
 * Words the failures of the output side: filling the column buffers, and then writing and placing
 * the file. Buffer errors reach OutputError as finished text, so a message can carry both
 * prefixes.
 */
#include "reformat/error/execute/output_error.hpp"

#include <fmt/format.h>

namespace reformat::error::execute {

// The fields are shared between kinds, so their meaning follows kind_: first_ is a number of bases
// for an interpolation error but an index for an out-of-bounds error, and second_ is a length in
// both.
std::string ArrowBufferError::message() const {
  switch (kind_) {
    case Kind::ReformatedRowStat:
      return fmt::format("Reformated row stat error: {}", text_);
    case Kind::ReformatedRowInterpolation:
      return fmt::format("Reformated row interpolation error: {}: Length mismatch for {} bases: {}", text_, first_,
                         second_);
    case Kind::StatsMismatch:
      return "Stats from reformated data and buffer do not match";
    case Kind::IndexOutOfBounds:
      return fmt::format("Index {} out of bounds with length {}", first_, second_);
    case Kind::KeyNotFound:
      // The leading :: starts the lookup at the global namespace; this code sits in
      // reformat::error::execute, where a plain execute would name the error namespace instead.
      return fmt::format("Key error: {} not found in stats buffer", ::reformat::execute::config::debug_name(stat_));
    case Kind::Arrow:
      return fmt::format("Arrow error: {}", text_);
    case Kind::InterpolationBufferWithStats:
      return "Found Interpolation buffer with stats data";
    case Kind::StatsBufferWithInterpolation:
      return "Found Stats buffer with interpolation data";
    case Kind::StatNotInBuffer:
      return fmt::format("Stat {} from schema not found in buffer", ::reformat::execute::config::debug_name(stat_));
  }
  return {};
}

std::string OutputError::message() const {
  switch (kind_) {
    case Kind::FileExists:
      return fmt::format("File {} already exists and overwrite is not specified.", text_);
    case Kind::Io:
      return fmt::format("IO error: {}", text_);
    case Kind::Arrow:
      return fmt::format("Arrow error: {}", text_);
    case Kind::AlreadyFinalized:
      return "Writer already finalized";
    case Kind::ArrowBufferError:
      return fmt::format("Arrow buffer error: {}", text_);
    case Kind::TsvOutput:
      // Without a detail text the colon is dropped, so the message does not end in a dangling ":
      // ".
      return text_.empty() ? std::string("TSV output error") : fmt::format("TSV output error: {}", text_);
    case Kind::NotPutInPlace:
      // text_ is the target path here, and the cause is kept apart in io_text_; the next kind uses
      // the same split.
      return fmt::format("Failed to put the output file in place as '{}': {}", text_, io_text_);
    case Kind::ProtectionNotKept:
      return fmt::format("Failed to give the replacement of '{}' the permissions of the file it replaces: {}", text_,
                         io_text_);
  }
  return {};
}

}  // namespace reformat::error::execute
