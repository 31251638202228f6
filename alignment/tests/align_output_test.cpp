// Align output records, the JSON-lines writer and the Parquet column buffer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alignment/core/loader/bam.hpp"
#include "alignment/errors/execute_errors.hpp"
#include "alignment/execute/output/arrow_buffer.hpp"
#include "alignment/execute/output/output_data.hpp"
#include "alignment/execute/output/output_writer_jsonl.hpp"
#include "helper/errors.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using alignment::ArrowBuffer;
using alignment::OutputData;
using alignment::OutputError;
using alignment::OutputVariant;
using alignment::OutputWriterJsonl;
using alignment::execute::OutputConfig;
using alignment::execute::WhichToAlign;

namespace {

// Level 1 sets neither flag, level 2 adds sequences and level 3 adds sequences and signal, so
// config(Query, 2) gives {Query, true, false}. A signal without sequences can't be expressed this
// way, which is why the variant test builds that combination by hand.
OutputConfig config(WhichToAlign type, int level) { return OutputConfig{type, level >= 2, level >= 3}; }

// The expected JSON lines and field checks in the tests repeat these literals, so a changed value
// must be changed there too. The query has four letters and the reference three, so swapping the
// two sequences would show up.
alignment::core::loader::BamRead mapped_read() {
  alignment::core::loader::BamRead read;
  read.read_id = "00000000-0000-0000-0000-000000000001";
  read.query_sequence = "ACGU";
  read.mapped = true;
  read.reference_name = "tx1";
  read.reference_start = 17;
  read.reference_seq = "ACG";
  read.is_reverse = true;
  return read;
}

// A record of the configuration's shape with every value present.
OutputData full_record(const OutputConfig& cfg, std::string id = "00000000-0000-0000-0000-000000000001") {
  // Both maps end at 5, the length of this signal, and each has one entry more than its sequence
  // has letters: five for ACGU, four for ACG. Keep that relation when editing either the maps or
  // the sequences in mapped_read.
  const std::vector<std::int16_t> signal = {5, -3, 7, 0, 12};
  return OutputData::from_parts(cfg, std::move(id), OutputData::Map{1, 2, 4, 5, 5},
                                OutputData::Map{2, 3, 5, 5}, mapped_read(), signal);
}

using quorvel_testing::read_file;

// The one file in `dir` (the writer's temporary file before commit).
fs::path only_file(const fs::path& dir) {
  // Directory iteration has no fixed order, so the result is only well defined for a single file.
  // The count is checked with EXPECT because ASSERT can't be used in a function that returns a
  // value; with no file the caller gets an empty path.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? fs::path() : files.front();
}

// Fixes the name handed to the shared helper, so that tests can declare a directory without
// arguments.
class TempDir : public quorvel_testing::TempDir {
 public:
  TempDir() : quorvel_testing::TempDir("quorvel_output_test") {}
};

}  // namespace

