#pragma once
// The end of a POD5 container: the FlatBuffers footer listing the embedded tables.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/byte_source.hpp"

namespace pod5::core::footer {

// The eight bytes at both ends of a POD5 file, read as a little-endian 64-bit value.
inline constexpr std::uint64_t kSignature = 0x0A1A0A0D444F508BULL;
inline constexpr std::uint8_t kSignatureBytes[8] = {0x8B, 0x50, 0x4F, 0x44, 0x0D, 0x0A, 0x1A, 0x0A};

enum class ContentType { ReadsTable, SignalTable, ReadIdIndex, OtherIndex, Unknown };

std::string_view content_type_name(ContentType type);
ContentType content_type_from_stored(std::int16_t stored);

struct EmbeddedFile {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int16_t format = 0;
  ContentType content_type = ContentType::ReadsTable;
};

class Pod5FooterError {
 public:
  enum class Kind {
    Io,
    InvalidFlatbuffer,
    MissingFileIdentifier,
    MissingSoftware,
    MissingVersion,
    MissingContents,
    EmptyContents,
    EmbeddedFileNotFound,
  };
  static Pod5FooterError io(const std::string& text) { return {Kind::Io, "IO error: " + text}; }
  static Pod5FooterError invalid_flatbuffer(const std::string& text) {
    return {Kind::InvalidFlatbuffer, "Invalid Flatbuffer: " + text};
  }
  static Pod5FooterError of(Kind kind);
  static Pod5FooterError not_found(ContentType type) {
    return {Kind::EmbeddedFileNotFound,
            "Could not file embedded file of type: " + std::string(content_type_name(type))};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Pod5FooterError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class Pod5Footer {
 public:
  // Reads and verifies the footer at the end of `file` (whose signatures the caller checked).
  static std::expected<Pod5Footer, Pod5FooterError> read(const columnar::ByteSource& file);
  // Verifies and parses footer bytes (the L bytes before the length field).
  static std::expected<Pod5Footer, Pod5FooterError> parse(const std::uint8_t* data, std::size_t size);

  // The first entry of this content type, in footer order.
  std::expected<EmbeddedFile, Pod5FooterError> find_embedded_file(ContentType type) const;

  std::string file_identifier;
  std::string software;
  std::string pod5_version;
  std::vector<EmbeddedFile> contents;
};

}  // namespace pod5::core::footer
