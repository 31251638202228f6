// BAM records by read id: the index pass, fetching, and the decoding of one record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <htslib/sam.h>

#include "alignment/core/loader/bam.hpp"
#include "alignment/core/loader/helpers.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "support/bam_writer.hpp"

namespace {

using alignment::core::loader::BamFileLazy;
using alignment::core::loader::BamRead;
using alignment::core::loader::CigarKind;
using alignment::core::loader::CigarOp;
using alignment_testing::AuxBuilder;
using alignment_testing::TempDir;
using alignment_testing::TestRecord;
using alignment_testing::write_bam;

// Flag, reference, position and CIGAR keep the defaults of TestRecord, which decode as an unmapped
// read.
TestRecord unmapped(std::string name, std::string seq, std::vector<std::uint8_t> aux) {
  TestRecord r;
  r.name = std::move(name);
  r.seq = std::move(seq);
  r.aux = std::move(aux);
  return r;
}

// The record lies on the second reference, chrB in the lists used here, at zero-based position 99.
// Flag 16 is the SAM bit for the reverse strand, and 0 means mapped forward.
TestRecord mapped(std::string name, std::string seq, std::string cigar, std::vector<std::uint8_t> aux,
                  bool reverse = false) {
  TestRecord r;
  r.name = std::move(name);
  r.flag = reverse ? 16 : 0;
  r.tid = 1;
  r.pos = 99;
  r.seq = std::move(seq);
  r.cigar = std::move(cigar);
  r.aux = std::move(aux);
  return r;
}

// The tags that decoding needs for an unmapped read: mv, whose first element is the stride and the
// rest the moves, then sm and sd. A mapped read needs MD as well.
std::vector<std::uint8_t> good_tags() { return AuxBuilder().basecall(5, {1, 0, 1, 1}, 1.5F, 2.5F).bytes(); }

const std::vector<alignment_testing::TestReference> kRefs = {{"chrA", 1000}, {"chrB", 2000}};

TEST(BamFileLazy, FetchesRecordsByNameAndDecodesTheirFields) {
  TempDir dir;
  const auto path = dir / "reads.bam";
  auto fwd_tags = AuxBuilder()
                      .basecall(5, {1, 0, 1, 0, 0, 1}, 90.5F, 20.25F)
                      .str("MD", "4G5")
                      .u16("sp", 100)
                      .u8("ts", 20)
                      .i32("ns", 500)
                      .str("pi", "parent")
                      .bytes();
  auto rev_tags = AuxBuilder().basecall(6, {1}, 1.0F, 2.0F).str("MD", "1^T2A0").bytes();
  write_bam(path, kRefs,
            {mapped("fwd", "ACGTACGTAC", "10M", fwd_tags),
             unmapped("*", "ACGT", good_tags()),
             unmapped("plain", "ACGTA", AuxBuilder().array_i8("mv", {4}).f32("sm", 0).f32("sd", 1).bytes()),
             mapped("rev", "AACGTT", "2S1M1D3M", rev_tags, true),
             unmapped("dup", "AAAA", good_tags()),
             mapped("dup", "CCCC", "4M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "4").bytes())});

  // Opening runs the index pass over the whole file. Six records were written: "*" is left out and
  // the second "dup" adds no entry, which leaves four names.
  auto file = BamFileLazy::open(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->read_index().size(), 4U);  // "*" is not indexed, "dup" once
  EXPECT_FALSE(file->read_index().contains("*"));
  EXPECT_EQ(file->reference_names().at(0), "chrA");
  EXPECT_EQ(file->reference_names().at(1), "chrB");

  // Fetch out of file order: every fetch seeks afresh.
  auto rev = file->get("rev");
  ASSERT_TRUE(rev) << rev.error().message();
  EXPECT_EQ(rev->query_sequence, "AACGTT");  // reverse complement of AACGTT is itself
  EXPECT_TRUE(rev->mapped);
  EXPECT_EQ(rev->is_reverse, true);
  // stored: 2S1M1D3M on AACGTT; reference "C" + "T" (deleted) + "GTT" with the mismatch at the last base
  // -> CTGTa forward; sequencing direction: reverse complement, all upper case.
  EXPECT_EQ(rev->reference_seq, "TACAG");
  EXPECT_EQ(rev->reference_len, 5U);
  // The stored CIGAR 2S1M1D3M comes back with its operations in reverse order, so that it runs
  // along the read in sequencing direction like the reference sequence above.
  const std::vector<CigarOp> rev_cigar = {{CigarKind::M, 3}, {CigarKind::D, 1}, {CigarKind::M, 1}, {CigarKind::S, 2}};
  EXPECT_EQ(rev->cigar, rev_cigar);
  EXPECT_EQ(rev->stride, 6);
  // One move for a read of six bases is accepted: decoding does not compare the move table with
  // the sequence length.
  EXPECT_EQ(rev->moves, std::vector<bool>{true});

  auto fwd = file->get("fwd");
  ASSERT_TRUE(fwd) << fwd.error().message();
  EXPECT_EQ(fwd->read_id, "fwd");
  EXPECT_EQ(fwd->query_sequence, "ACGTACGTAC");
  EXPECT_EQ(fwd->query_length, 10U);
  EXPECT_EQ(fwd->stride, 5);
  EXPECT_EQ(fwd->moves, (std::vector<bool>{true, false, true, false, false, true}));
  EXPECT_FLOAT_EQ(fwd->sm, 90.5F);
  EXPECT_FLOAT_EQ(fwd->sd, 20.25F);
  EXPECT_EQ(fwd->pi, "parent");
  // The three tags were written as u16, u8 and i32; the reader accepts any integer width and
  // returns 64-bit unsigned values.
  EXPECT_EQ(fwd->sp, 100U);
  EXPECT_EQ(fwd->ts, 20U);
  EXPECT_EQ(fwd->ns, 500U);
  EXPECT_EQ(fwd->is_reverse, false);
  EXPECT_EQ(fwd->reference_name, "chrB");
  // The stored position 99 is zero-based, while the decoded start counts from one.
  EXPECT_EQ(fwd->reference_start, 100U);
  // MD 4G5 means four matches, a reference G where the read has A, then five matches. The base
  // taken from MD appears in lower case and the matching ones are copied from the read.
  EXPECT_EQ(fwd->reference_seq, "ACGTgCGTAC");
  EXPECT_EQ(fwd->cigar, (std::vector<CigarOp>{{CigarKind::M, 10}}));
  ASSERT_NE(fwd->record, nullptr);

  auto plain = file->get("plain");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->mapped);
  EXPECT_EQ(plain->stride, 4);
  // The mv array held only the stride 4. That is valid and gives an empty move table, whereas an
  // mv array without any element is an error.
  EXPECT_TRUE(plain->moves.empty());
  // Missing sp and ts read as 0, which trims nothing, but a missing ns stays unset, since 0 would
  // be a real end position.
  EXPECT_EQ(plain->sp, 0U);
  EXPECT_EQ(plain->ts, 0U);
  EXPECT_FALSE(plain->ns);
  EXPECT_FALSE(plain->pi);
  EXPECT_FALSE(plain->is_reverse);
  EXPECT_FALSE(plain->reference_seq);
  EXPECT_FALSE(plain->cigar);
  // All four getters are called while this list is built. On an unmapped read each must hold an
  // error, and the message differs only in the field name.
  for (const auto& [label, message] : std::vector<std::pair<std::string, std::string>>{
           {"reference_seq", plain->get_reference_seq().error().message()},
           {"reference_len", plain->get_reference_len().error().message()},
           {"reference_name", plain->get_reference_name().error().message()},
           {"reference_start", plain->get_reference_start().error().message()}}) {
    EXPECT_EQ(message, "Read not mapped - unable to retrieve " + label);
  }

  auto dup = file->get("dup");
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_EQ(dup->query_sequence, "AAAA");  // the first record of a name wins
  EXPECT_FALSE(dup->mapped);

  auto missing = file->get("nope");
  ASSERT_FALSE(missing);
  // The error carries the requested name, and it comes from the index lookup rather than from a
  // record in the file.
  EXPECT_EQ(missing.error().message(), "Id not found in index: nope");
  // A failed fetch leaves the file usable.
  EXPECT_TRUE(file->get("fwd"));
}

TEST(BamFileLazy, IndexPositionsHoldAcrossManyCompressedBlocks) {
  TempDir dir;
  const auto path = dir / "many.bam";
  std::vector<TestRecord> records;
  const std::string bases = "ACGT";
  // Each record takes about 368 bytes, so the file holds roughly 1.1 million bytes of data. A BGZF
  // block holds at most 65536, so the records spread over more than 16 blocks and index positions
  // must name a block as well as an offset inside it.
  for (int i = 0; i < 3000; ++i) {
    std::string seq(200, 'A');
    for (std::size_t j = 0; j < seq.size(); ++j) seq[j] = bases[(i * 7 + j * 3 + j / 5) % 4];
    // The base pattern repeats for every fourth i, so sequences alone cannot tell read1 from
    // read5. The sm tag carries i itself and identifies the record.
    records.push_back(unmapped("read" + std::to_string(i), seq, AuxBuilder().basecall(5, {1}, float(i), 1).bytes()));
  }
  write_bam(path, kRefs, records);
  auto file = BamFileLazy::open(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->read_index().size(), 3000U);
  // The order jumps from the last record to the first and back, and asks for 777 twice, so a fetch
  // that relied on where the previous one left the file would return the wrong record.
  for (int i : {2999, 0, 1500, 1, 2998, 777, 777}) {
    auto read = file->get("read" + std::to_string(i));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->query_sequence, records[static_cast<std::size_t>(i)].seq);
    EXPECT_FLOAT_EQ(read->sm, float(i));
  }
}

TEST(BamFileLazy, OpeningSomethingThatIsNotABamFileFails) {
  TempDir dir;
  {
    // The stream is a temporary and is closed at the end of this statement, so the text is on disk
    // before the file is opened below.
    std::ofstream(dir / "text.bam") << "this is not a BAM file\n";
  }
  for (const auto& path : {dir / "text.bam", dir / "absent.bam"}) {
    auto file = BamFileLazy::open(path);
    ASSERT_FALSE(file) << path;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // text after the prefix differs between the two causes.
    EXPECT_EQ(file.error().message().rfind("IO error: ", 0), 0U) << file.error().message();
  }
}

TEST(BamFileLazy, TruncatedRecordsFailTheOpeningPass) {
  TempDir dir;
  const auto good = dir / "good.bam";
  write_bam(good, kRefs, {unmapped("a", "ACGT", good_tags()), unmapped("b", "ACGT", good_tags())});
  // Rewrite the file uncompressed-in-BGZF form is awkward; cut the compressed file instead.
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto cut = dir / "cut.bam";
  // Of the 40 bytes cut off, 28 are the empty end-of-file block and the other 12 belong to the end
  // of the last data block, which can then no longer be unpacked. The index pass reads to the end
  // of the file, so the damage shows on opening and not at the first fetch.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 40);
  auto file = BamFileLazy::open(cut);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("IO error: ", 0), 0U) << file.error().message();
}

// One record's bytes as they stand in the stream (block size first): unmapped, no CIGAR,
// with `l_seq` claimed in the fixed fields and `body` zero bytes after the name, whatever they
// need. An empty name stores a name field of length 0.
std::vector<std::uint8_t> raw_block(std::string_view name, std::int32_t l_seq, std::size_t body,
                                    std::optional<std::int32_t> block_size = std::nullopt) {
  std::vector<std::uint8_t> out;
  // Copies a value in the byte order of the host, which matches BAM only on a little-endian
  // machine. The argument's type decides how many bytes are written, hence the explicit type in
  // each call below; a wrong width would shift every later field.
  auto put = [&](auto v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
  };
  // The stored name length includes the terminating zero, so "fields" takes 7 bytes.
  const std::size_t name_field = name.empty() ? 0 : name.size() + 1;
  // The block size counts what follows it, not itself: 32 bytes of fixed fields, the name and the
  // body. For "fields" with a body of 4 that is 32 + 7 + 4 = 43. A caller may pass another value
  // to make the block size contradict the data.
  put(block_size.value_or(static_cast<std::int32_t>(32 + name_field + body)));
  put(std::int32_t{-1});                            // reference index
  put(std::int32_t{-1});                            // position
  put(static_cast<std::uint8_t>(name_field));       // name length
  put(std::uint8_t{0});                             // mapping quality
  put(std::uint16_t{4680});                         // bin
  put(std::uint16_t{0});                            // CIGAR operations
  put(std::uint16_t{4});                            // flags: unmapped
  // Written as claimed, whatever the body holds; a test can so announce 1000 bases and supply 4
  // bytes.
  put(l_seq);
  put(std::int32_t{-1});
  put(std::int32_t{-1});
  put(std::int32_t{0});
  out.insert(out.end(), name.begin(), name.end());
  if (!name.empty()) out.push_back(0);
  out.insert(out.end(), body, 0);
  return out;
}

// Sets the n_cigar of a record made by raw_block.
void put_n_cigar(std::vector<std::uint8_t>& block, std::uint16_t n_cigar) { std::memcpy(block.data() + 16, &n_cigar, 2); }

// Only the raw bytes are filled in. The name and fields a reader sees come from those bytes, not
// from the other members of TestRecord.
TestRecord raw(std::vector<std::uint8_t> bytes) {
  TestRecord r;
  r.raw_block = std::move(bytes);
  return r;
}

// Returns the file as it lies on disk, still compressed. Binary mode keeps newline translation
// from altering the bytes on platforms that have it.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Records that a strict BAM reader refuses whole (a CIGAR string whose query length differs
// from the sequence's, fields that overrun their block) fail only their own read; the records
// around them are still indexed and fetched.
TEST(BamFileLazy, ARecordWithUnusableFieldsFailsOnlyItsOwnRead) {
  TempDir dir;
  const auto path = dir / "refused.bam";
  // The MD of ten matches fits the plain 10M records. "longer" uses it too, but its CIGAR runs out
  // of bases before MD matters.
  const auto md10 = AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "10").bytes();
  // A CIGAR string of more than 65535 operations is stored as <length>S<span>N with the real
  // operations in tag CG.
  const auto long_cigar =
      AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "8").array_u32("CG", {(4u << 4) | 0, (2u << 4) | 1, (4u << 4) | 0}).bytes();
  // "longer" asks for base index 10 of a 10-base read. "fields" claims 1000 bases, which need 500
  // bytes of packed sequence and 1000 of qualities. "shorter" covers only 5 bases, which is
  // accepted. In "split" the placeholder 10S8N stands for 4M2I4M, each operation stored as length
  // << 4 | code: it uses 10 bases of the read and 8 of the reference.
  write_bam(path, kRefs,
            {mapped("before", "ACGTACGTAC", "10M", md10),
             mapped("longer", "ACGTACGTAC", "15M", md10),
             raw(raw_block("fields", 1000, 4)),
             raw(raw_block("", 0, 0)),
             mapped("shorter", "ACGTACGTAC", "5M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "5").bytes()),
             mapped("split", "ACGTACGTAC", "10S8N", long_cigar),
             mapped("after", "ACGTACGTAC", "10M", md10)});

  auto file = BamFileLazy::open(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->read_index().size(), 6U);  // the record without a name is skipped

  struct Case {
    const char* id;
    std::string error;      // "" for success
    std::string reference;  // on success
  };
  // For "split", 4M2I4M takes bases 0 to 3 and 6 to 9 of the read and skips the two inserted ones,
  // which gives ACGT + GTAC. "before" and "after" come last, so they are fetched once other
  // fetches have already failed.
  const std::vector<Case> cases = {
      {"longer",
       "Could not initialize BamRead: Failed to reconstruct the reference sequence: Query sequence index out of "
       "bounds: 10 (len=10)",
       ""},
      {"fields",
       "IO error: record 'fields' has an l_seq of 1000 that does not fit its block_size of 43: 1500 bytes of sequence "
       "and qualities, 4 bytes left after the read name and CIGAR operations",
       ""},
      {"shorter", "", "ACGTA"},
      {"split", "", "ACGTGTAC"},
      {"before", "", "ACGTACGTAC"},
      {"after", "", "ACGTACGTAC"},
  };
  for (const auto& c : cases) {
    auto read = file->get(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.id << ": " << read.error().message();
      EXPECT_EQ(read->reference_seq, c.reference) << c.id;
    } else {
      ASSERT_FALSE(read) << c.id;
      EXPECT_EQ(read.error().message(), c.error) << c.id;
    }
  }
  // Fetched again because the reads of the loop above are gone. The CIGAR must be the one from tag
  // CG, not the stored placeholder.
  auto split = file->get("split");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->cigar, (std::vector<CigarOp>{{CigarKind::M, 4}, {CigarKind::I, 2}, {CigarKind::M, 4}}));
  EXPECT_FALSE(alignment::core::loader::helpers::find_tag(
                   {bam_get_aux(split->record.get()), static_cast<std::size_t>(bam_get_l_aux(split->record.get()))}, "CG"))
      << "the CG tag is consumed";
}

