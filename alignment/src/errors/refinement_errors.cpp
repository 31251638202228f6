/*
 * Builds and renders the errors of signal refinement, from k-mer table loading through banding to
 * rescaling. Named factories fill general-purpose fields such as first, second and text, and
 * message() later reads the same fields back by kind, so a factory and its message branch form a
 * pair that must change together. Errors nest by value or in variants, and RefinementError is the
 * outermost layer: its message() calls the inner ones and each adds a prefix.
 */
#include "alignment/errors/refinement_errors.hpp"

#include <fmt/format.h>

#include <utility>

#include "alignment/execute/refine_settings.hpp"
#include "helper/display.hpp"

namespace alignment::errors {

namespace {
// Merges several lambdas into one visitor by inheriting from them and exposing all their call
// operators. std::visit then picks by the type held, and an alternative that no lambda accepts
// stops the build instead of failing at run time.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
}  // namespace

// The offending k goes into the general value field, which position_out_of_bounds uses for a
// position instead. Designated initialisers must follow the order in which the fields are
// declared, so reordering the struct breaks these three factories.
BinaryKmerError BinaryKmerError::invalid_k(std::uint64_t k) {
    return {.kind = Kind::InvalidK, .value = k, .length = 0, .nucleotide = {}};
}
// Takes a string rather than a char, so the offending character can be given in any readable form.
BinaryKmerError BinaryKmerError::invalid_nucleotide(std::string character) {
    return {.kind = Kind::InvalidNucleotide, .value = 0, .length = 0, .nucleotide = std::move(character)};
}
// Here length carries k, the bound that value was checked against: position 7 with k 5 reads
// "Position out of bounds: 7 (k=5)".
BinaryKmerError BinaryKmerError::position_out_of_bounds(std::uint64_t position, std::uint64_t k) {
    return {.kind = Kind::PositionOutOfBounds, .value = position, .length = k, .nucleotide = {}};
}

std::string BinaryKmerError::message() const {
    switch (kind) {
        case Kind::InvalidK:
            return fmt::format("Invalid k: {} (max. length is 32)", value);
        case Kind::InvalidNucleotide:
            return fmt::format("Invalid nucleotide: {}", nucleotide);
        case Kind::PositionOutOfBounds:
            return fmt::format("Position out of bounds: {} (k={})", value, length);
    }
    return {};
}

// Starts from a default-constructed error and sets just the fields its kind prints; the other
// factories of this type work the same way. The text is moved in, which is why it is taken by
// value.
KmerTableError KmerTableError::io(std::string what) {
    KmerTableError e;
    e.kind = Kind::Io;
    e.text = std::move(what);
    return e;
}
// Meant for kinds whose message uses no further data: FileIsEmpty, EmptyKmer and ArgMax. With
// another kind the message would show default field values as if they were real.
KmerTableError KmerTableError::simple(Kind kind) {
    KmerTableError e;
    e.kind = kind;
    return e;
}
KmerTableError KmerTableError::even_k(std::uint64_t k) {
    KmerTableError e;
    e.kind = Kind::EvenK;
    e.first = k;
    return e;
}
// Takes the number of columns found on the line; the expected number, 2, is fixed in the message
// text.
KmerTableError KmerTableError::line_parsing(std::uint64_t fields) {
    KmerTableError e;
    e.kind = Kind::LineParsing;
    e.first = fields;
    return e;
}
// The nested error is kept by value, and message() reads it for the BinaryKmer kind alone, so for
// other kinds its content has no meaning.
KmerTableError KmerTableError::binary(BinaryKmerError inner) {
    KmerTableError e;
    e.kind = Kind::BinaryKmer;
    e.binary_kmer = std::move(inner);
    return e;
}
KmerTableError KmerTableError::duplicate_kmer(std::string kmer) {
    KmerTableError e;
    e.kind = Kind::DuplicateKmer;
    e.text = std::move(kmer);
    return e;
}
// The order of arguments matters because both are plain integers: the length on the current line
// comes first, the length set by the rest of the table second. Swapping them compiles and blames
// the wrong side.
KmerTableError KmerTableError::kmer_length_mismatch(std::uint64_t line_k, std::uint64_t table_k) {
    KmerTableError e;
    e.kind = Kind::KmerLengthMismatch;
    e.first = line_k;
    e.second = table_k;
    return e;
}
KmerTableError KmerTableError::level_conversion(std::string parser_error) {
    KmerTableError e;
    e.kind = Kind::LevelConversion;
    e.text = std::move(parser_error);
    return e;
}
// The number present comes first and the number required second; a table with 1000 entries where
// 1024 are needed reads "(1000 vs 1024)".
KmerTableError KmerTableError::too_few_entries(std::uint64_t entries, std::uint64_t expected) {
    KmerTableError e;
    e.kind = Kind::TooFewEntries;
    e.first = entries;
    e.second = expected;
    return e;
}
KmerTableError KmerTableError::invalid_kmer_length(std::uint64_t given, std::uint64_t k) {
    KmerTableError e;
    e.kind = Kind::InvalidKmerLength;
    e.first = given;
    e.second = k;
    return e;
}
KmerTableError KmerTableError::kmer_not_found(std::string kmer) {
    KmerTableError e;
    e.kind = Kind::KmerNotFound;
    e.text = std::move(kmer);
    return e;
}
KmerTableError KmerTableError::standardization(std::string what) {
    KmerTableError e;
    e.kind = Kind::Standardization;
    e.text = std::move(what);
    return e;
}
// Reports a sequence that does not hold even one full k-mer. A length equal to k is still enough,
// as the message says "at least".
KmerTableError KmerTableError::sequence_too_short(std::uint64_t length, std::uint64_t k) {
    KmerTableError e;
    e.kind = Kind::SequenceTooShort;
    e.first = length;
    e.second = k;
    return e;
}
// Carries the k-mer and not the level, since the k-mer is what leads a user to the bad row of the
// table.
KmerTableError KmerTableError::non_finite_level(std::string kmer) {
    KmerTableError e;
    e.kind = Kind::NonFiniteLevel;
    e.text = std::move(kmer);
    return e;
}

// Reads first, second and text in the meaning the matching factory gave them. The switch has no
// default, so a kind outside the enum falls through to the empty string at the end.
std::string KmerTableError::message() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("IO Error: {}", text);
        case Kind::FileIsEmpty:
            return "File is empty";
        case Kind::EmptyKmer:
            return "Empty kmer";
        case Kind::EvenK:
            return fmt::format("Invalid kmer: k ({}) is even", first);
        case Kind::LineParsing:
            return fmt::format("Line Parsing error: (found {} columns, expected 2)", first);
        case Kind::BinaryKmer:
            return fmt::format("Binary k-mer error: {}", binary_kmer.message());
        case Kind::DuplicateKmer:
            return fmt::format("Duplicate kmer: {}", text);
        case Kind::KmerLengthMismatch:
            return fmt::format("Kmer length ({}) differs from rest ({})", first, second);
        case Kind::LevelConversion:
            return fmt::format("Could not convert level to f32: {}", text);
        case Kind::TooFewEntries:
            return fmt::format("Kmer table contains fewer entries than expected ({} vs {})", first, second);
        case Kind::InvalidKmerLength:
            return fmt::format("Invalid kmer length: {} (expected {})", first, second);
        case Kind::KmerNotFound:
            return fmt::format("Kmer not found: {}", text);
        case Kind::ArgMax:
            return "Could not determine the index of the maximum value";
        case Kind::Standardization:
            return fmt::format("Standardization error: {}", text);
        case Kind::SequenceTooShort:
            return fmt::format("Provided sequence is too short: {} (must be at least k={})", first, second);
        case Kind::NonFiniteLevel:
            return fmt::format("Level of kmer {} is not a finite number", text);
    }
    return {};
}

