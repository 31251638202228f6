// Coverage feedback for libFuzzer in builds by g++.
//
// g++ instruments code for fuzzing with -fsanitize-coverage=trace-pc, a call to
// __sanitizer_cov_trace_pc() at the start of every basic block; the libFuzzer runtime refuses
// that form. This file implements the call over a table of 8-bit counters registered with
// libFuzzer as inline counters: each transition from one block to the next (the pair of their
// return addresses, hashed) bumps one counter, so that libFuzzer sees edge coverage as it does
// with its own instrumentation. Collisions only merge a few edges. The addresses are taken
// relative to the program's start, so that every run of a program maps each edge to the same
// counter wherever the program is loaded: a run from a fixed seed then repeats exactly.
//
// In a program without the libFuzzer runtime (tests of a fuzzing build) the registration calls
// resolve to the sanitizer runtime's empty defaults and the counters are never read.
//
// The file also ignores the comparisons of floating-point values that g++'s trace-cmp reports.
//
// Built without coverage instrumentation (the shim must not call itself) and without the
// sanitizers (it runs at every block).
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounterBits = 17;
constexpr std::size_t kCounters = std::size_t{1} << kCounterBits;

alignas(64) std::uint8_t counters[kCounters];
// One (address, flags) pair per counter, as libFuzzer's table of instrumented places wants it.
// The addresses are the counter indices plus one: they only tell places apart. No flag marks a
// function entry, so libFuzzer does not try to name them.
std::uintptr_t places[2 * kCounters];

thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" {

// The first byte of the program's image, placed by the linker. Instrumented code is linked
// into the program itself, never into a shared library.
extern const char __executable_start[];

void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

__attribute__((no_sanitize("address", "undefined", "thread"))) void __sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                     reinterpret_cast<std::uintptr_t>(__executable_start);
  // Fibonacci hashing spreads nearby addresses over the table.
  const std::uintptr_t hashed = (block * 0x9E3779B97F4A7C15ULL) >> (64 - kCounterBits);
  std::uint8_t& counter = counters[hashed ^ previous_block];
  // Saturating: a counter that wrapped to zero would hide a hot edge.
  counter = static_cast<std::uint8_t>(counter + (counter != 0xFF));
  previous_block = hashed >> 1;
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {

__attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < kCounters; ++i) places[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(places, places + 2 * kCounters);
}

}  // namespace
