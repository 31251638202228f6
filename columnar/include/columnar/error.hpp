#pragma once

#include <string>
#include <utility>

namespace columnar {

// The one error type of the columnar layer. `kind` says what went wrong, `detail` says where
// and with which values; message() is the text shown to users.
struct ColumnarError {
  enum class Kind {
    Invalid,      // malformed or inconsistent data (bad lengths, offsets, types, ...)
    Unsupported,  // a valid construct the layer does not handle (a type, a compression, ...)
    Capacity,     // a size limit would be passed (32-bit offsets, integer overflow, ...)
    OutOfRange,   // an index or key outside its container
    Io,           // reading or writing bytes failed
    Ipc,          // Arrow IPC framing or metadata problem
  };

  Kind kind = Kind::Invalid;
  std::string detail;

  [[nodiscard]] std::string message() const {
    switch (kind) {
      case Kind::Invalid: return "Invalid data: " + detail;
      case Kind::Unsupported: return "Not supported: " + detail;
      case Kind::Capacity: return "Capacity exceeded: " + detail;
      case Kind::OutOfRange: return "Out of range: " + detail;
      case Kind::Io: return "IO error: " + detail;
      case Kind::Ipc: return "IPC error: " + detail;
    }
    return detail;
  }

  static ColumnarError invalid(std::string d) { return {Kind::Invalid, std::move(d)}; }
  static ColumnarError unsupported(std::string d) { return {Kind::Unsupported, std::move(d)}; }
  static ColumnarError capacity(std::string d) { return {Kind::Capacity, std::move(d)}; }
  static ColumnarError out_of_range(std::string d) { return {Kind::OutOfRange, std::move(d)}; }
  static ColumnarError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static ColumnarError ipc(std::string d) { return {Kind::Ipc, std::move(d)}; }
};

}  // namespace columnar