std::string BandValidationError::message() const {
    switch (kind) {
        case Kind::FirstStartNotZero:
            return "Band does not start with 0 coordinate";
        case Kind::EmptyRange:
            return "Band contains 0-length region";
        case Kind::WrongLastEnd:
            return fmt::format("Unexpected end coordinate (got {}, expected {})", got, expected);
        // For a gap between rows, got holds the position of the break, not an end coordinate as in
        // WrongLastEnd, and expected is unused.
        case Kind::Disconnected:
            return fmt::format("Band rows do not connect at position {}", got);
    }
    return {};
}

// first changes its meaning with the kind: an option value, the map's length or the position of a
// decrease. For LengthMismatch, second is the sequence length. The validation member is read just
// for InvalidSignalBand.
std::string SignalBandError::message() const {
    switch (kind) {
        case Kind::InvalidOptions:
            return fmt::format("Invalid options: {}, {}", first, is_banded ? "true" : "false");
        case Kind::LengthMismatch:
            return fmt::format("Length mismatch: {} (seq. to sig. map) vs {} (sequence length)", first, second);
        case Kind::InvalidSignalBand:
            return fmt::format("Invalid signal band: {}", validation.message());
        case Kind::UnsortedMap:
            return fmt::format("Sequence-to-signal map decreases at position {}", first);
    }
    return {};
}

