/*
 * Turns read descriptions into columnar batches and packs already serialised tables into the bytes
 * of a POD5 container. Each schema function fixes a column order that its batch function has to
 * follow, because RecordBatch::make receives the two as parallel lists. build_container records
 * where each table landed and describes those places in the footer, unless the spec overrides
 * them. The synthetic reads and ids depend on their arguments alone, so a test can rebuild the
 * same input at will. Columnar errors become exceptions in check, which lets the builders be used
 * inside expressions.
 */
#include "pod5_writer.hpp"

#include <flatbuffers/flatbuffers.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "columnar/builder.hpp"
#include "pod5_footer_generated.h"
#include "vbz_encoder.hpp"

namespace pod5::testing {

using namespace columnar;

namespace {

// Returns the value of a result or throws with its message, so a test stops at the first columnar
// error instead of going on with a partial batch.
template <class T>
T check(std::expected<T, ColumnarError> r) {
  if (!r) throw std::runtime_error("test POD5 writer: " + r.error().message());
  return std::move(*r);
}
// Overload resolution prefers this non-template for results without a value; the template above
// would have nothing to move out.
void check(std::expected<void, ColumnarError> r) {
  if (!r) throw std::runtime_error("test POD5 writer: " + r.error().message());
}

// Shared by the schema and by dict_column, so that the declared type and the type of the built
// array cannot drift apart. The int16 keys limit a dictionary to 32768 distinct texts.
TypePtr dict_type() { return dictionary(int16(), utf8()); }

// Keys follow the first appearance of each text in `dict`, and repeats are skipped. With dict
// {"a", "b", "a"} the keys are a=0 and b=1, so the values {"b", null, "a"} become {1, null, 0}.
ArrayDataPtr dict_column(const std::vector<std::optional<std::string>>& values, const std::vector<std::string>& dict) {
  std::map<std::string, std::int16_t> key_of;
  StringBuilder dict_builder;
  for (const auto& d : dict) {
    if (key_of.contains(d)) continue;
    // The right side of an assignment is evaluated first, so size() is read before operator[]
    // inserts the text: the first key is 0 and stays equal to the text's position in dict_builder.
    key_of[d] = static_cast<std::int16_t>(key_of.size());
    check(dict_builder.append(d));
  }
  Int16Builder keys;
  for (const auto& v : values) {
    // at() throws std::out_of_range for a text that `dict` lacks, so the dictionary has to cover
    // every non-null value.
    if (v) keys.append(key_of.at(*v));
    else keys.append_null();
  }
  return check(make_dictionary_array(dict_type(), keys.finish(), dict_builder.finish()));
}

// Builds one column from whatever `get` picks out of each read. T is given explicitly by the
// caller and has to agree with the type of the matching field in reads_schema.
template <class T, class Get>
ArrayDataPtr primitive_column(const std::vector<Pod5Read>& reads, Get get) {
  PrimitiveBuilder<T> b;
  for (const auto& r : reads) b.append_optional(get(r));
  return b.finish();
}

}  // namespace

// The positions matter as much as the names: reads_batch pushes its columns in exactly this order,
// so a field added or moved here needs the same change there.
SchemaPtr reads_schema() {
  return schema({
      field("read_id", fixed_size_binary(16)),
      field("signal", list(uint64())),
      field("read_number", uint32()),
      field("start", uint64()),
      field("median_before", float32()),
      field("num_minknow_events", uint64()),
      field("tracked_scaling_scale", float32()),
      field("tracked_scaling_shift", float32()),
      field("predicted_scaling_scale", float32()),
      field("predicted_scaling_shift", float32()),
      field("num_reads_since_mux_change", uint32()),
      field("time_since_mux_change", float32()),
      field("num_samples", uint64()),
      field("channel", uint16()),
      field("well", uint8()),
      field("pore_type", dict_type()),
      field("calibration_offset", float32()),
      field("calibration_scale", float32()),
      field("end_reason", dict_type()),
      field("end_reason_forced", boolean()),
      field("run_info", dict_type()),
  });
}

RecordBatch reads_batch(const std::vector<Pod5Read>& reads, const std::vector<Pod5Read>& all_reads) {
  std::vector<ArrayDataPtr> cols;
  FixedSizeBinaryBuilder ids(16);
  ListBuilder<std::uint64_t> rows;
  for (const auto& r : reads) {
    check(ids.append(std::as_bytes(std::span(r.read_id))));
    check(rows.append(std::span<const std::uint64_t>(r.signal_rows)));
  }
  cols.push_back(ids.finish());
  cols.push_back(rows.finish());
  // The number in a member's name is the zero-based position of its column in reads_schema:
  // column_2 is read_number and column_14 is well. Positions 12, 16 and 17 are the members with
  // descriptive names.
  cols.push_back(primitive_column<std::uint32_t>(reads, [](const Pod5Read& r) { return r.column_2; }));
  cols.push_back(primitive_column<std::uint64_t>(reads, [](const Pod5Read& r) { return r.column_3; }));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.column_4; }));
  cols.push_back(primitive_column<std::uint64_t>(reads, [](const Pod5Read& r) { return r.column_5; }));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.column_6; }));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.column_7; }));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.column_8; }));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.column_9; }));
  cols.push_back(primitive_column<std::uint32_t>(reads, [](const Pod5Read& r) { return r.column_10; }));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.column_11; }));
  cols.push_back(primitive_column<std::uint64_t>(reads, [](const Pod5Read& r) { return r.num_samples; }));
  cols.push_back(primitive_column<std::uint16_t>(reads, [](const Pod5Read& r) { return r.column_13; }));
  cols.push_back(primitive_column<std::uint8_t>(reads, [](const Pod5Read& r) { return r.column_14; }));
  // Takes a pointer to a text member. The values come from this batch but the dictionary from
  // `all_reads`, so `reads` has to be a part of `all_reads` or the key lookup throws. A read
  // without the text adds nothing to the dictionary and gets a null key.
  auto texts = [&](auto member) {
    std::vector<std::optional<std::string>> values;
    std::vector<std::string> dict;
    for (const auto& r : reads) values.push_back(r.*member);
    for (const auto& r : all_reads) {
      if (r.*member) dict.push_back(*(r.*member));
    }
    return dict_column(values, dict);
  };
  cols.push_back(texts(&Pod5Read::column_15));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.calibration_offset; }));
  cols.push_back(primitive_column<float>(reads, [](const Pod5Read& r) { return r.calibration_scale; }));
  cols.push_back(texts(&Pod5Read::column_18));
  BooleanBuilder forced;
  for (const auto& r : reads) forced.append_optional(r.column_19);
  cols.push_back(forced.finish());
  cols.push_back(texts(&Pod5Read::column_20));
  return check(RecordBatch::make(reads_schema(), std::move(cols), static_cast<std::int64_t>(reads.size())));
}