// Walks all nine pairs of alignment type and level and checks that the configuration, the printed
// name, the enumerator's number and a built record agree on the variant.
TEST(OutputData, VariantFollowsAlignmentTypeAndLevel) {
  struct Case {
    WhichToAlign type;
    int level;
    OutputVariant variant;
    const char* name;
  };
  // The order of the rows is part of the test, since each row's index is compared with the numeric
  // value of its enumerator: the three types at level 1 take 0 to 2, level 2 takes 3 to 5 and
  // level 3 takes 6 to 8.
  const Case cases[] = {
      {WhichToAlign::Query, 1, OutputVariant::QueryBasic, "QueryBasic"},
      {WhichToAlign::Reference, 1, OutputVariant::RefBasic, "RefBasic"},
      {WhichToAlign::Both, 1, OutputVariant::BothBasic, "BothBasic"},
      {WhichToAlign::Query, 2, OutputVariant::QueryWithSeq, "QueryWithSeq"},
      {WhichToAlign::Reference, 2, OutputVariant::RefWithSeq, "RefWithSeq"},
      {WhichToAlign::Both, 2, OutputVariant::BothWithSeq, "BothWithSeq"},
      {WhichToAlign::Query, 3, OutputVariant::QueryWithSeqAndSig, "QueryWithSeqAndSig"},
      {WhichToAlign::Reference, 3, OutputVariant::RefWithSeqAndSig, "RefWithSeqAndSig"},
      {WhichToAlign::Both, 3, OutputVariant::BothWithSeqAndSig, "BothWithSeqAndSig"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto cfg = config(c.type, c.level);
    EXPECT_EQ(alignment::variant_for(cfg), c.variant);
    EXPECT_EQ(alignment::variant_name(c.variant), c.name);
    // The number itself matters because it appears in error text: BothBasic is row 2, and the
    // writers report such a record as Discriminant(2).
    EXPECT_EQ(static_cast<std::size_t>(c.variant), i);
    const auto record = full_record(cfg);
    EXPECT_EQ(record.variant, c.variant);
    EXPECT_TRUE(record.matches(cfg));
  }
  // Signal without sequences belongs to no variant. This is raised as an exception, unlike the
  // writer and buffer errors, which come back as values.
  EXPECT_THROW(alignment::variant_for(OutputConfig{WhichToAlign::Query, false, true}), helper::errors::FatalError);
}

// full_record always offers both maps, the whole read and the signal, so whatever is missing here
// was dropped by from_parts on account of the configuration.
TEST(OutputData, HoldsOnlyTheValuesOfItsVariant) {
  const auto query = full_record(config(WhichToAlign::Query, 3));
  EXPECT_TRUE(query.query_to_signal && query.query_sequence && query.signal);
  EXPECT_FALSE(query.ref_to_signal || query.ref_name || query.ref_start || query.ref_sequence || query.is_reverse);
  EXPECT_EQ(*query.query_sequence, "ACGU");
  EXPECT_EQ(*query.signal, (std::vector<std::int16_t>{5, -3, 7, 0, 12}));

  const auto reference = full_record(config(WhichToAlign::Reference, 2));
  EXPECT_FALSE(reference.query_to_signal || reference.query_sequence || reference.signal);
  // These fields are optionals compared directly with plain values. An empty optional equals no
  // value, so each line checks presence and content together.
  EXPECT_EQ(reference.ref_name, "tx1");
  EXPECT_EQ(reference.ref_start, 17u);
  EXPECT_EQ(reference.ref_sequence, "ACG");
  EXPECT_EQ(reference.is_reverse, true);

  const auto basic = full_record(config(WhichToAlign::Both, 1));
  EXPECT_TRUE(basic.query_to_signal && basic.ref_to_signal && basic.ref_name && basic.ref_start && basic.is_reverse);
  EXPECT_FALSE(basic.query_sequence || basic.ref_sequence || basic.signal);
}

// Uses the configuration that keeps everything, so that each absence comes from the input: first
// from a missing map, then from the read itself.
TEST(OutputData, AbsentMapsDropTheirSequenceAndBothAbsentDropTheSignal) {
  const std::vector<std::int16_t> signal = {1, 2};
  const auto cfg = config(WhichToAlign::Both, 3);
  // The read still carries a reference sequence, but without the reference map it is dropped. The
  // signal stays as long as one of the two maps is there, and goes only in the next case, where
  // both are missing.
  const auto no_ref = OutputData::from_parts(cfg, "id", OutputData::Map{0, 2}, std::nullopt, mapped_read(), signal);
  EXPECT_TRUE(no_ref.query_sequence.has_value());
  EXPECT_FALSE(no_ref.ref_sequence.has_value());
  EXPECT_TRUE(no_ref.signal.has_value());
  const auto none = OutputData::from_parts(cfg, "id", std::nullopt, std::nullopt, mapped_read(), signal);
  EXPECT_FALSE(none.query_sequence || none.ref_sequence || none.signal);

  // Unmapped BAM read and text that is not UTF-8: absent values, no error.
  auto read = mapped_read();
  read.mapped = false;
  read.reference_name.reset();
  read.reference_start.reset();
  read.reference_seq.reset();
  read.is_reverse.reset();
  // The byte 0xff can't occur in UTF-8. Both maps are passed below, so the missing query sequence
  // is due to its text and not to the rule about absent maps.
  read.query_sequence = std::string("AC\xff", 3);
  const auto odd = OutputData::from_parts(cfg, "id", OutputData::Map{0, 1}, OutputData::Map{0, 1}, read, signal);
  EXPECT_FALSE(odd.ref_name || odd.ref_start || odd.ref_sequence || odd.query_sequence || odd.is_reverse);
}

// Keys are sorted by byte value and not grouped by meaning: read_id falls between the query and
// reference keys because "rea" sorts before "ref", and ref_sequence precedes ref_start because
// "se" sorts before "st". The expected lines are compared whole, so spacing and order both count.
TEST(JsonLines, LinesHoldTheVariantKeysInByteOrder) {
  struct Case {
    OutputConfig cfg;
    std::string line;
  };
  const std::string id = "00000000-0000-0000-0000-000000000001";
  const Case cases[] = {
      {config(WhichToAlign::Query, 1), R"({"query_to_signal":[1,2,4,5,5],"read_id":")" + id + R"("})"},
      {config(WhichToAlign::Both, 2),
       R"({"is_reverse":true,"query_sequence":"ACGU","query_to_signal":[1,2,4,5,5],"read_id":")" + id +
           R"(","ref_name":"tx1","ref_sequence":"ACG","ref_start":17,"ref_to_signal":[2,3,5,5]})"},
      {config(WhichToAlign::Reference, 3),
       R"({"is_reverse":true,"read_id":")" + id +
           R"(","ref_name":"tx1","ref_sequence":"ACG","ref_start":17,"ref_to_signal":[2,3,5,5],"signal":[5,-3,7,0,12]})"},
  };
  for (const auto& c : cases) {
    auto line = OutputWriterJsonl::to_json_line(full_record(c.cfg));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line);
  }
}