std::string SequenceBandError::message() const {
    switch (kind) {
        case Kind::AlreadyConverted:
            return "Sequence band already present";
        case Kind::InvalidSequenceBand:
            // The same validation error type serves both bands; this prefix is what tells the
            // reader which of the two was rejected.
            return fmt::format("Invalid sequence band: {}", validation.message());
    }
    return {};
}

// Two of the alternatives are errors with their own message(), which get a prefix. The other three
// are plain data, so their whole sentence is written here from their fields.
std::string BandError::message() const {
    return std::visit(
        Overloaded{
            [](const SignalBandError& e) { return fmt::format("Signal band error: {}", e.message()); },
            [](const SequenceBandError& e) { return fmt::format("Sequence band error: {}", e.message()); },
            [](const MapOutsideSignal& e) {
                return fmt::format("Sequence-to-signal map exceeds the signal: {} (map end) vs {} (signal length)",
                                   e.map_end, e.signal_length);
            },
            [](const TracebackOutsideBand& e) {
                return fmt::format("Traceback left the band at base {} (sample {})", e.base, e.sample);
            },
            [](const DwellPenaltyLimitTooLarge& e) {
                // The limit is printed next to kMaxDwellPenaltyLimit itself, so the text follows
                // if that constant changes. Both floats go through display_f32 to be written in
                // the same form.
                return fmt::format("Dwell penalty limit too large: {} (max. {}, one penalty table entry per sample)",
                                   helper::display::display_f32(e.limit),
                                   helper::display::display_f32(execute::kMaxDwellPenaltyLimit));
            },
        },
        error);
}

std::string LstsqError::message() const {
    return fmt::format("Length mismatch: {} (x) vs {} (y)", x_len, y_len);
}

// The two lengths matter for LengthMismatch alone. The other kinds describe slopes: NoSlopes means
// there was nothing usable to estimate from, ZeroSlope that the resulting slope cannot be turned
// into scaling factors.
std::string TheilSenError::message() const {
    switch (kind) {
        case Kind::LengthMismatch:
            return fmt::format("Length mismatch: {} (x) vs {} (y)", x_len, y_len);
        case Kind::NoSlopes:
            return "All computed slopes are zero, unable to perform Theil-Sen estimation";
        case Kind::ZeroSlope:
            return "Slope is zero, unable to compute scaling factors";
    }
    return {};
}

std::string QuantileError::message() const {
    switch (kind) {
        case Kind::EmptyData:
            return "Empty data vec provided";
        case Kind::EmptyQuantiles:
            return "Empty quantiles vec provided";
        case Kind::InvalidQuantile:
            return fmt::format("Invalid quantile value: {} (must be between 0.0 and 1.0)",
                               helper::display::display_f32(quantile));
    }
    return {};
}

