/*
 * Checks how command-line paths are accepted or refused, and the exact texts of the errors. Input
 * files, output files and pod5 searches are tried against real files in a fresh folder for each
 * test, because the outcome depends on links, permissions and the working folder. Output checks
 * are also run for their side effects: a check creates nothing and leaves an existing file as it
 * was. The remaining tests cover extension parsing and error messages, and need no folder.
 */
#include <climits>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper/atomic_output.hpp"
#include "helper/file_handling.hpp"
#include "helper/io.hpp"

namespace fs = std::filesystem;
using helper::errors::PathError;
using helper::io::OutputFormat;
namespace fh = helper::file_handling;

namespace {

// Gives each test its own empty folder and restores the working folder afterwards, since some
// tests change it for the whole process.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the
    // real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quorvel-fh-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Made canonical because results are compared with paths built from root_: if the temporary
    // folder were reached through a link, resolved paths would not match them.
    root_ = fs::canonical(pattern);
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // The working folder is left before it is removed; otherwise a test that moved into root_
    // would leave the process in a deleted folder.
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates missing parent folders and writes a single byte; the tests that expect a file size of
  // 1 rely on that.
  fs::path touch(const fs::path& relative) {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  fs::path mkdir(const fs::path& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  fs::path root_;
  fs::path old_cwd_;
};

// An extension fails in two ways: it is not accepted as a format at all, or it names a format that
// this caller does not allow. With Parquet and Json allowed, "jsonl" is of the first kind and
// "tsv" of the second. Matching is case-sensitive, so "JSON" fails although "json" passes.
TEST(OutputFormat, FromExtension) {
  const std::vector<OutputFormat> align = {OutputFormat::Parquet, OutputFormat::Json};
  EXPECT_EQ(*helper::io::from_ext("parquet", align), OutputFormat::Parquet);
  EXPECT_EQ(*helper::io::from_ext("json", align), OutputFormat::Json);
  struct Case {
    const char* ext;
    PathError::Kind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"jsonl", PathError::Kind::InvalidExtension, "Provided path 'jsonl' has an invalid extension"},
      {"JSON", PathError::Kind::InvalidExtension, "Provided path 'JSON' has an invalid extension"},
      {"", PathError::Kind::InvalidExtension, "Provided path '' has an invalid extension"},
      {"tsv", PathError::Kind::UnexpectedFormat, "Unexpected format tsv (must be one of [Parquet, Json]"},
  };
  for (const auto& c : cases) {
    auto r = helper::io::from_ext(c.ext, align);
    ASSERT_FALSE(r.has_value()) << c.ext;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// An empty extension and none at all are different results: "x." ends in a dot and gives "", while
// the leading dot of ".bam" starts a name and gives nullopt. A dot in a folder name does not
// count.
TEST(Extension, LastDotOfLastComponent) {
  EXPECT_EQ(fh::extension_of("a/b.tar.gz"), "gz");
  EXPECT_EQ(fh::extension_of("x.pod5.bak"), "bak");
  EXPECT_EQ(fh::extension_of("x."), "");
  EXPECT_EQ(fh::extension_of(".bam"), std::nullopt);
  EXPECT_EQ(fh::extension_of("dir.d/name"), std::nullopt);
}

TEST_F(TempDir, InputFileChecks) {
  const fs::path bam = touch("reads.bam");
  touch("reads.sam");
  touch("upper.BAM");
  touch(".bam");
  mkdir("dir.bam");
  // A link is accepted when it leads to a regular file.
  fs::create_symlink(bam, root_ / "link.bam");
  EXPECT_TRUE(fh::check_input_file(bam, "bam").has_value());
  EXPECT_TRUE(fh::check_input_file(root_ / "link.bam", "bam").has_value());
  struct Case {
    const char* name;
    PathError::Kind kind;
    const char* format;
  };
  // A file with another extension is reported with the same kind as one without any. The folder
  // "dir.bam" has the wanted extension and is still refused, since a regular file is required.
  const std::vector<Case> cases = {
      {"missing.bam", PathError::Kind::DoesNotExist, "Provided path '{}' does not exist"},
      {"dir.bam", PathError::Kind::NotAFile, "Provided path '{}' is not a file"},
      {"reads.sam", PathError::Kind::NoExtension, "Extension could not be extracted from path '{}'"},
      {"upper.BAM", PathError::Kind::NoExtension, "Extension could not be extracted from path '{}'"},
      {".bam", PathError::Kind::NoExtension, "Extension could not be extracted from path '{}'"},
  };
  for (const auto& c : cases) {
    const fs::path p = root_ / c.name;
    auto r = fh::check_input_file(p, "bam");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    std::string expected = c.format;
    // Fills the first placeholder with the full path, which is not known until the test has its
    // folder.
    expected.replace(expected.find("{}"), 2, p.string());
    EXPECT_EQ(r.error().message(), expected);
  }
}

TEST_F(TempDir, OutputFileChecks) {
  const std::vector<OutputFormat> align = {OutputFormat::Parquet, OutputFormat::Json};
  const fs::path existing = touch("old.parquet");
  mkdir("outdir");
  struct Case {
    fs::path path;
    PathError::Kind kind;
    std::string message;
  };
  // The cases also fix which complaint wins. "outdir" has no extension but is reported as a
  // directory, so that test comes before the one on the extension. The last path ends in a
  // separator and so has an empty file name, which is reported as a missing extension although no
  // "gone" folder exists.
  const std::vector<Case> cases = {
      {existing, PathError::Kind::FileExists,
       "File '" + existing.string() + "' already exists and force overwrite is disabled"},
      {root_ / "outdir", PathError::Kind::IsDirectory, "Provided path '" + (root_ / "outdir").string() + "' is a directory"},
      {root_ / "nope" / "x.parquet", PathError::Kind::MissingBaseDirectory,
       "Base directory does not exist for '" + (root_ / "nope" / "x.parquet").string() + "'"},
      {root_ / "x", PathError::Kind::NoExtension,
       "Extension could not be extracted from path '" + (root_ / "x").string() + "'"},
      {root_ / "x.", PathError::Kind::InvalidExtension, "Provided path '' has an invalid extension"},
      {root_ / "x.jsonl", PathError::Kind::InvalidExtension, "Provided path 'jsonl' has an invalid extension"},
      {root_ / "x.tsv", PathError::Kind::UnexpectedFormat, "Unexpected format tsv (must be one of [Parquet, Json]"},
      {"/", PathError::Kind::IsDirectory, "Provided path '/' is a directory"},
      {root_ / "gone" / "", PathError::Kind::NoExtension,
       "Extension could not be extracted from path '" + (root_ / "gone" / "").string() + "'"},
  };
  for (const auto& c : cases) {
    auto r = fh::check_output_file(c.path, false, align);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // With force the existing file passes and is left untouched.
  auto forced = fh::check_output_file(existing, true, align);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->first.shown(), existing);
  EXPECT_EQ(forced->second, OutputFormat::Parquet);
  EXPECT_EQ(fs::file_size(existing), 1U);
  auto json = fh::check_output_file(root_ / "new.json", false, align);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->second, OutputFormat::Json);
  // The check decides on the path without creating the file.
  EXPECT_FALSE(fs::exists(root_ / "new.json"));
}

// Paths the system refuses as an output are refused so, naming the output with the system's
// reason; nothing is created, and an existing file stays as it was.
TEST_F(TempDir, OutputPathsAreReadAsTheSystemReadsThem) {
  const std::vector<OutputFormat> align = {OutputFormat::Parquet, OutputFormat::Json};
  const fs::path existing = touch("ex.json");
  // One character more than a single path component may have.
  const std::string long_name(NAME_MAX + 1, 'n');
  // Here each added component stays within NAME_MAX, at 200 characters, so it is the total length
  // that is refused. The loop stops once the path has reached PATH_MAX.
  std::string long_path = root_.string();
  while (long_path.size() < PATH_MAX) long_path += "/" + std::string(200, 'p');
  long_path += ".json";
  const auto reached = [](const fs::path& path, const std::string& reason) {
    return "Io error: Output '" + path.string() + "' cannot be reached: " + reason;
  };
  struct Case {
    fs::path path;
    std::string message;
  };
  // A trailing slash asks for a folder. For a name that does not exist the system answers "Is a
  // directory", as it does when asked to create such a file; for an existing regular file it
  // answers "Not a directory". A trailing "/." must first enter the name before it, so a new name
  // fails with "No such file or directory" instead.
  const std::vector<Case> cases = {
      {root_ / "new.json/", reached(root_ / "new.json/", "Is a directory (os error 21)")},
      {root_ / "ex.json/", reached(root_ / "ex.json/", "Not a directory (os error 20)")},
      {root_ / "ex.json/.", reached(root_ / "ex.json/.", "Not a directory (os error 20)")},
      {root_ / "new.json/.", reached(root_ / "new.json/.", "No such file or directory (os error 2)")},
      {root_ / "new.json/./", reached(root_ / "new.json/./", "No such file or directory (os error 2)")},
      {root_ / "gone/new.json/.", "Base directory does not exist for '" + (root_ / "gone/new.json/.").string() + "'"},
      {root_ / (long_name + ".json"), reached(root_ / (long_name + ".json"), "File name too long (os error 36)")},
      {long_path, reached(long_path, "File name too long (os error 36)")},
  };
  for (const auto& c : cases) {
    // Cut short so that the overlong paths do not flood the failure output.
    SCOPED_TRACE(c.path.string().substr(0, 200));
    // Force only lifts the refusal to overwrite, so the reason must be the same with and without
    // it.
    for (const bool force : {false, true}) {
      const auto r = fh::check_output_file(c.path, force, align);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Compared as a set because the order of a folder listing is unspecified; the empty braces stand
  // for the end iterator.
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(root_), {}), std::set<fs::path>{existing});
  EXPECT_EQ(fs::file_size(existing), 1U);
}

// A link to a descriptor of the process takes the output only where that descriptor is open
// for writing.
TEST_F(TempDir, ALinkToADescriptorOpenOnlyForReadingIsRefused) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "/proc is not mounted";
  const fs::path log = touch("log");
  // Both descriptors are of the same file, so only the mode each was opened with can make the two
  // results differ.
  const int reading = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  const int writing = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  ASSERT_GE(writing, 0);
  fs::create_symlink("/dev/fd/" + std::to_string(reading), root_ / "read.json");
  fs::create_symlink("/dev/fd/" + std::to_string(writing), root_ / "write.json");
  // Both checks run before the descriptors are closed, because the links name them by number. The
  // assertions wait until after closing, so a failure does not leave them open.
  const auto refused = fh::check_output_file(root_ / "read.json", true, {OutputFormat::Json});
  const auto taken = fh::check_output_file(root_ / "write.json", true, {OutputFormat::Json});
  ::close(reading);
  ::close(writing);
  ASSERT_FALSE(refused.has_value());
  // Named by the path given: the descriptor's own link says nothing to the user.
  EXPECT_EQ(refused.error().message(), "Io error: Output '" + (root_ / "read.json").string() +
                                           "' exists and cannot be written: Bad file descriptor (os error 9)");
  EXPECT_TRUE(taken.has_value()) << taken.error().message();
}

// A relative output is walked from the working folder, as the system walks it: a folder above
// it that the user may not search does not matter.
TEST_F(TempDir, ARelativeOutputIsReachedFromTheWorkingFolder) {
  // Root is needed to take on another user's identity in the child.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can enter a folder and then lose the right to search its parent";
  const fs::path closed = mkdir("closed");
  const fs::path work = mkdir("closed/work");
  // Only the owner may search "closed", while anyone may write in "work" below it. A walk from the
  // root folder would therefore fail for another user, and one from the working folder succeeds.
  fs::permissions(closed, fs::perms::owner_all);
  fs::permissions(work, fs::perms::all);
  // The identity is given up in a child process because the change cannot be undone there and
  // would affect the later tests.
  const pid_t child = ::fork();
  // The order matters: the child enters the folder while it may still search the parent, and drops
  // its groups before the user, since changing groups needs root's rights. It leaves by _exit with
  // a code for the step that failed, so that it does not go on to run the rest of the test
  // program.
  if (child == 0) {
    // As "nobody", in a folder it may write, under one it may not search.
    if (::chdir(work.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(90);
    }
    const auto checked = fh::check_output_file("out.json", false, {OutputFormat::Json});
    if (!checked) ::_exit(91);
    // The path shown is absolute even though the walk does not start from the root folder.
    if (checked->first.shown() != work / "out.json") ::_exit(92);
    // Carries the checked path through to a committed file, so that the walk is proved usable for
    // writing as well as for checking.
    auto output = helper::atomic_output::AtomicOutputFile::create(checked->first, false);
    if (!output || !output->commit()) ::_exit(93);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: could not become nobody, 91: refused, 92: another path, 93: not made";
  EXPECT_TRUE(fs::is_regular_file(work / "out.json"));
}

// A relative path is joined to the working folder and its ".." is kept. Removing ".." as text
// could name another file: if "data" were a link, "data/.." would be the parent of its target, not
// the folder holding the link.
TEST_F(TempDir, RelativeOutputPathIsMadeAbsoluteWithoutNormalising) {
  mkdir("data/out");
  fs::current_path(root_ / "data");
  const std::vector<OutputFormat> allowed = {OutputFormat::Parquet};
  auto r = fh::check_output_file("out/x.parquet", false, allowed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.shown(), root_ / "data" / "out" / "x.parquet");
  auto up = fh::check_output_file("../x.parquet", false, allowed);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->first.shown().string(), (root_ / "data").string() + "/../x.parquet");
}

TEST_F(TempDir, Pod5DiscoveryOrderAndSkips) {
  const fs::path a = touch("a.pod5");
  const fs::path b = touch("D/b.pod5");
  const fs::path c = touch("D/sub/c.pod5");
  touch("D/notes.txt");
  touch("D/x.POD5");
  touch("D/x.pod5.bak");
  // The folder itself is not a result; the file inside it is.
  const fs::path y = touch("D/y.pod5/inner.pod5");  // a directory named like a file is searched
  fs::create_symlink(a, root_ / "link.pod5");

  // The missing path is passed over without an error as long as something else is found. The
  // repeated file is kept twice.
  auto r = fh::check_and_get_pod5_input({a, root_ / "D", root_ / "missing.pod5", a, root_ / "link.pod5"});
  ASSERT_TRUE(r.has_value());
  // a first, then D's files in listing order, then a again and the link's target.
  ASSERT_EQ(r->size(), 6U);
  // The six results are a, three files from D, a again, and a once more for the link, so D's files
  // sit at positions 1 to 3.
  EXPECT_EQ(r->front(), a);
  const std::vector<fs::path> from_dir(r->begin() + 1, r->begin() + 4);
  // The listing order is not fixed, so it is compared with a direct search of the same folder; the
  // counts below then prove that the right files are in it.
  EXPECT_EQ(from_dir, fh::parse_directory(root_ / "D"));
  EXPECT_EQ(std::count(from_dir.begin(), from_dir.end(), b), 1);
  EXPECT_EQ(std::count(from_dir.begin(), from_dir.end(), c), 1);
  EXPECT_EQ(std::count(from_dir.begin(), from_dir.end(), y), 1);
  EXPECT_EQ((*r)[4], a);
  EXPECT_EQ((*r)[5], a);
}

// Arguments are not merged: a folder given twice, or along with one of its own subfolders, yields
// the shared files once for each argument, in argument order.
TEST_F(TempDir, Pod5DiscoverySearchesEachPathOnItsOwn) {
  touch("D/b.pod5");
  const fs::path c = touch("D/sub/c.pod5");
  const std::vector<fs::path> from_d = fh::parse_directory(root_ / "D");
  ASSERT_EQ(from_d.size(), 2U);
  // Takes the first list by value, so that from_d stays unchanged for the other cases.
  auto concat = [](std::vector<fs::path> a, const std::vector<fs::path>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<fs::path> args;
    std::vector<fs::path> want;
  };
  // In the last case the roundabout path through ".." gives the same path c as the direct one, so
  // results do not keep the spelling of the argument.
  const std::vector<Case> cases = {
      {{root_ / "D", root_ / "D"}, concat(from_d, from_d)},
      {{root_ / "D", root_ / "D" / "sub"}, concat(from_d, {c})},
      {{root_ / "D" / "sub", root_ / "D"}, concat({c}, from_d)},
      {{root_ / "D" / "sub", root_ / "D" / ".." / "D" / "sub"}, {c, c}},
  };
  for (const auto& k : cases) {
    auto r = fh::check_and_get_pod5_input(k.args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, k.want) << k.args.front() << " then " << k.args.back();
  }
}

TEST_F(TempDir, Pod5DiscoveryEndsOnDirectoryCycles) {
  const fs::path f = touch("top/f.pod5");
  // One link leads back to its own folder and the other to the folder above, so a search that
  // followed them without remembering where it had been would not end. The file must still be
  // found exactly once.
  fs::create_directory_symlink(root_ / "top", root_ / "top" / "loop");
  fs::create_directory_symlink(root_, root_ / "top" / "up");
  auto r = fh::check_and_get_pod5_input({root_ / "top"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<fs::path>{f});
  // Each path's search ends on its own.
  auto twice = fh::check_and_get_pod5_input({root_ / "top", root_ / "top" / "loop"});
  ASSERT_TRUE(twice.has_value());
  // The second argument reaches the file through "loop", yet it is reported by its real path.
  EXPECT_EQ(*twice, (std::vector<fs::path>{f, f}));
}

// An empty folder, a mix of a wrong extension and a missing path, and no arguments at all end in
// the same error: what counts is that nothing was found, not why.
TEST_F(TempDir, Pod5DiscoveryWithNothingUsable) {
  mkdir("empty");
  touch("x.txt");
  for (const std::vector<fs::path>& args :
       {std::vector<fs::path>{root_ / "empty"}, std::vector<fs::path>{root_ / "x.txt", root_ / "gone"},
        std::vector<fs::path>{}}) {
    auto r = fh::check_and_get_pod5_input(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No valid pod5 files found");
  }
}

TEST(CliError, Messages) {
  using helper::errors::CliError;
  // Errors wrapped from another type keep their own text behind a prefix with that type's name,
  // and system errors add the number of the error.
  EXPECT_EQ(CliError::invalid_argument("bam").message(), "Invalid argument for 'bam'");
  EXPECT_EQ(CliError::invalid_value("threads", "0").message(), "Invalid value for argument threads: 0");
  EXPECT_EQ(CliError::path_error(PathError::does_not_exist("/x.bam")).message(),
            "PathError: Provided path '/x.bam' does not exist");
  EXPECT_EQ(CliError::pod5_path_error(helper::errors::Pod5PathError::no_valid_files()).message(),
            "Pod5PathError: No valid pod5 files found");
  EXPECT_EQ(CliError::nested_output_not_parquet().message(), "Nested output is only available for parquet output.");
  EXPECT_EQ(CliError::io(std::make_error_code(std::errc::permission_denied)).message(),
            "Io error: Permission denied (os error 13)");
}

// An empty reason leaves out the colon as well, so the text does not end in a dangling separator.
TEST(FatalError, UnreachableTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "internal error: entered unreachable code"},
      {"CLI restricts output formats to Parquet and TSV",
       "internal error: entered unreachable code: CLI restricts output formats to Parquet and TSV"},
  };
  for (const auto& [reason, text] : cases) {
    try {
      helper::errors::unreachable(reason);
      // Reached only if the call returns instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const helper::errors::FatalError& e) {
      EXPECT_EQ(std::string(e.what()), text);
      // The location must name the caller's file, not the one where the error is raised; the line
      // number is left open so that edits here do not break the test.
      EXPECT_TRUE(e.location.find("file_handling_test.cpp:") != std::string::npos) << e.location;
    }
  }
}

}  // namespace