// memcpy is used because fields in the stream sit at arbitrary, often unaligned offsets. The
// result is right on a little-endian host, the byte order of BAM.
std::int32_t i32_at(const std::string& data, std::size_t at) {
  std::int32_t v = 0;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

template <class T>
void put_at(std::string& data, std::size_t at, T value) {
  // Overwrites in place, so the data keeps its length and later offsets stay valid. T must be the
  // exact width of the field, or the neighbouring field is damaged as well.
  std::memcpy(data.data() + at, &value, sizeof value);
}

// Where the header of BAM data stores its number of references.
std::size_t n_ref_offset(const std::string& data) { return 8 + static_cast<std::size_t>(i32_at(data, 4)); }

// Where each record of BAM data begins (at its block size), in file order.
std::vector<std::size_t> record_offsets(const std::string& data) {
  // The walk trusts the lengths stored in the data, so it works only on intact data. The tests
  // compute offsets first and damage a copy afterwards.
  std::size_t at = n_ref_offset(data);
  const std::int32_t n_ref = i32_at(data, at);
  at += 4;
  // A reference entry is a 4-byte name length, the name with its zero, and a 4-byte sequence
  // length: 8 bytes plus the name.
  for (std::int32_t i = 0; i < n_ref; ++i) at += 8 + static_cast<std::size_t>(i32_at(data, at));
  std::vector<std::size_t> offsets;
  // The block size does not count its own 4 bytes, so the next record begins at 4 + block size.
  for (; at < data.size(); at += 4 + static_cast<std::size_t>(i32_at(data, at))) offsets.push_back(at);
  return offsets;
}

// Only a file that ends before its data does is called truncated: in a complete file, a length
// that does not match the data after it is named.
TEST(BamFileLazy, ALengthThatDoesNotMatchTheDataOfACompleteFileIsNotCalledTruncation) {
  TempDir dir;
  const auto written = dir / "written.bam";
  // Reference names longer than a record's fixed fields: read as records, they take the data
  // after them along.
  write_bam(written, {{std::string(40, 'a'), 1000}, {std::string(50, 'b'), 500}},
            {unmapped("r0", "ACGT", good_tags()), unmapped("r1", "ACGT", good_tags()),
             unmapped("r2", "ACGT", good_tags())});
  // The damage is applied to the unpacked data, which is then compressed again. The blocks
  // themselves stay valid, and only the lengths inside the data are wrong.
  const std::string data = alignment_testing::bgzf_data(written);
  const auto records = record_offsets(data);
  // The cases below index records[1], so a wrong count has to end the test here.
  ASSERT_EQ(records.size(), 3U);

  std::string larger_block = data;
  // The enlarged block runs past the third record and beyond the end of the data. The expected
  // number of remaining bytes is counted from just after this 4-byte size field.
  put_at(larger_block, records[1], i32_at(data, records[1]) + 1000);
  std::string no_references = data;
  // With zero references, the reader takes the first reference entry for a record. Its name length
  // 41 passes as a block size, being above the 32 bytes of fixed fields. After those 41 bytes
  // comes the reference length 1000, which is then read as the next block size: hence the 1000 in
  // the expected message.
  put_at(no_references, n_ref_offset(data), std::int32_t{0});
  const std::string complete = "the file is complete (it ends with its end-of-file marker)";
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> whole;  // parts of the message for the complete file
  };
  // Virtual positions depend on how the data was compressed, so the messages are checked in parts
  // around them. The third case adds 2 bytes where a block size would need 4.
  const std::vector<Case> cases = {
      {"a record's block size 1000 bytes too large", larger_block,
       {"the record at virtual position ", "has a block size of " + std::to_string(i32_at(data, records[1]) + 1000) +
                                               " bytes, but only " + std::to_string(data.size() - records[1] - 4) +
                                               " bytes follow it, and " + complete +
                                               ": the block size does not match the data that follows"}},
      {"a header without its references", no_references,
       {"has a block size of 1000 bytes, but only ", complete + ": the block size does not match the data"}},
      {"two bytes after the last record", data + std::string("\x01\x02", 2),
       {"the last 2 bytes of the data, at virtual position ",
        "are too few for a record's block size, and " + complete +
            ": the length of the record or header before them does not match the data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "damaged.bam";
    alignment_testing::write_bgzf(path, c.data);
    auto file = BamFileLazy::open(path);
    ASSERT_FALSE(file);
    const std::string message = file.error().message();
    for (const auto& part : c.whole) EXPECT_NE(message.find(part), std::string::npos) << message;
    // The end-of-file marker is present here, so the message must blame the length and not the
    // file's end.
    EXPECT_EQ(message.find("truncated"), std::string::npos) << message;

    // The same data without the end-of-file block: the file may have been cut there.
    const std::string bytes = file_bytes(path);
    const auto cut = dir / "cut.bam";
    // The last 28 bytes are the empty end-of-file block. The data before it is unchanged, and only
    // the missing marker turns the same mismatch into a report of truncation.
    write_bytes(cut, bytes.substr(0, bytes.size() - 28));
    auto cut_file = BamFileLazy::open(cut);
    ASSERT_FALSE(cut_file);
    EXPECT_NE(cut_file.error().message().find(": it is truncated"), std::string::npos) << cut_file.error().message();
  }
}

// A record whose own lengths do not place its fields fails its read with an error that names
// that length, not with errors about fields read from the wrong place; the records around it
// are fetched as usual.
TEST(BamFileLazy, ARecordWithADamagedLengthNamesIt) {
  TempDir dir;
  const auto written = dir / "written.bam";
  // The record "mapped" has a 7-byte name field, 3 CIGAR operations and 10 bases, and "unmapped"
  // has 10 bases and no CIGAR. These are the true values that the expected messages name.
  write_bam(written, kRefs,
            {mapped("mapped", "ACGTACGTAC", "4M2I4M", AuxBuilder().basecall(5, {1, 0, 1}, 0, 1).str("MD", "8").bytes()),
             unmapped("unmapped", "ACGTACGTAC", good_tags()), unmapped("after", "ACGT", good_tags())});
  const std::string data = alignment_testing::bgzf_data(written);
  const auto records = record_offsets(data);
  ASSERT_EQ(records.size(), 3U);
  const std::string mapped_size = std::to_string(i32_at(data, records[0]));
  const std::string unmapped_size = std::to_string(i32_at(data, records[1]));
  enum class Length { LReadName, NCigar, LSeq };
  // indexed_as is the name the index pass finds in the damaged record. It differs from the written
  // name only where l_read_name cuts it: 5 bytes of "mapped" leave "mappe".
  struct Case {
    const char* what;
    std::size_t record;
    Length length;
    std::int64_t value;
    const char* indexed_as;
    std::string message;
  };
  // A wrong length shifts all fields behind it. An n_cigar of 2 starts the sequence 4 bytes early;
  // an l_seq of 7 takes 4 + 7 = 11 bytes for bases and qualities where 10 bases take 5 + 10 = 15,
  // so the tags seem to begin 4 bytes early. The reader tries which value of that one length makes
  // the fields fit the block and reports it.
  const std::vector<Case> cases = {
      {"l_read_name beyond the name", 0, Length::LReadName, 12, "mapped",
       "record 'mapped' has an l_read_name of 12, but its read name and terminating zero take 7 bytes"},
      {"l_read_name inside the name", 0, Length::LReadName, 5, "mappe",
       "record 'mappe' has an l_read_name of 5 that ends inside its read name (no terminating zero)"},
      {"n_cigar one short", 0, Length::NCigar, 2, "mapped",
       "record 'mapped' has an n_cigar of 2 that does not fit its block_size of " + mapped_size +
           ": its fields fit with an n_cigar of 3"},
      {"n_cigar far too large", 0, Length::NCigar, 60000, "mapped",
       "record 'mapped' has an n_cigar of 60000 that does not fit its block_size of " + mapped_size +
           ": its fields fit with an n_cigar of 3"},
      {"l_seq of a mapped read too small", 0, Length::LSeq, 6, "mapped",
       "record 'mapped' has an l_seq of 6 that does not fit its block_size of " + mapped_size +
           ": its fields fit with an l_seq of 10"},
      {"l_seq of an unmapped read too small", 1, Length::LSeq, 7, "unmapped",
       "record 'unmapped' has an l_seq of 7 that does not fit its block_size of " + unmapped_size +
           ": its fields fit with an l_seq of 10"},
      {"l_seq of an unmapped read too large", 1, Length::LSeq, 11, "unmapped",
       "record 'unmapped' has an l_seq of 11 that does not fit its block_size of " + unmapped_size +
           ": its fields fit with an l_seq of 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = data;
    const std::size_t fields = records[c.record] + 4;  // after the block size
    // Offsets within the fixed fields: the name length at 8, the number of CIGAR operations at 12,
    // the sequence length at 16. The casts set the stored widths of 1, 2 and 4 bytes; 60000 fits
    // the middle one only because it is unsigned.
    switch (c.length) {
      case Length::LReadName: put_at(damaged, fields + 8, static_cast<std::uint8_t>(c.value)); break;
      case Length::NCigar: put_at(damaged, fields + 12, static_cast<std::uint16_t>(c.value)); break;
      case Length::LSeq: put_at(damaged, fields + 16, static_cast<std::int32_t>(c.value)); break;
    }
    const auto path = dir / "damaged.bam";
    alignment_testing::write_bgzf(path, damaged);
    auto file = BamFileLazy::open(path);
    // Opening succeeds because the index pass steps from record to record by block size, which
    // these cases leave intact.
    ASSERT_TRUE(file) << file.error().message();
    auto read = file->get(c.indexed_as);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "IO error: " + c.message);
    for (const char* other : {"mapped", "unmapped", "after"}) {
      // The string_view makes this a comparison of text rather than of pointers. The index lookup
      // is needed for the "mappe" case, where no record is indexed as "mapped".
      if (other != std::string_view(c.indexed_as) && file->read_index().contains(other)) {
        EXPECT_TRUE(file->get(other)) << other;
      }
    }
  }
}

// An n_cigar that places the CIGAR operations past the end of the block: the search for a
// length that would fit reads nothing outside the block (the damaged record is the file's
// largest, so its block ends where the reader's buffer does), and only that read fails.
TEST(BamFileLazy, CigarOperationsPastTheBlockAreNeverRead) {
  TempDir dir;
  const auto path = dir / "n_cigar_past_block.bam";
  std::vector<std::uint8_t> damaged = raw_block("r", 0, 200);  // zero bytes: valid 0M operations
  // The CIGAR operations would take 4 * 65535 = 262140 bytes, while the block of 32 + 2 + 200 =
  // 234 bytes leaves 200 after the name. The number is patched in afterwards, since raw_block
  // writes 0.
  put_n_cigar(damaged, 65535);
  write_bam(path, kRefs, {raw(std::move(damaged)), unmapped("after", "ACGT", good_tags())});
  auto file = BamFileLazy::open(path);
  ASSERT_TRUE(file) << file.error().message();
  auto read = file->get("r");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "IO error: record 'r' has an n_cigar of 65535 that does not fit its block_size of 234: 262140 bytes of "
            "CIGAR operations, 200 bytes left after the read name");
  EXPECT_TRUE(file->get("after"));
}

// A block size below the fixed fields of a record leaves no way to find the records after it.
TEST(BamFileLazy, ARecordThatLosesTheStreamFailsTheOpening) {
  TempDir dir;
  const auto path = dir / "lost.bam";
  // Record "b" claims 8 bytes, less than the 32 of its fixed fields. Other damaged records fail
  // alone because their block size still leads to the next record; here "c" can no longer be
  // located, so the whole file is refused.
  write_bam(path, kRefs,
            {unmapped("a", "ACGT", good_tags()), raw(raw_block("b", 0, 0, 8)), unmapped("c", "ACGT", good_tags())});
  auto file = BamFileLazy::open(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("IO error: ", 0), 0U) << file.error().message();
  EXPECT_NE(file.error().message().find("block size of 8 bytes"), std::string::npos) << file.error().message();
}

// A file cut at a block boundary reads like a complete one up to the cut: only the missing
// end-of-file block tells, and the file is then reported as probably truncated.
TEST(BamFileLazy, AFileWithoutItsEndOfFileBlockIsReportedAsTruncated) {
  TempDir dir;
  const auto path = dir / "whole.bam";
  std::vector<TestRecord> records;
  for (int i = 0; i < 2000; ++i) {
    std::string seq(300, 'A');
    for (std::size_t j = 0; j < seq.size(); ++j) seq[j] = "ACGT"[(i * 7 + j * 3 + j / 5) % 4];
    records.push_back(unmapped("read" + std::to_string(i), seq, good_tags()));
  }
  // Each record takes about 520 bytes, so the file holds roughly a million bytes of data in well
  // over six blocks, and several can be dropped with records still left.
  write_bam(path, kRefs, records);
  const auto blocks = alignment_testing::bgzf_blocks(file_bytes(path));
  ASSERT_GT(blocks.size(), 6U);
  ASSERT_EQ(blocks.back().size(), 28U);  // the empty end-of-file block

  // Dropping 1 block removes only the end-of-file marker and loses no record. Dropping 3 removes
  // two blocks of records as well.
  for (std::size_t dropped : {0, 1, 3}) {
    std::string bytes;
    // Adding dropped to i, rather than subtracting it from the size, keeps the unsigned arithmetic
    // from wrapping.
    for (std::size_t i = 0; i + dropped < blocks.size(); ++i) bytes += blocks[i];
    const auto cut = dir / ("cut" + std::to_string(dropped) + ".bam");
    write_bytes(cut, bytes);
    auto file = BamFileLazy::open(cut);
    // A missing marker is reported through eof_marker_missing() and is not an error of its own.
    // The cut has to fall between two records, as one split by it would fail the opening.
    ASSERT_TRUE(file) << dropped << ": " << file.error().message();
    EXPECT_EQ(file->eof_marker_missing(), dropped > 0) << dropped;
    const std::size_t indexed = file->read_index().size();
    // Two truth values are compared: all records are indexed exactly when no block of records was
    // dropped.
    EXPECT_EQ(indexed == records.size(), dropped < 2) << dropped;
    ASSERT_GT(indexed, 0U);
    // Names are numbered in file order, so the count of indexed records is also the number of the
    // first lost one. The last kept record must be complete, and the next must be unknown to the
    // index.
    EXPECT_TRUE(file->get("read" + std::to_string(indexed - 1)));
    if (indexed < records.size()) {
      EXPECT_EQ(file->get("read" + std::to_string(indexed)).error().message(),
                "Id not found in index: read" + std::to_string(indexed));
    }
  }
  EXPECT_EQ(alignment::core::loader::missing_eof_marker_warning("x/cut.bam"),
            "BAM file 'x/cut.bam' has no end-of-file marker: it is probably truncated");
}

// A gzip file that is not made of BGZF blocks cannot be read by position: refused at once.
TEST(BamFileLazy, AGzipFileWithoutBgzfBlocksIsRefused) {
  TempDir dir;
  const auto path = dir / "reads.bam";
  write_bam(path, kRefs, {unmapped("a", "ACGT", good_tags()), unmapped("b", "ACGT", good_tags())});
  // The same BAM data in an ordinary gzip stream. It unpacks correctly from the start, but it
  // lacks the independent blocks that a virtual position points into, so fetching by position is
  // impossible.
  const std::string plain = alignment_testing::as_plain_gzip(file_bytes(path));
  const auto gz = dir / "plain.bam";
  write_bytes(gz, plain);
  auto file = BamFileLazy::open(gz);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "IO error: '" + gz.string() + "' is not a BGZF-compressed BAM file");
}

