#pragma once
// Errors of the refinement engine: the k-mer level table, the bands and the refinement pass,
// and the rescaling fits. message() is the text shown to the user; a wrapping error prints its
// fixed prefix followed by the inner message.

#include <cstdint>
#include <string>
#include <variant>

namespace alignment::errors {

// ---------------------------------------------------------------- k-mer table

struct BinaryKmerError {
    enum class Kind : std::uint8_t { InvalidK, InvalidNucleotide, PositionOutOfBounds };
    Kind kind = Kind::InvalidK;
    std::uint64_t value = 0;   // InvalidK: the length; PositionOutOfBounds: the position
    std::uint64_t length = 0;  // PositionOutOfBounds: the k-mer length
    std::string nucleotide;    // InvalidNucleotide: the offending character (UTF-8)

    static BinaryKmerError invalid_k(std::uint64_t k);
    static BinaryKmerError invalid_nucleotide(std::string character);
    static BinaryKmerError position_out_of_bounds(std::uint64_t position, std::uint64_t k);
    [[nodiscard]] std::string message() const;
    bool operator==(const BinaryKmerError&) const = default;
};

struct KmerTableError {
    enum class Kind : std::uint8_t {
        Io,
        FileIsEmpty,
        EmptyKmer,
        EvenK,
        LineParsing,
        BinaryKmer,
        DuplicateKmer,
        KmerLengthMismatch,
        LevelConversion,
        TooFewEntries,
        InvalidKmerLength,
        KmerNotFound,
        ArgMax,
        Standardization,
        SequenceTooShort,
        // A level that is not a finite number: NaN would leave the ordering of the table
        // undefined, an infinity (also a decimal too large for f32) every read's refinement.
        NonFiniteLevel,
    };
    Kind kind = Kind::Io;
    std::uint64_t first = 0;   // EvenK, LineParsing, KmerLengthMismatch, TooFewEntries,
                               // InvalidKmerLength, SequenceTooShort: first number
    std::uint64_t second = 0;  // KmerLengthMismatch, TooFewEntries, InvalidKmerLength,
                               // SequenceTooShort: second number
    std::string text;          // Io, DuplicateKmer, LevelConversion, KmerNotFound,
                               // Standardization, NonFiniteLevel: carried text
    BinaryKmerError binary_kmer{};  // BinaryKmer