SchemaPtr signal_schema() {
  return schema({field("read_id", fixed_size_binary(16)), field("signal", large_binary()),
                 field("samples", uint32())});
}

// The row count is passed separately from the columns, so an empty `rows` gives a batch of zero
// rows with the same schema.
RecordBatch signal_batch(const std::vector<SignalRow>& rows) {
  FixedSizeBinaryBuilder ids(16);
  LargeBinaryBuilder chunks;
  UInt32Builder counts;
  for (const auto& r : rows) {
    check(ids.append(std::as_bytes(std::span(r.read_id))));
    check(chunks.append(std::as_bytes(std::span(r.compressed))));
    counts.append(r.num_samples);
  }
  return check(RecordBatch::make(signal_schema(), {ids.finish(), chunks.finish(), counts.finish()},
                                 static_cast<std::int64_t>(rows.size())));
}

// The acquisition_id "acq-1" is the text that synthetic_read stores in column_20, the run_info
// column; the two have to change together for reads to refer to this row.
RecordBatch run_info_batch() {
  auto text = [](std::string_view v) {
    StringBuilder b;
    check(b.append(v));
    return b.finish();
  };
  auto stamp = [](std::int64_t ms) {
    Int64Builder b(timestamp(TimeUnit::Millisecond, "UTC"));
    b.append(ms);
    return b.finish();
  };
  auto i16 = [](std::int16_t v) {
    Int16Builder b;
    b.append(v);
    return b.finish();
  };
  auto string_map = [](std::vector<std::pair<std::string, std::string>> entries) {
    StringBuilder keys;
    StringBuilder items;
    for (const auto& [k, v] : entries) {
      check(keys.append(k));
      check(items.append(v));
    }
    // Offsets delimit the entries of each map row. One row needs two of them: {0, 1} for a single
    // entry means that row 0 owns entry 0.
    const std::int32_t offsets[2] = {0, static_cast<std::int32_t>(entries.size())};
    return check(make_map_array(map(utf8(), utf8()), offsets, keys.finish(), items.finish()));
  };
  UInt16Builder rate;
  rate.append(4000);
  std::vector<ArrayDataPtr> cols = {
      text("acq-1"), stamp(1700000000000), i16(2047), i16(-2048), string_map({{"basecall", "none"}}),
      text("experiment"), text("FAB00001"), text("FLO-MIN106"), text("protocol"), text("run-1"),
      stamp(1700000000500), text("sample"), rate.finish(), text("SQK-RNA002"), text("MN00001"),
      text("minion"), text("quorvel tests"), text("host"), text("linux"), string_map({{"device_id", "X1"}}),
  };
  std::vector<FieldPtr> fields;
  const char* names[] = {"acquisition_id", "acquisition_start_time", "adc_max", "adc_min", "context_tags",
                         "experiment_name", "flow_cell_id", "flow_cell_product_code", "protocol_name",
                         "protocol_run_id", "protocol_start_time", "sample_id", "sample_rate", "sequencing_kit",
                         "sequencer_position", "sequencer_position_type", "software", "system_name", "system_type",
                         "tracking_id"};
  // Field types are taken from the built arrays, so only the names can go out of step. `names` has
  // to list one name per column in the order of `cols`, since this loop indexes both with i.
  for (std::size_t i = 0; i < cols.size(); ++i) fields.push_back(field(names[i], cols[i]->type));
  return check(RecordBatch::make(schema(std::move(fields)), std::move(cols), 1));
}