// expected leaves out the prefix that all decoding errors share; the test adds it before comparing
// the whole text.
struct RecordCase {
  const char* what;
  TestRecord record;
  std::string expected;  // "" for success
};

std::vector<std::uint8_t> truncated_field() {
  // a field header claiming a 32-bit value with only two bytes left
  return {'x', 'x', 'i', 1, 2};
}

TEST(BamRead, DecodingErrorsCarryTheExactTexts) {
  const std::string prefix = "Could not initialize BamRead: ";
  // Tags are sought one after another: mv, sm, sd, then the optional ones. A search walks the
  // fields until it meets its tag, so a damaged field matters only to searches that reach it. The
  // basecall tags with one move take 10 + 7 + 7 = 24 bytes, which is why a damaged field placed
  // after them is reported at byte 24.
  std::vector<RecordCase> cases = {
      {"no mv", unmapped("r0", "ACGT", AuxBuilder().f32("sm", 0).f32("sd", 1).bytes()),
       "Tag 'mv' was not found in bam record"},
      {"mv of i32 beyond i16", unmapped("r1", "ACGT", AuxBuilder().array_i32("mv", {5, 1, 40000}).f32("sm", 0).f32("sd", 1).bytes()),
       "IO error: i32 value 40000 cannot fit in i16"},
      {"mv of i32 below i16", unmapped("r1b", "ACGT", AuxBuilder().array_i32("mv", {5, -40000}).f32("sm", 0).f32("sd", 1).bytes()),
       "IO error: i32 value -40000 cannot fit in i16"},
      {"mv of floats", unmapped("r2", "ACGT", AuxBuilder().array_f32("mv", {5, 1}).f32("sm", 0).f32("sd", 1).bytes()),
       "Could not extract tag 'mv': Expected UInt, got Array"},
      {"mv of u8", unmapped("r3", "ACGT", AuxBuilder().array_u8("mv", {5, 1}).f32("sm", 0).f32("sd", 1).bytes()),
       "Could not extract tag 'mv': Expected UInt, got Array"},
      {"mv scalar", unmapped("r4", "ACGT", AuxBuilder().i8("mv", 5).f32("sm", 0).f32("sd", 1).bytes()),
       "Could not extract tag 'mv': Expected UInt, got Int8"},
      {"mv empty", unmapped("r5", "ACGT", AuxBuilder().array_i8("mv", {}).f32("sm", 0).f32("sd", 1).bytes()),
       "Tag 'mv' was found, but could not be extacted: the move table is empty"},
      {"sm integer", unmapped("r6", "ACGT", AuxBuilder().array_i8("mv", {5}).i8("sm", 3).f32("sd", 1).bytes()),
       "Could not extract tag 'sm': Expected float, got Int8"},
      {"sd string", unmapped("r7", "ACGT", AuxBuilder().array_i8("mv", {5}).f32("sm", 3).str("sd", "1").bytes()),
       "Could not extract tag 'sd': Expected float, got String"},
      {"no sd", unmapped("r8", "ACGT", AuxBuilder().array_i8("mv", {5}).f32("sm", 3).bytes()),
       "Tag 'sd' was not found in bam record"},
      {"pi integer", unmapped("r9", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).i8("pi", 1).bytes()),
       "Could not extract tag 'pi': Expected String, got Int8"},
      {"ts float", unmapped("r10", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).f32("ts", 1).bytes()),
       "Could not extract tag 'ts': Expected UInt, got Float"},
      {"ns hex", unmapped("r11", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).hex("ns", "1A").bytes()),
       "Could not extract tag 'ns': Expected UInt, got Hex"},
      {"sp char", unmapped("r12", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).character("sp", 'x').bytes()),
       "Could not extract tag 'sp': Expected UInt, got Character"},
      {"sp array", unmapped("r12b", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).array_i8("sp", {1}).bytes()),
       "Could not extract tag 'sp': Expected UInt, got Array"},
      {"truncated field before mv", unmapped("r13", "ACGT", AuxBuilder().raw(truncated_field()).bytes()),
       "Tag 'mv' was found, but could not be extacted: auxiliary field 'xx' at byte 0 is truncated"},
      {"double field before mv", unmapped("r14", "ACGT", AuxBuilder().raw({'x', 'd', 'd', 0, 0, 0, 0, 0, 0, 0, 0}).basecall(5, {1}, 0, 1).bytes()),
       "Tag 'mv' was found, but could not be extacted: auxiliary field 'xd' has an unsupported type 'd' (byte 100)"},
      {"unknown type before sm", unmapped("r15", "ACGT", AuxBuilder().array_i8("mv", {5}).raw({'x', 'q', '?', 1}).f32("sm", 0).bytes()),
       "Tag 'sm' was found, but could not be extacted: auxiliary field 'xq' has an unsupported type '?' (byte 63)"},
      {"unprintable bytes before sm", unmapped("r15b", "ACGT", AuxBuilder().array_i8("mv", {5}).raw({0xff, 0x01, 0xfe, 1}).f32("sm", 0).bytes()),
       "Tag 'sm' was found, but could not be extacted: auxiliary field '\\xff\\x01' has an unsupported type '\\xfe' (byte 254)"},
      {"array count beyond the block", unmapped("r16", "ACGT", AuxBuilder().raw({'m', 'v', 'B', 'c', 0xff, 0xff, 0xff, 0x7f, 5, 1}).bytes()),
       "Tag 'mv' was found, but could not be extacted: auxiliary field 'mv' at byte 0 is truncated"},
      {"array of unknown element type", unmapped("r17", "ACGT", AuxBuilder().raw({'m', 'v', 'B', 'q', 1, 0, 0, 0, 5}).bytes()),
       "Tag 'mv' was found, but could not be extacted: auxiliary array 'mv' has an invalid element type (byte 113)"},
      {"string without end", unmapped("r18", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).raw({'p', 'i', 'Z', 'a', 'b'}).bytes()),
       "Tag 'pi' was found, but could not be extacted: auxiliary field 'pi' at byte 24 has no terminating zero"},
      {"header cut short", unmapped("r19", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).raw({'p', 'i'}).bytes()),
       "Tag 'pi' was found, but could not be extacted: auxiliary field at byte 24 is truncated"},
      {"mapped without MD", mapped("r20", "ACGT", "4M", good_tags()), "Tag 'MD' was not found in bam record"},
      {"MD not a string", mapped("r21", "ACGT", "4M", AuxBuilder().basecall(5, {1}, 0, 1).i32("MD", 4).bytes()),
       "Could not extract tag 'MD': Expected String, got Int32"},
      {"bad MD", mapped("r22", "ACGT", "4M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "2a1").bytes()),
       "Failed to reconstruct the reference sequence: Invalid char: 97"},
      {"MD beyond the CIGAR", mapped("r23", "ACGT", "4M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "4T").bytes()),
       "Failed to reconstruct the reference sequence: Reference sequence index out of bounds: 4 (len=4)"},
      {"reverse with IUPAC base", mapped("r24", "ACRT", "4M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "4").bytes(), true),
       "Failed to set up the reverse complement (Unexpected ascii value 82"},
      {"forward with IUPAC base", mapped("r25", "ACRT", "4M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "4").bytes()), ""},
      {"sp of -1", unmapped("r26", "ACGT", AuxBuilder().basecall(5, {1}, 0, 1).i8("sp", -1).bytes()), ""},
      {"mv of 16 and 32 bits", unmapped("r27", "ACGT", AuxBuilder().array_i32("mv", {5, 1, -32768, 32767}).f32("sm", 0).f32("sd", 1).bytes()), ""},
  };
  TestRecord no_tid = mapped("r30", "ACGT", "4M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "4").bytes());
  // A record flagged as mapped but with reference index -1 has no reference name, and this is a
  // separate error from an index outside the list.
  no_tid.tid = -1;
  cases.push_back({"mapped without reference", no_tid, "Reference name was not found"});
  TestRecord bad_tid = no_tid;
  // The copy needs a name of its own: the index keeps the first record of a name, so a second
  // "r30" would not be fetched.
  bad_tid.name = "r31";
  // The file has two references, so the valid indexes are 0 and 1.
  bad_tid.tid = 7;
  cases.push_back({"unknown reference index", bad_tid, "No value found in reference sequence index for key 7"});
  TestRecord no_pos = mapped("r32", "ACGT", "4M", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "4").bytes());
  // In BAM, position -1 stands for an unset start. Position 0 is a valid one, the first base of
  // the reference.
  no_pos.pos = -1;
  cases.push_back({"mapped without start", no_pos, "Reference start position was not found"});
  TestRecord bad_op = mapped("r33", "ACGT", "", AuxBuilder().basecall(5, {1}, 0, 1).str("MD", "4").bytes());
  // The operations are given as raw numbers, length << 4 | code: first 4M, then length 1 with code
  // 9. The message counts operations from zero, so the second one is at position 1.
  bad_op.raw_cigar = {(4U << 4) | 0U, (1U << 4) | 9U};
  cases.push_back({"CIGAR code 9", bad_op, "Could not extract cigar operations: invalid operation code 9 at position 1"});

  TempDir dir;
  const auto path = dir / "cases.bam";
  std::vector<TestRecord> records;
  // All cases share one file. A record that cannot be decoded must therefore not hinder the
  // opening or the fetching of the others.
  for (const auto& c : cases) records.push_back(c.record);
  write_bam(path, {{"chrA", 1000}, {"chrB", 2000}}, records);
  auto file = BamFileLazy::open(path);
  ASSERT_TRUE(file) << file.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = file->get(c.record.name);
    if (c.expected.empty()) {
      EXPECT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), prefix + c.expected);
    }
  }
  auto sp = file->get("r26");
  ASSERT_TRUE(sp);
  // The signed byte -1 is widened with its sign and then read as unsigned, which gives 2^64 - 1
  // rather than 255. Decoding accepts the value; joining the signal later reports the overflow.
  EXPECT_EQ(sp->sp, std::numeric_limits<std::uint64_t>::max());
  auto wide = file->get("r27");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->stride, 5);
  // An mv array of 32-bit integers is accepted while its values fit 16 bits, and -32768 and 32767
  // are the exact limits. Any value other than zero counts as a move, negative ones too.
  EXPECT_EQ(wide->moves, (std::vector<bool>{true, true, true}));
  auto iupac = file->get("r25");
  ASSERT_TRUE(iupac);
  // The forward read keeps its ambiguous base R. Only the reverse strand needs a complement, and
  // there the same base is an error.
  EXPECT_EQ(iupac->query_sequence, "ACRT");
}