    static KmerTableError io(std::string what);
    static KmerTableError simple(Kind kind);  // FileIsEmpty, EmptyKmer, ArgMax
    static KmerTableError even_k(std::uint64_t k);
    static KmerTableError line_parsing(std::uint64_t fields);
    static KmerTableError binary(BinaryKmerError inner);
    static KmerTableError duplicate_kmer(std::string kmer);
    static KmerTableError kmer_length_mismatch(std::uint64_t line_k, std::uint64_t table_k);
    static KmerTableError level_conversion(std::string parser_error);
    static KmerTableError too_few_entries(std::uint64_t entries, std::uint64_t expected);
    static KmerTableError invalid_kmer_length(std::uint64_t given, std::uint64_t k);
    static KmerTableError kmer_not_found(std::string kmer);
    static KmerTableError standardization(std::string what);
    static KmerTableError sequence_too_short(std::uint64_t length, std::uint64_t k);
    static KmerTableError non_finite_level(std::string kmer);
    [[nodiscard]] std::string message() const;
    bool operator==(const KmerTableError&) const = default;
};

// ---------------------------------------------------------------- bands and refinement pass

struct BandValidationError {
    enum class Kind : std::uint8_t {
        FirstStartNotZero,  // "Band does not start with 0 coordinate"
        EmptyRange,         // "Band contains 0-length region" (also: a band with no samples)
        WrongLastEnd,       // "Unexpected end coordinate (got {}, expected {})"
        // Sequence band rows that do not touch (start[i] > end[i-1]), ends that fall or rise
        // past the signal: the dynamic programme cannot run on such a band.
        Disconnected,       // "Band rows do not connect at position {}"
    };
    Kind kind = Kind::FirstStartNotZero;
    std::uint64_t got = 0;       // WrongLastEnd: got; Disconnected: the position
    std::uint64_t expected = 0;  // WrongLastEnd
    [[nodiscard]] std::string message() const;
    bool operator==(const BandValidationError&) const = default;
};

struct SignalBandError {
    enum class Kind : std::uint8_t {
        InvalidOptions,      // "Invalid options: {}, {}"
        LengthMismatch,      // "Length mismatch: {} (seq. to sig. map) vs {} (sequence length)"
        InvalidSignalBand,   // "Invalid signal band: {}"
        UnsortedMap,         // "Sequence-to-signal map decreases at position {}"
    };
    Kind kind = Kind::InvalidOptions;
    std::uint64_t first = 0;   // half_bandwidth / map length / position
    std::uint64_t second = 0;  // sequence length
    bool is_banded = false;
    BandValidationError validation{};
    [[nodiscard]] std::string message() const;
    bool operator==(const SignalBandError&) const = default;
};

struct SequenceBandError {
    enum class Kind : std::uint8_t {
        AlreadyConverted,     // "Sequence band already present"
        InvalidSequenceBand,  // "Invalid sequence band: {}"
    };
    Kind kind = Kind::AlreadyConverted;
    BandValidationError validation{};
    [[nodiscard]] std::string message() const;
    bool operator==(const SequenceBandError&) const = default;
};

// A map that reaches past the end of the signal it is refined against.
struct MapOutsideSignal {
    std::uint64_t map_end = 0;
    std::uint64_t signal_length = 0;
    bool operator==(const MapOutsideSignal&) const = default;
};

// The traceback reached a sample outside the row of the base it traces (badly fitting signal
// with the dwell-penalty step).
struct TracebackOutsideBand {
    std::uint64_t base = 0;
    std::int64_t sample = 0;
    bool operator==(const TracebackOutsideBand&) const = default;
};

// A dwell-penalty limit above the engine's maximum (alignment::execute::kMaxDwellPenaltyLimit).
struct DwellPenaltyLimitTooLarge {
    float limit = 0.0F;
    bool operator==(const DwellPenaltyLimitTooLarge&) const = default;
};

// The error of one refinement pass.
struct BandError {
    std::variant<SignalBandError, SequenceBandError, MapOutsideSignal, TracebackOutsideBand,
                 DwellPenaltyLimitTooLarge>
        error;
    [[nodiscard]] std::string message() const;
    bool operator==(const BandError&) const = default;
};

// ---------------------------------------------------------------- rescaling

struct LstsqError {
    std::uint64_t x_len = 0;
    std::uint64_t y_len = 0;
    [[nodiscard]] std::string message() const;  // "Length mismatch: {} (x) vs {} (y)"
    bool operator==(const LstsqError&) const = default;
};

struct TheilSenError {
    enum class Kind : std::uint8_t { LengthMismatch, NoSlopes, ZeroSlope };
    Kind kind = Kind::LengthMismatch;
    std::uint64_t x_len = 0;
    std::uint64_t y_len = 0;
    [[nodiscard]] std::string message() const;
    bool operator==(const TheilSenError&) const = default;
};

struct QuantileError {
    enum class Kind : std::uint8_t { EmptyData, EmptyQuantiles, InvalidQuantile };
    Kind kind = Kind::EmptyData;
    float quantile = 0.0F;  // InvalidQuantile
    [[nodiscard]] std::string message() const;
    bool operator==(const QuantileError&) const = default;
};

struct RoughRescaleError {
    // DataPreparation carries its text ("Empty seq_to_sig_map").
    struct DataPreparation {
        std::string text;
        bool operator==(const DataPreparation&) const = default;
    };
    std::variant<DataPreparation, QuantileError, LstsqError, TheilSenError> error;
    [[nodiscard]] std::string message() const;
    bool operator==(const RoughRescaleError&) const = default;
};

struct RescaleError {
    enum class Kind : std::uint8_t {
        EmptyMap,                  // "Empty signal to sequence map"
        LevelsLength,              // "Invalid levels vec length: {} (expected_length: {}"
        Quantiles,                 // "Failed to calculate the quantiles: {}"
        LeastSquares,              // "Least squares calculation failed: {}"
        TheilSen,                  // "Thein Sen calculation failed: {}"
        TooFewBases,               // "Not enough bases for rescaling: {} (need >{})"
        TooShortToTruncate,        // "Sequence is too short for truncation: {} (2*{} would be truncated)"
        TooShortAfterTruncation,   // "Sequence is too short after truncation: {} remaining after trimming (need >{})"
        // Guards on the map: a base must not end before it starts or past the signal.
        MapDecreasing,             // "Signal to sequence map decreases at position {}"
        MapOutsideSignal,          // "Signal to sequence map exceeds the signal: {} (map end) vs {} (signal length)"
    };
    Kind kind = Kind::EmptyMap;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    QuantileError quantile{};
    LstsqError lstsq{};
    TheilSenError theil_sen{};

    static RescaleError simple(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0);
    static RescaleError from(QuantileError inner);
    static RescaleError from(LstsqError inner);
    static RescaleError from(TheilSenError inner);
    [[nodiscard]] std::string message() const;
    bool operator==(const RescaleError&) const = default;
};

// The refinement core's umbrella error, which a run-level error can wrap.
struct RefinementError {
    std::variant<KmerTableError, RoughRescaleError, RescaleError, BandError> error;
    [[nodiscard]] std::string message() const;
    bool operator==(const RefinementError&) const = default;
};

}  // namespace alignment::errors