// Fills the record by hand instead of through from_parts, which allows absent values and text that
// from_parts would have filtered. An absent value keeps its key with null, so lines of one variant
// share the same keys.
TEST(JsonLines, AbsentValuesAreNullAndTextIsEscaped) {
  OutputData record;
  record.variant = OutputVariant::BothWithSeqAndSig;
  record.read_id = "a\"b\\c\n\x01";
  record.ref_name = "tx\t1";
  record.ref_start = 3;
  auto line = OutputWriterJsonl::to_json_line(record);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"({"is_reverse":null,"query_sequence":null,"query_to_signal":null,"read_id":"a\"b\\c\n\u0001",)"
            R"("ref_name":"tx\t1",)"
            R"("ref_sequence":null,"ref_start":3,"ref_to_signal":null,"signal":null})");

  // 0xc3 opens a two-byte UTF-8 character, but 0x28 is not a valid second byte. from_parts turns
  // such query text into an absent value; here the text is set directly, so it reaches the
  // serializer, which must return an error and no line.
  record.ref_name = std::string("\xc3\x28", 2);
  auto bad = OutputWriterJsonl::to_json_line(record);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), OutputError::Kind::JsonError);
}

// Follows one writer through its whole life: create, five records in batches of two, finalize,
// commit, and then calls that must be refused. The temporary file is read after every record to
// see exactly when lines arrive.
TEST(JsonLines, WritesWholeBatchesAndRefusesWorkAfterFinalize) {
  TempDir dir;
  const auto path = dir / "out.json";
  const auto cfg = config(WhichToAlign::Query, 1);
  auto writer = OutputWriterJsonl::create(path, false, 2, cfg);
  ASSERT_TRUE(writer.has_value());
  // The lines go to a hidden temporary file beside the output until the commit.
  const fs::path temporary = only_file(dir.path());
  EXPECT_TRUE(temporary.filename().string().starts_with(".out.json.tmp-")) << temporary;
  EXPECT_EQ(read_file(temporary), "");
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    auto record = full_record(cfg, "read" + std::to_string(i));
    // The expected line is made before the record is moved into the writer, because its contents
    // can't be relied on afterwards.
    lines.push_back(*OutputWriterJsonl::to_json_line(record) + "\n");
    ASSERT_TRUE(writer->write_record(std::move(record)).has_value());
    // Lines reach the file per full batch of two.
    const std::size_t expected_lines = (i + 1) / 2 * 2;
    // Integer division rounds the count down to whole batches. After the third record (i = 2), 3 /
    // 2 * 2 = 2 lines are in the file and one record is unwritten; after the fourth, four lines
    // are there and none is pending.
    std::string expected;
    for (std::size_t j = 0; j < expected_lines; ++j) expected += lines[j];
    EXPECT_EQ(read_file(temporary), expected) << "after record " << i;
    EXPECT_EQ(writer->unwritten_records(), (i + 1) % 2) << "after record " << i;
  }
  // Five records leave one in a half-filled batch, and finalize has to write it. The output name
  // still doesn't exist at this point; only commit makes it appear.
  ASSERT_TRUE(writer->finalize().has_value());
  EXPECT_EQ(writer->unwritten_records(), 0u);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(read_file(path), lines[0] + lines[1] + lines[2] + lines[3] + lines[4]);
  // The final name is the only entry left, so commit must not leave the temporary file beside it.
  EXPECT_EQ(only_file(dir.path()), path);

  // The braces evaluate the three calls from left to right before the loop starts. Each one must
  // fail by itself, including a second finalize.
  for (auto result : {writer->write_record(full_record(cfg)), writer->flush(), writer->finalize()}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Writer already finalized");
  }
}

