#!/usr/bin/env bash
# Checks that no thread of the tool can outlive its run unseen: the source half of a check whose
# other half watches the threads of CI's own runs.
#
# The tool's threads are started through helper/named_thread.hpp: a handle dropped without a join
# ends the process at once, and a thread that has ended without a join is reported as a leak by the
# thread sanitizer when the process ends. A detached thread escapes both: the sanitizer reports
# neither a thread that still runs at the end of the process nor a detached one. So a thread of the
# tool is started only by helper::named_thread and joined; the only exceptions, each named here
# and nowhere else, are
#   the signal thread (helper/src/interrupt.cpp, "signals"): started and detached, it lives as
#       long as the process;
#   its stop deadline's line (helper/src/interrupt.cpp, "deadline-line"): a thread that writes
#       the line and is detached, in a run whose threads did not stop in time;
#   the progress line's ticker (helper/include/helper/spinner.hpp, "progress-tick"): a
#       std::thread of its own (started by named_thread::start_thread_taking_signals_in_body),
#       joined when the spinner stops, but still running when a signal ends the run at once
#       (where no stop is armed, as while the output is finished).
#
# Two checks, as neither sees everything:
#   - This script reads every source file of the tool for a thread started or detached outside
#     helper/include/helper/named_thread.hpp, however it is spelled: a std::thread or
#     std::jthread however its namespace is named (std::, an alias of std, a using directive),
#     std::async, pthread_create, thrd_create, a detach however written (., ->, over several
#     lines), pthread_detach or a thread created detached. The tool's source files are every
#     file of C or C++ code or headers, whatever its extension, in the folders the build
#     compiles the tool from: each module's folder (helper/, columnar/, ..., app/, examples/)
#     with every folder below it, src/ and include/ whole (a folder named tests/, bench/ or
#     fuzz/ below them is compiled into the tool like any other), save only the module's own
#     tests/, bench/ and fuzz/ folders, whose targets are tests, benchmarks and fuzz targets;
#     not testing/ (the test helpers), bench/, tests/, scripts/, cmake/ nor a build folder
#     (build*/, out/). It reads the files as they are on disk, as the build's globs find them,
#     whether git knows them or not. It sees code that no run goes through (an error path), but
#     not what a macro or a library does.
#   - scripts/test.sh loads testing/thread_watch/ into every run of the tool it makes under
#     ThreadSanitizer: every thread those runs start must be helper::named_thread's and joined,
#     or be one of the threads above by name, and every thread the process still has at its end
#     must be one the watch saw start (see testing/thread_watch/thread_watch.c). It sees every
#     thread of those runs however its start or detach is spelled, but only the code they go
#     through. It is the stronger of the two (a spelling or a macro that no pattern here
#     foresees cannot pass it, and it caught the ticker left running, which no reading of the
#     sources shows); the patterns stay for the code that no run of CI goes through.
# Usage: scripts/check-threads.sh [SOURCE_FOLDER] (the checkout that holds this script by
# default). Prints each fault and fails when there is one.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The tool's sources, as named above.
mapfile -t sources < <(find . \( -name .git -o -path './build*' -o -path ./out -o -name node_modules \) -prune -o \
  -type f -printf '%P\n' |
  grep -E '\.(c|cc|cpp|cxx|c\+\+|h|hh|hpp|hxx|h\+\+|inl|ipp|tcc|tpp|inc)$' |
  grep -vE '^(testing|bench|tests|scripts|cmake)/|^[^/]+/(tests|bench|fuzz)/|^\.' |
  LC_ALL=C sort)
if ((${#sources[@]} == 0)); then
  echo "thread check: no sources found"
  exit 1
fi

# The exempt threads, each by the file and the code line (as written, without comments) that
# starts, holds or detaches it; each line must be found exactly once.
exemptions='helper/src/interrupt.cpp	std::thread thread(run_signal_thread, heard);
helper/src/interrupt.cpp	thread.detach();
helper/src/interrupt.cpp	std::thread reporter([&reported] {
helper/src/interrupt.cpp	reporter.detach();
helper/include/helper/spinner.hpp	std::thread ticker_;'

EXEMPTIONS="$exemptions" perl -e '
  use strict;
  use warnings;
  my %exempt = map { $_ => 0 } split /\n/, $ENV{EXEMPTIONS};
  my %exempt_lines;
  my @checks = (
    # A std::thread or std::jthread named through a namespace (std::, an alias, ::std::), save
    # the types that start nothing.
    [qr/::\s*j?thread\b(?!\s*::\s*(?:id|hardware_concurrency|native_handle_type)\b)/,
     "a thread started outside helper::named_thread"],
    # The bare name (after a using directive or declaration), unless it is a variable called
    # thread: a member access, a range-for, an argument.
    [qr/(?<![\w.:])(?<!->)j?thread\b(?!\s*(?:\.|->|::|:|[,;)\]=]))/,
     "a thread started outside helper::named_thread"],
    [qr/\basync\s*\(|\blaunch\s*::\s*async\b/, "a thread started by std::async"],
    [qr/\b(?:pthread_create|thrd_create)\b/, "a thread started outside helper::named_thread"],
    [qr/\bdetach\s*\(|\b(?:pthread_detach|thrd_detach|PTHREAD_CREATE_DETACHED)\b/,
     "a detached thread, which may outlive its run unseen"],
  );
  my $faults = 0;
  for my $file (@ARGV) {
    next if $file eq "helper/include/helper/named_thread.hpp";
    open my $in, "<", $file or die "thread check: $file: $!\n";
    my $code = do { local $/; <$in> };
    # Comments, string and character literals and included header names are not code; blanked
    # with their line breaks kept, so that line numbers stay.
    $code =~ s{(R"([^(\s]*)\(.*?\)\2"|"(?:\\.|[^"\\\n])*"|\x27(?:\\.|[^\x27\\\n]){1,4}\x27|//[^\n]*|/\*.*?\*/|^\s*#\s*include\s*[<"][^\n]*)}
              {my $s = $1; $s =~ s/[^\n]/ /g; $s}gsem;
    my @lines = split /\n/, $code, -1;
    my %seen;
    for my $check (@checks) {
      my ($pattern, $what) = @$check;
      while ($code =~ /$pattern/g) {
        my $line = 1 + (substr($code, 0, $-[0]) =~ tr/\n//);
        next if $seen{"$line $what"}++;
        (my $text = $lines[$line - 1]) =~ s/^\s+|\s+$//g;
        my $key = "$file\t$text";
        if (exists $exempt{$key}) {
          $exempt_lines{$key}{$line} = 1;
          next;
        }
        print "thread check: $file:$line: $what: $text\n";
        $faults++;
      }
    }
  }
  for my $key (sort keys %exempt) {
    my $count = scalar keys %{$exempt_lines{$key} // {}};
    next if $count == 1;
    my ($file, $text) = split /\t/, $key;
    print "thread check: the exempt line \"$text\" is found $count times in $file (once expected):",
      " update the exemptions in scripts/check-threads.sh with the code\n";
    $faults++;
  }
  if ($faults > 0) {
    print "thread check: $faults fault(s): start threads through helper::named_thread::spawn and join",
      " them (leave_to_the_end_of_the_process only on a run that fails)\n";
    exit 1;
  }
  print "thread check: ", scalar @ARGV, " source files, every thread started by helper::named_thread",
    " and joined, or one of the exempt threads\n";
' "${sources[@]}"