// The index leaves out records named "*", so a fetch through the file cannot reach this error. The
// record is built in memory and handed to from_record directly.
TEST(BamRead, ARecordNamedStarHasNoReadId) {
  alignment::core::loader::BamRecordPtr record(bam_init1());
  ASSERT_NE(record, nullptr);
  const auto aux = good_tags();
  // The last argument only reserves room for the tags; bam_set1 neither writes them nor counts
  // them in l_data. The next two lines must therefore copy them to the end of the data and then
  // raise l_data, or the decoder would see a record without tags.
  ASSERT_GE(bam_set1(record.get(), 1, "*", 4, -1, -1, 0, 0, nullptr, -1, -1, 0, 4, "ACGT", nullptr, aux.size()), 0);
  std::memcpy(record->data + record->l_data, aux.data(), aux.size());
  record->l_data += static_cast<int>(aux.size());
  // Ownership of the record passes to from_record, so record must not be used after this line.
  auto read = BamRead::from_record(std::move(record), {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Could not extract read id");
}

TEST(TagHelpers, TypedValuesAndErrors) {
  using namespace alignment::core::loader::helpers;
  auto aux = AuxBuilder()
                 .i8("a1", -1)
                 .u8("a2", 200)
                 .i16("a3", -2)
                 .u16("a4", 60000)
                 .i32("a5", -3)
                 .u32("a6", 4000000000U)
                 .f32("f1", 0.5F)
                 .str("s1", "hello")
                 .str("s2", "caf\xC3\xA9 \xFF!")
                 .bytes();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Signed tags are widened with their sign before they are read as unsigned: -1, -2 and -3 become
  // the three largest 64-bit values. The unsigned a4 and a6 keep their value although their top
  // bit is set.
  const std::map<std::string, std::uint64_t> uints = {
      {"a1", max}, {"a2", 200}, {"a3", max - 1}, {"a4", 60000}, {"a5", max - 2}, {"a6", 4000000000ULL}};
  for (const auto& [tag, value] : uints) {
    auto v = get_uint_tag(aux, tag);
    ASSERT_TRUE(v) << tag;
    EXPECT_EQ(*v, value) << tag;
  }
  EXPECT_FLOAT_EQ(*get_float_tag(aux, "f1"), 0.5F);
  EXPECT_EQ(*get_str_tag(aux, "s1"), "hello");
  EXPECT_EQ(*get_str_tag(aux, "s2"), "caf\xC3\xA9 \xEF\xBF\xBD!");  // invalid UTF-8 replaced
  // The type stored in the record decides, not whether the value could be converted: an integer is
  // refused as a float. The message names the stored type.
  EXPECT_EQ(get_float_tag(aux, "a6").error().message(), "Could not extract tag 'a6': Expected float, got UInt32");
  EXPECT_EQ(get_str_tag(aux, "f1").error().message(), "Could not extract tag 'f1': Expected String, got Float");
  EXPECT_EQ(get_uint_tag(aux, "s1").error().message(), "Could not extract tag 's1': Expected UInt, got String");
  EXPECT_EQ(get_uint_tag(aux, "zz").error().message(), "Tag 'zz' was not found in bam record");
  // A record without any tags gives the same error as one that lacks just this tag, not an error
  // about truncated data.
  EXPECT_EQ(get_uint_tag({}, "zz").error().message(), "Tag 'zz' was not found in bam record");
}

TEST(TagHelpers, ReverseComplement) {
  using alignment::core::loader::helpers::reverse_complement;
  // Lower case letters are accepted and come out in upper case, and N is its own complement.
  EXPECT_EQ(*reverse_complement("ACGTNacgtn"), "NACGTNACGT");
  EXPECT_EQ(*reverse_complement(""), "");
  // Each text has one unacceptable character, and its byte value ends the message. U is among
  // them, so the function takes the DNA alphabet only.
  for (const auto& [text, byte] : std::vector<std::pair<std::string, int>>{{"AC=T", 61}, {"A-", 45}, {"AUG", 85}, {"xA", 120}}) {
    auto r = reverse_complement(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "Failed to set up the reverse complement (Unexpected ascii value " + std::to_string(byte));
  }
}

TEST(TagHelpers, Utf8LossyReplacesEachIllFormedSequence) {
  using alignment::core::loader::helpers::utf8_lossy;
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  // A complete three-byte character passes through unchanged.
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(utf8_lossy("a\x80z"), "a" + r + "z");
  EXPECT_EQ(utf8_lossy("\xE2\x82z"), r + "z");  // a cut-short sequence is one replacement
  // The byte ED may be followed only by 80 to 9F, so A0 does not continue it. No two of these
  // bytes form the start of a valid character, and each is replaced on its own.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);  // surrogates are not allowed
  // Three bytes of a valid four-byte character that ends too early: one replacement for the whole
  // beginning, not one per byte.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r);
}

TEST(LoaderError, WrapsItsInnerErrorsUnderTheirPrefixes) {
  using alignment::error::loader_errors::LoaderError;
  using alignment::error::loader_errors::bam_errors::BamFileError;
  using alignment::error::loader_errors::bam_errors::BamReadError;
  using alignment::error::loader_errors::bam_errors::RefSeqReconstructError;
  EXPECT_EQ(LoaderError::from(BamReadError::read_id_missing()).message(), "Bam read error: Could not extract read id");
  EXPECT_EQ(LoaderError::from(BamFileError::id_not_found("x")).message(), "Bam file error: Id not found in index: x");
  EXPECT_EQ(LoaderError::from(RefSeqReconstructError::empty_query()).message(),
            "Bam ref seq reconstruction error: Empty query sequence");
  EXPECT_EQ(LoaderError::from(pod5::Pod5ReadError{"signal"}).message(),
            "Pod5 read error: Field 'signal' is missing or null");
  const auto dataset = pod5::error::dataset::Pod5DatasetError::empty_path_list();
  // The inner text is taken from the error itself, so this line fixes only the prefix and not the
  // wording of the pod5 library.
  EXPECT_EQ(LoaderError::from(dataset).message(), "Pod5 index error: " + dataset.message());
  // This conversion adds the prefix that errors from decoding a fetched record carry.
  EXPECT_EQ(BamFileError::from_bam_read(BamReadError::tag_not_found("mv")).message(),
            "Could not initialize BamRead: Tag 'mv' was not found in bam record");
  EXPECT_EQ(BamFileError::record_access("Block size 0, index corresponds to EOF.").message(),
            "Could not access record: Block size 0, index corresponds to EOF.");
  // The first argument is the id found in the record, the second the one that was asked for.
  EXPECT_EQ(BamFileError::id_mismatch("a", "b").message(), "Id of extracted read does not match the wanted id: a vs b");
  EXPECT_EQ(BamFileError::read_id_missing().message(), "Could not extract read ID from record");
}

// Real data: every record of the direct-RNA files decodes; the DNA file without shift and
// scale tags fails every read with the missing-tag error.
TEST(BamFileLazyRealData, Rna002RecordsDecode) {
  for (const char* name : {"rna002/wt1.bam", "rna002/kd2.bam"}) {
    QUORVEL_REQUIRE_SHARED_FILE(path, name);
    auto file = BamFileLazy::open(path);
    ASSERT_TRUE(file) << file.error().message();
    // With an empty index the loop below would run no checks and the test would pass.
    ASSERT_FALSE(file->read_index().empty());
    for (const auto& [id, pos] : file->read_index()) {
      auto read = file->get(id);
      ASSERT_TRUE(read) << id << ": " << read.error().message();
      EXPECT_EQ(read->read_id, id);
      EXPECT_EQ(read->stride, 5);
      EXPECT_EQ(read->query_sequence.size(), read->query_length);
      EXPECT_TRUE(read->mapped);
      // is_reverse is optional, and an empty one does not equal false; the line thus also requires
      // that the strand was set.
      EXPECT_EQ(read->is_reverse, false);
      ASSERT_TRUE(read->reference_seq);
      EXPECT_EQ(read->reference_seq->size(), *read->reference_len);
      // Deletions and insertions must be resolved into real bases, with no gap character left in
      // the reference.
      EXPECT_EQ(read->reference_seq->find('-'), std::string::npos);
    }
  }
}

TEST(BamFileLazyRealData, DnaReverseStrandAndMissingTags) {
  QUORVEL_REQUIRE_SHARED_FILE(can, "dna_r10/can_mappings.bam");
  auto file = BamFileLazy::open(can);
  ASSERT_TRUE(file) << file.error().message();
  int reverse = 0;
  for (const auto& [id, pos] : file->read_index()) {
    auto read = file->get(id);
    ASSERT_TRUE(read) << id << ": " << read.error().message();
    if (read->is_reverse.value_or(false)) {
      ++reverse;
      // reverse-strand references come back in upper case
      for (char c : *read->reference_seq) EXPECT_TRUE(c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N') << c;
    }
  }
  // The exact count proves that the upper-case check above ran on real reverse-strand reads.
  EXPECT_EQ(reverse, 4);

  QUORVEL_REQUIRE_SHARED_FILE(simplex, "dna_r10/simplex_reads_mapped.bam");
  auto bad = BamFileLazy::open(simplex);
  ASSERT_TRUE(bad) << bad.error().message();
  ASSERT_FALSE(bad->read_index().empty());
  for (const auto& [id, pos] : bad->read_index()) {
    auto read = bad->get(id);
    ASSERT_FALSE(read) << id;
    // The tag mv is looked up before sm, so an error about sm also shows that each of these reads
    // has a usable move table.
    EXPECT_EQ(read.error().message(), "Could not initialize BamRead: Tag 'sm' was not found in bam record");
  }
}

}  // namespace