// A run without records still has to produce its output, so finalize and commit must work with
// nothing buffered and give a file of zero bytes.
TEST(JsonLines, EmptyRunLeavesAnEmptyFile) {
  TempDir dir;
  auto writer = OutputWriterJsonl::create(dir / "empty.json", false, 10, config(WhichToAlign::Both, 3));
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->finalize().has_value());
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_TRUE(fs::exists(dir / "empty.json"));
  EXPECT_EQ(fs::file_size(dir / "empty.json"), 0u);
}

TEST(JsonLines, CreationChecksExistenceAndTruncatesWithForce) {
  TempDir dir;
  const auto path = dir / "exists.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // the old contents are on disk before the writer looks at the path.
  std::ofstream(path) << "old contents\n";
  auto refused = OutputWriterJsonl::create(path, false, 1, config(WhichToAlign::Query, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "File " + path.string() + " already exists and overwrite is not specified.");
  EXPECT_EQ(read_file(path), "old contents\n");

  auto forced = OutputWriterJsonl::create(path, true, 1, config(WhichToAlign::Query, 1));
  ASSERT_TRUE(forced.has_value());
  // The old file stays whole until the new one is complete and replaces it.
  EXPECT_EQ(read_file(path), "old contents\n");
  ASSERT_TRUE(forced->finalize().has_value());
  ASSERT_TRUE(forced->commit().has_value());
  EXPECT_EQ(read_file(path), "");

  // The parent directory "no" doesn't exist and the writer doesn't create it, so creation fails
  // with an error value.
  auto missing_dir = OutputWriterJsonl::create(dir / "no" / "such.json", false, 1, config(WhichToAlign::Query, 1));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().kind(), OutputError::Kind::FileCreation);
  EXPECT_TRUE(missing_dir.error().message().starts_with("Failed to create output file: "));
}