// Layout: signature, tables each starting on a multiple of 8, footer, then a 32-byte tail of
// footer length, 16 zero bytes and the signature again. The overrides change only what the footer
// or the tail declares; the table bytes stay where they are.
std::vector<std::uint8_t> build_container(const ContainerSpec& spec) {
  static constexpr std::uint8_t kSig[8] = {0x8B, 0x50, 0x4F, 0x44, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> out(kSig, kSig + 8);
  if (spec.break_leading_signature) out[1] ^= 0xFF;
  struct Placed {
    std::int64_t offset;
    std::int64_t length;
  };
  std::vector<Placed> placed;
  for (const auto& t : spec.tables) {
    while (out.size() % 8 != 0) out.push_back(0);
    // The recorded length excludes padding. A 13-byte table placed at offset 8 ends at 21, and the
    // next one starts at 24 after three zero bytes.
    placed.push_back({static_cast<std::int64_t>(out.size()), static_cast<std::int64_t>(t.bytes.size())});
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  }
  while (out.size() % 8 != 0) out.push_back(0);

  std::vector<std::uint8_t> footer;
  // A raw footer is copied as it is, so the spec's identifier, software, version and per-table
  // overrides have no effect then.
  if (spec.raw_footer) {
    footer = *spec.raw_footer;
  } else {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<footer_fb::EmbeddedFile>> entries;
    for (std::size_t i = 0; i < spec.tables.size(); ++i) {
      const auto& t = spec.tables[i];
      footer_fb::EmbeddedFileBuilder eb(fbb);
      eb.add_offset(t.offset_override.value_or(placed[i].offset));
      eb.add_length(t.length_override.value_or(placed[i].length));
      eb.add_format(0);
      // FlatBuffers leaves out a scalar equal to its schema default. Forcing defaults around this
      // one field keeps it physically present, so that omit_content_type is what decides whether
      // it is absent.
      if (!t.omit_content_type) fbb.ForceDefaults(true), eb.add_content_type(t.content_type), fbb.ForceDefaults(false);
      entries.push_back(eb.Finish());
    }
    // Strings and vectors have to be finished before FooterBuilder starts its table, as
    // FlatBuffers does not allow building them inside an open one. Null offsets stand in for the
    // parts the spec leaves out, and the matching add calls below are skipped.
    auto contents = spec.has_contents ? fbb.CreateVector(entries) : flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<footer_fb::EmbeddedFile>>>();
    auto id = spec.file_identifier ? fbb.CreateString(*spec.file_identifier) : flatbuffers::Offset<flatbuffers::String>();
    auto sw = spec.software ? fbb.CreateString(*spec.software) : flatbuffers::Offset<flatbuffers::String>();
    auto ver = spec.pod5_version ? fbb.CreateString(*spec.pod5_version) : flatbuffers::Offset<flatbuffers::String>();
    footer_fb::FooterBuilder fb(fbb);
    if (spec.file_identifier) fb.add_file_identifier(id);
    if (spec.software) fb.add_software(sw);
    if (spec.pod5_version) fb.add_pod5_version(ver);
    if (spec.has_contents) fb.add_contents(contents);
    fbb.Finish(fb.Finish());
    footer.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }
  out.insert(out.end(), footer.begin(), footer.end());
  const std::int64_t length = spec.footer_length_override.value_or(static_cast<std::int64_t>(footer.size()));
  // Little-endian whatever the host: a length of 300 (0x12C) is written as 2C 01 and six zero
  // bytes. The cast to unsigned lets a negative override through as its two's complement bits.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * i)));
  out.insert(out.end(), 16, 0);
  out.insert(out.end(), kSig, kSig + 8);
  // Flips the sixth byte of the closing signature, 0x0A to 0xF5, and leaves the opening one alone.
  if (spec.break_trailing_signature) out[out.size() - 3] ^= 0xFF;
  return out;
}

// All four bytes of n are stored, highest first, in bytes 12 to 15. Different n therefore give
// different ids, and the ids sort in the order of n.
Uuid synthetic_id(std::uint32_t n) {
  Uuid id = {0x5e, 0xed, 0x00, 0x01, 0x02, 0x03, 0x44, 0x05, 0x86, 0x07, 0x08, 0x09, 0x0a, 0x00, 0x00, 0x00};
  id[12] = static_cast<std::uint8_t>(n >> 24);
  id[13] = static_cast<std::uint8_t>(n >> 16);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Metadata varies with n so that reads can be told apart: n = 2 gets offset -238,
// "signal_positive" and false, n = 3 gets offset -237, "unblock_mux_change" and true.
ReadWithSignal synthetic_read(std::uint32_t n, std::size_t samples) {
  ReadWithSignal r;
  r.read.read_id = synthetic_id(n);
  r.read.column_2 = n;
  r.read.calibration_offset = -240.0f + static_cast<float>(n);
  r.read.calibration_scale = 0.15f;
  r.read.column_15 = "not_set";
  r.read.column_18 = n % 2 == 0 ? "signal_positive" : "unblock_mux_change";
  r.read.column_19 = n % 3 == 0;
  r.read.column_20 = "acq-1";
  r.samples.resize(samples);
  // Unsigned arithmetic wraps by definition, so the same n yields the same noise on every
  // platform.
  std::uint32_t state = n * 2654435761u + 1;
  for (std::size_t i = 0; i < samples; ++i) {
    state = state * 1664525u + 1013904223u;
    const int wave = static_cast<int>((i / 7) % 40) * 5;
    // A staircase rising by 5 every 7 samples and restarting after 280, with noise from -10 to 10,
    // stays within 390 to 605. Every 997th sample, starting with the first, is raised by 900; such
    // jumps exceed a one-byte delta, so vbz_pack emits both of its code sizes.
    r.samples[i] = static_cast<std::int16_t>(400 + wave + static_cast<int>((state >> 24) % 21) - 10 + (i % 997 == 0 ? 900 : 0));
  }
  return r;
}

// Replaces an existing file. A failed open leaves the stream in a failed state and write then does
// nothing, so the one check afterwards covers it too.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The process id separates test programs running at once, and the atomic counter separates
// objects, even across threads, within one of them.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("quorvel-pod5-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Only the directory itself exists, so `name` has to be a plain file name unless the test has
// created the subdirectory.
std::filesystem::path TempDir::file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const auto p = path_ / name;
  write_file(p, bytes);
  return p;
}

}  // namespace pod5::testing
