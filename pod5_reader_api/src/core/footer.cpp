/*
 * Finds, checks and decodes the footer that lists the files embedded in a POD5 container.
 * Pod5Footer::read takes the footer's length from a field near the end of the file, loads the
 * bytes just before that field and passes them to parse. parse verifies the buffer as a
 * FlatBuffer, then copies its values into a Pod5Footer, whose entries find_embedded_file searches.
 * The first failed check ends the work with a Pod5FooterError.
 */
#include "core/footer.hpp"

#include <cerrno>
#include <cstring>

#include "helper/utf8.hpp"
#include "pod5_footer_generated.h"

namespace pod5::core::footer {

namespace fb = pod5::footer_fb;

std::string_view content_type_name(ContentType type) {
  switch (type) {
    case ContentType::ReadsTable: return "ReadsTable";
    case ContentType::SignalTable: return "SignalTable";
    case ContentType::ReadIdIndex: return "ReadIdIndex";
    case ContentType::OtherIndex: return "OtherIndex";
    case ContentType::Unknown: return "Unknown";
  }
  return "Unknown";
}

// An unlisted code becomes Unknown instead of an error, so one unfamiliar entry does not make the
// whole footer unreadable.
ContentType content_type_from_stored(std::int16_t stored) {
  switch (stored) {
    case 0: return ContentType::ReadsTable;
    case 1: return ContentType::SignalTable;
    case 2: return ContentType::ReadIdIndex;
    case 3: return ContentType::OtherIndex;
    default: return ContentType::Unknown;
  }
}

// Serves the kinds whose text is fixed; a kind that carries details gets only the default text
// here and has its own factory, such as io or not_found.
Pod5FooterError Pod5FooterError::of(Kind kind) {
  switch (kind) {
    case Kind::MissingFileIdentifier: return {kind, "Empty file identifier"};
    case Kind::MissingSoftware: return {kind, "Empty software entry"};
    case Kind::MissingVersion: return {kind, "Empty pod5 version entry"};
    case Kind::MissingContents: return {kind, "Empty contents entry"};
    case Kind::EmptyContents: return {kind, "Contents vector is empty"};
    default: return {kind, "unexpected footer error"};
  }
}

std::expected<Pod5Footer, Pod5FooterError> Pod5Footer::read(const columnar::ByteSource& file) {
  const std::uint64_t size = file.size();
  // Sizes are unsigned: without this check size - 32 would wrap to a huge offset.
  if (size < 32) {
    return std::unexpected(Pod5FooterError::io(std::string(std::strerror(EINVAL)) + ": the footer length field at " +
                                               std::to_string(size) + " - 32 lies before the start of the file"));
  }
  std::uint8_t length_bytes[8] = {};
  if (auto r = file.read_at(size - 32, length_bytes); !r) return std::unexpected(Pod5FooterError::io(r.error().detail));
  std::int64_t length = 0;
  // Builds the little-endian value from its last byte down, so the host's byte order does not
  // matter: bytes 2, 1, 0, 0, 0, 0, 0, 0 give 258. A set top bit gives a negative length, refused
  // below.
  for (int i = 7; i >= 0; --i) length = static_cast<std::int64_t>((static_cast<std::uint64_t>(length) << 8) | length_bytes[i]);
  // The length comes from the file: it must place the footer inside the file before any
  // buffer is sized from it.
  if (length < 0 || static_cast<std::uint64_t>(length) > size - 32) {
    return std::unexpected(Pod5FooterError::io(std::string(std::strerror(EINVAL)) + ": footer length " +
                                               std::to_string(length) + " does not fit in a file of " +
                                               std::to_string(size) + " bytes"));
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length), 0);
  // The footer ends where its length field starts: in a file of 1000 bytes, a length of 200 puts
  // it at 768.
  if (auto r = file.read_at(size - 32 - static_cast<std::uint64_t>(length), buffer); !r) {
    return std::unexpected(Pod5FooterError::io(r.error().detail));
  }
  return parse(buffer.data(), buffer.size());
}

namespace {

// The verifier checks bounds and termination but not text encoding. Absent strings pass, since
// parse reports each under its own kind.
bool strings_are_utf8(const fb::Footer& footer) {
  for (const flatbuffers::String* s : {footer.file_identifier(), footer.software(), footer.pod5_version()}) {
    if (s != nullptr && !helper::utf8::is_valid(std::string_view(s->c_str(), s->size()))) return false;
  }
  return true;
}

}  // namespace

std::expected<Pod5Footer, Pod5FooterError> Pod5Footer::parse(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(flatbuffers::uoffset_t)) {
    return std::unexpected(Pod5FooterError::invalid_flatbuffer("range error: a buffer of " + std::to_string(size) +
                                                               " bytes cannot hold the root offset"));
  }
  if (size > 0x80000000ULL) {
    return std::unexpected(Pod5FooterError::invalid_flatbuffer("buffer of " + std::to_string(size) +
                                                               " bytes exceeds the verifier's size limit"));
  }
  flatbuffers::Verifier verifier(data, size, /*max_depth=*/64, /*max_tables=*/1000000, /*check_alignment=*/true);
  // The generated accessors follow stored offsets without bounds checks, so no field may be read
  // before this succeeds.
  if (!fb::VerifyFooterBuffer(verifier)) {
    return std::unexpected(Pod5FooterError::invalid_flatbuffer(
        "footer of " + std::to_string(size) +
        " bytes failed verification (an offset, table, vector or string out of range, misaligned or unterminated)"));
  }
  const fb::Footer* root = fb::GetFooter(data);
  if (!strings_are_utf8(*root)) {
    return std::unexpected(Pod5FooterError::invalid_flatbuffer("footer string is not valid UTF-8"));
  }
  Pod5Footer footer;
  // Only an absent field is refused; a string that is present with length zero is accepted. str()
  // copies, so the result outlives the buffer that read frees on return.
  if (root->file_identifier() == nullptr) return std::unexpected(Pod5FooterError::of(Pod5FooterError::Kind::MissingFileIdentifier));
  footer.file_identifier = root->file_identifier()->str();
  if (root->software() == nullptr) return std::unexpected(Pod5FooterError::of(Pod5FooterError::Kind::MissingSoftware));
  footer.software = root->software()->str();
  if (root->pod5_version() == nullptr) return std::unexpected(Pod5FooterError::of(Pod5FooterError::Kind::MissingVersion));
  footer.pod5_version = root->pod5_version()->str();

  const auto* contents = root->contents();
  if (contents == nullptr) return std::unexpected(Pod5FooterError::of(Pod5FooterError::Kind::MissingContents));
  if (contents->size() == 0) return std::unexpected(Pod5FooterError::of(Pod5FooterError::Kind::EmptyContents));
  footer.contents.reserve(contents->size());
  for (const fb::EmbeddedFile* entry : *contents) {
    EmbeddedFile file;
    if (entry != nullptr) {
      // Offsets and lengths are copied unchecked; FeatherReader::open tests them against the file
      // size.
      file.offset = entry->offset();
      file.length = entry->length();
      file.format = entry->format();
      file.content_type = content_type_from_stored(entry->content_type());
    }
    footer.contents.push_back(file);
  }
  return footer;
}

// With several entries of one type, the first in stored order wins.
std::expected<EmbeddedFile, Pod5FooterError> Pod5Footer::find_embedded_file(ContentType type) const {
  for (const auto& entry : contents) {
    if (entry.content_type == type) return entry;
  }
  return std::unexpected(Pod5FooterError::not_found(type));
}

}  // namespace pod5::core::footer