// The batch size is 1, so an accepted record would reach the file at once. The refused one leaves
// nothing behind and doesn't fail the writer either: finalize and commit still succeed, on an
// empty file.
TEST(JsonLines, RefusesRecordsOfAnotherShape) {
  TempDir dir;
  auto writer = OutputWriterJsonl::create(dir / "o.json", false, 1, config(WhichToAlign::Query, 1));
  ASSERT_TRUE(writer.has_value());
  auto result = writer->write_record(full_record(config(WhichToAlign::Both, 1)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Invalid output schema: OutputData type Discriminant(2) does not match writer OutputSchema "
            "OutputConfig { alignment_type: Query, include_sequences: false, include_signal: false }");
  ASSERT_TRUE(writer->finalize().has_value());
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(fs::file_size(dir / "o.json"), 0u);
}

// Overwrite is on because the device path already exists and would otherwise be refused. With a
// batch size of two the first record is only buffered and succeeds; the second completes the
// block, so the write error surfaces in that call.
TEST(JsonLines, FailedBlockLeavesTheWriterFailed) {
  // /dev/full refuses every write with "No space left on device".
  auto writer = OutputWriterJsonl::create("/dev/full", true, 2, config(WhichToAlign::Query, 1));
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_record(full_record(config(WhichToAlign::Query, 1))).has_value());
  auto failed = writer->write_record(full_record(config(WhichToAlign::Query, 1)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OutputError::Kind::FileCreation);
  EXPECT_EQ(failed.error().message(),
            "Failed to create output file: cannot write /dev/full: No space left on device (os error 28)");
  // Every later operation reports the failure instead of carrying on.
  for (auto later : {writer->write_record(full_record(config(WhichToAlign::Query, 1))), writer->flush(),
                     writer->finalize(), writer->finalize()}) {
    ASSERT_FALSE(later.has_value());
    // The stored error is returned unchanged, even by the second finalize, so a failed writer
    // never answers that it was already finalized.
    EXPECT_EQ(later.error(), failed.error());
  }
}

// The limit is applied in a forked child because it covers the whole process and, with the hard
// limit lowered too, might not be raised again. The child reports through its exit code, with a
// different number for each check, and the parent reads it.
TEST(JsonLines, AFailedBlockLeavesNoPartialLine) {
  TempDir dir;
  const auto path = dir / "limited.json";
  const auto cfg = config(WhichToAlign::Query, 1);
  // Every record in this test uses the default id, so all lines have the same length and the limit
  // can be stated in lines.
  const std::string line = *OutputWriterJsonl::to_json_line(full_record(cfg)) + "\n";
  // In a child: a file-size limit of 2.5 lines lets the first block of two lines through
  // and cuts the second block short.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that the writer can return.
    std::signal(SIGXFSZ, SIG_IGN);
    // A line here is 81 bytes with its newline, so the limit is 405 / 2 = 202. The first block
    // ends at 162 and fits; the second would end at 324 and doesn't.
    const rlim_t limit = line.size() * 5 / 2;
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(10);
    {
      // The writer lives in its own block so that its destructor runs before _exit, which skips
      // destructors. That removes the temporary file, as the parent checks at the end, while the
      // child's copy of dir is never destroyed and leaves the directory to the parent.
      auto writer = OutputWriterJsonl::create(path, false, 2, cfg);
      if (!writer) ::_exit(11);
      // The first two records go out as one block and the third only waits in the next batch, so
      // all three calls must succeed.
      for (int i = 0; i < 3; ++i) {
        if (!writer->write_record(full_record(cfg)).has_value()) ::_exit(12);
      }
      if (writer->write_record(full_record(cfg)).has_value()) ::_exit(13);  // second block fails
      if (writer->finalize().has_value()) ::_exit(14);
      // Another 40 bytes of the third line would fit under the limit, yet the file must hold
      // exactly the two whole lines.
      if (read_file(only_file(dir.path())) != line + line) ::_exit(15);
      // The third record was taken and is lost with its block; the fourth was refused.
      if (writer->unwritten_records() != 1) ::_exit(16);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit code has meaning only if the child ended normally, so this is checked before the code
  // is read. A nonzero code names the check in the child that failed.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The writer, never committed, took its incomplete file with it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Column order is fixed by the schema and differs from the sorted keys of the JSON lines: read_id
// comes first, and is_reverse comes last whenever the reference side is included, even after
// signal.
TEST(ArrowBuffer, SchemaColumnsFollowTheConfiguration) {
  struct Case {
    OutputConfig cfg;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {config(WhichToAlign::Query, 1), {"read_id", "query_to_signal"}},
      {config(WhichToAlign::Reference, 1), {"read_id", "ref_to_signal", "ref_name", "ref_start", "is_reverse"}},
      {config(WhichToAlign::Query, 2), {"read_id", "query_to_signal", "query_sequence"}},
      {config(WhichToAlign::Query, 3), {"read_id", "query_to_signal", "query_sequence", "signal"}},
      {config(WhichToAlign::Both, 1),
       {"read_id", "query_to_signal", "ref_to_signal", "ref_name", "ref_start", "is_reverse"}},
      {config(WhichToAlign::Reference, 3),
       {"read_id", "ref_to_signal", "ref_name", "ref_start", "ref_sequence", "signal", "is_reverse"}},
      {config(WhichToAlign::Both, 3),
       {"read_id", "query_to_signal", "ref_to_signal", "ref_name", "ref_start", "query_sequence", "ref_sequence",
        "signal", "is_reverse"}},
  };
  for (const auto& c : cases) {
    const auto schema = alignment::output_schema(c.cfg);
    std::vector<std::string> names;
    for (const auto& f : schema->fields()) names.push_back(f->name);
    EXPECT_EQ(names, c.columns);
    for (const auto& f : schema->fields()) {
      // These four columns must have a value in every row. The maps, sequences and signal are
      // nullable, since a record may lack them, for instance when a read has no reference map.
      const bool required =
          f->name == "read_id" || f->name == "ref_name" || f->name == "ref_start" || f->name == "is_reverse";
      EXPECT_EQ(f->nullable, !required) << f->name;
      if (f->name == "is_reverse") {
        EXPECT_EQ(f->type->id(), columnar::TypeId::Bool);
      }
    }
  }
}

// Runs two fill and empty cycles on one buffer, with a refused conversion in the middle of the
// first, to show that rows are lost neither by the refusal nor by reuse.
TEST(ArrowBuffer, PushesRowsAndEmptiesIntoOneBatch) {
  const auto cfg = config(WhichToAlign::Both, 3);
  const auto schema = alignment::output_schema(cfg);
  auto buffer = ArrowBuffer::create(cfg);
  ASSERT_TRUE(buffer.push_data(full_record(cfg)).has_value());
  auto partial = full_record(cfg);
  // The reference map and sequence are cleared together, as from_parts would do. Both columns are
  // nullable, so the row is accepted and counted.
  partial.ref_to_signal.reset();
  partial.ref_sequence.reset();
  ASSERT_TRUE(buffer.push_data(partial).has_value());
  EXPECT_EQ(buffer.length(), 2);

  // One encoding too few for the nine fields. The refusal must leave the two buffered rows in
  // place: the batch made after one more push has 3 rows.
  auto wrong = buffer.buffer_to_rowgroupiter(schema, schema->num_fields() - 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Arrow error: The number of encodings must equal the number of fields");

  ASSERT_TRUE(buffer.push_data(full_record(cfg)).has_value());
  auto batch = buffer.buffer_to_rowgroupiter(schema, schema->num_fields());
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(batch->num_rows(), 3);
  EXPECT_EQ(batch->num_columns(), 9);
  // A successful conversion takes the rows out of the buffer, so the next push starts again at 1.
  EXPECT_EQ(buffer.length(), 0);
  // The strand is the last column, one value per row.
  auto strands = columnar::BooleanArray::make(batch->column(8));
  ASSERT_TRUE(strands.has_value());
  EXPECT_EQ(strands->null_count(), 0);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_TRUE(strands->value(i)) << i;
  // The buffer is reusable after a batch.
  ASSERT_TRUE(buffer.push_data(full_record(cfg)).has_value());
  EXPECT_EQ(buffer.length(), 1);
}

TEST(ArrowBuffer, RefusesOtherShapesAndRecordsWithoutReferenceValues) {
  const auto cfg = config(WhichToAlign::Query, 2);
  auto buffer = ArrowBuffer::create(cfg);
  auto mismatch = buffer.push_data(full_record(config(WhichToAlign::Both, 1)));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "Mismatch variants between the buffer (QueryWithSeq) and the output data schema (BothBasic)");
  EXPECT_EQ(buffer.length(), 0);

  // The reference name, start and strand columns are not nullable.
  const auto ref_cfg = config(WhichToAlign::Reference, 1);
  auto ref_buffer = ArrowBuffer::create(ref_cfg);
  // Each entry pairs a column with a function that clears just that value. The lambdas capture
  // nothing, so they convert to plain function pointers and fit in one array.
  const std::pair<const char*, void (*)(OutputData&)> missing[] = {
      {"ref_name", [](OutputData& r) { r.ref_name.reset(); }},
      {"ref_start", [](OutputData& r) { r.ref_start.reset(); }},
      {"is_reverse", [](OutputData& r) { r.is_reverse.reset(); }},
  };
  for (const auto& [what, drop] : missing) {
    // A fresh complete record for each case, so that exactly one value is missing. The buffer is
    // shared by the cases, and its length must still be 0 after each refusal.
    auto record = full_record(ref_cfg);
    drop(record);
    auto refused = ref_buffer.push_data(record);
    ASSERT_FALSE(refused.has_value()) << what;
    EXPECT_EQ(refused.error().kind(), OutputError::Kind::ArrowError) << what;
    EXPECT_EQ(ref_buffer.length(), 0) << what;
  }
}

// The message texts are compared in full, so rewording one means changing it here and in the
// writer and buffer tests that quote it.
TEST(OutputErrors, DisplayTexts) {
  const std::pair<OutputError, std::string> cases[] = {
      {OutputError::file_exists("/x/out.parquet"), "File /x/out.parquet already exists and overwrite is not specified."},
      {OutputError::file_creation("Permission denied (os error 13)"),
       "Failed to create output file: Permission denied (os error 13)"},
      {OutputError::already_finalized(), "Writer already finalized"},
      {OutputError::invalid_output_schema("t"), "Invalid output schema: t"},
      {OutputError::mismatched_variants("RefBasic", "BothBasic"),
       "Mismatch variants between the buffer (RefBasic) and the output data schema (BothBasic)"},
      {OutputError::arrow_error("Capacity exceeded: x"), "Arrow error: Capacity exceeded: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // The debug form is separate from the message: it gives the name of the kind, with its arguments
  // quoted in parentheses if it has some.
  EXPECT_EQ(OutputError::already_finalized().debug(), "AlreadyFinalized");
  EXPECT_EQ(OutputError::mismatched_variants("A", "B").debug(), "MismatchedVariants(\"A\", \"B\")");
}

TEST(RunErrors, WrapTheInnerMessageUnderTheirPrefix) {
  using alignment::AlignmentError;
  using Kind = AlignmentError::Kind;
  // The same inner error is wrapped under every kind, so the expected texts differ only in the
  // prefix. The io and thread_join cases take plain text instead of an inner error.
  const auto inner = OutputError::already_finalized();
  const std::pair<AlignmentError, std::string> cases[] = {
      {AlignmentError::wrap(Kind::Log, inner), "Log error: Writer already finalized"},
      {AlignmentError::wrap(Kind::BamFile, inner), "Bam file error: Writer already finalized"},
      {AlignmentError::wrap(Kind::Pod5Dataset, inner), "Pod5 dataset error: Writer already finalized"},
      {AlignmentError::wrap(Kind::KmerTable, inner), "Kmer table error: Writer already finalized"},
      {AlignmentError::wrap(Kind::Output, inner), "Output error: Writer already finalized"},
      {AlignmentError::wrap(Kind::Loader, inner), "Loader error: Writer already finalized"},
      {AlignmentError::wrap(Kind::Alignment, inner), "Alignment error: Writer already finalized"},
      {AlignmentError::wrap(Kind::Refinement, inner), "Refinement error: Writer already finalized"},
      {AlignmentError::io("Resource temporarily unavailable (os error 11)"),
       "IO error: Resource temporarily unavailable (os error 11)"},
      {AlignmentError::thread_join("writer"), "Failed to join 'writer' thread"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}