// Each failure is tied to the step it came from: preparing the data, taking quantiles or fitting.
// DataPreparation carries just a text, so it is printed directly instead of through a message()
// call.
std::string RoughRescaleError::message() const {
    return std::visit(
        Overloaded{
            [](const DataPreparation& e) { return fmt::format("Failed to prepare the data: {}", e.text); },
            [](const QuantileError& e) { return fmt::format("Failed to calculate the quantiles: {}", e.message()); },
            [](const LstsqError& e) { return fmt::format("Least squares calculation failed: {}", e.message()); },
            [](const TheilSenError& e) { return fmt::format("Thein Sen calculation failed: {}", e.message()); },
        },
        error);
}

// Covers the kinds described by at most two numbers. Their order is the order in which message()
// prints them: the observed value first, then the limit or the other length.
RescaleError RescaleError::simple(Kind kind, std::uint64_t first, std::uint64_t second) {
    RescaleError e;
    e.kind = kind;
    e.first = first;
    e.second = second;
    return e;
}
// The overloads of from() choose the kind from the argument's type, so the kind and the nested
// member cannot disagree when an error is built this way.
RescaleError RescaleError::from(QuantileError inner) {
    RescaleError e;
    e.kind = Kind::Quantiles;
    e.quantile = inner;
    return e;
}
RescaleError RescaleError::from(LstsqError inner) {
    RescaleError e;
    e.kind = Kind::LeastSquares;
    e.lstsq = inner;
    return e;
}
RescaleError RescaleError::from(TheilSenError inner) {
    RescaleError e;
    e.kind = Kind::TheilSen;
    e.theil_sen = inner;
    return e;
}

std::string RescaleError::message() const {
    switch (kind) {
        case Kind::EmptyMap:
            return "Empty signal to sequence map";
        case Kind::LevelsLength:
            return fmt::format("Invalid levels vec length: {} (expected_length: {}", first, second);
        case Kind::Quantiles:
            return fmt::format("Failed to calculate the quantiles: {}", quantile.message());
        case Kind::LeastSquares:
            return fmt::format("Least squares calculation failed: {}", lstsq.message());
        case Kind::TheilSen:
            return fmt::format("Thein Sen calculation failed: {}", theil_sen.message());
        case Kind::TooFewBases:
            // The bound is strict: with a limit of 10, exactly 10 bases are still too few and 11
            // are enough. The check after truncation words its limit the same way.
            return fmt::format("Not enough bases for rescaling: {} (need >{})", first, second);
        case Kind::TooShortToTruncate:
            // second is the number of bases cut from one end, not the total. With 15 bases and 10
            // per end the text reads "15 (2*10 would be truncated)", that is 20 in all.
            return fmt::format("Sequence is too short for truncation: {} (2*{} would be truncated)", first, second);
        case Kind::TooShortAfterTruncation:
            return fmt::format("Sequence is too short after truncation: {} remaining after trimming (need >{})", first,
                               second);
        case Kind::MapDecreasing:
            return fmt::format("Signal to sequence map decreases at position {}", first);
        case Kind::MapOutsideSignal:
            return fmt::format("Signal to sequence map exceeds the signal: {} (map end) vs {} (signal length)", first,
                               second);
    }
    return {};
}

// Band errors get the prefix "Refinement error" while the other types are named after themselves.
// A table error for k = 6 therefore reads "Kmer table error: Invalid kmer: k (6) is even".
std::string RefinementError::message() const {
    return std::visit(Overloaded{
                          [](const KmerTableError& e) { return fmt::format("Kmer table error: {}", e.message()); },
                          [](const RoughRescaleError& e) { return fmt::format("Rough rescale error: {}", e.message()); },
                          [](const RescaleError& e) { return fmt::format("Rescale error: {}", e.message()); },
                          [](const BandError& e) { return fmt::format("Refinement error: {}", e.message()); },
                      },
                      error);
}

}  // namespace alignment::errors
