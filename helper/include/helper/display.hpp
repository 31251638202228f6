#pragma once
// Rendering of values for messages and log lines: "display" ({}) and "debug" ({:?}) forms.
//
// Floats use the shortest digits that read back to the same value. Display never uses an
// exponent (1.0 -> "1"); debug keeps a ".0" on whole numbers and switches to an exponent
// below 1e-4 and from 1e16 on ("1e-5", "1.5e16"). NaN is "NaN", infinities "inf"/"-inf".

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace helper::display {

std::string display_f32(float v);
std::string debug_f32(float v);
std::string display_f64(double v);
std::string debug_f64(double v);
// The text in double quotes with \", \\, \n, \r, \t, \0 and other control characters escaped
// (\u{..}); invalid UTF-8 is shown lossily.
std::string debug_str(std::string_view s);

template <typename T>
std::string debug(const T& value);

namespace detail {
template <typename T>
concept HasDebugMember = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasDebugRepr = requires(const T& v) {
  { debug_repr(v) } -> std::convertible_to<std::string>;
};
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// "[a, b, c]" of the debug renderings of the elements.
template <typename Range>
std::string debug_list(const Range& range) {
  std::string out = "[";
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ", ";
    first = false;
    out += debug(element);
  }
  out += "]";
  return out;
}

// "Some(<debug>)" or "None".
template <typename T>
std::string debug_option(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug(*value) + ")";
}

// Debug rendering of numbers, bools, texts, optionals, ranges, and of any type with a
// `std::string debug() const` member or a `debug_repr(const T&)` found by argument lookup.
template <typename T>
std::string debug(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, float>) {
    return debug_f32(value);
  } else if constexpr (std::same_as<U, double>) {
    return debug_f64(value);
  } else if constexpr (std::same_as<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::same_as<U, char>) {
    // A char is a byte of a sequence or tag: shown as its value, like every other byte.
    return std::to_string(static_cast<unsigned char>(value));
  } else if constexpr (std::integral<U>) {
    return std::to_string(value);
  } else if constexpr (detail::HasDebugMember<U>) {
    return value.debug();
  } else if constexpr (detail::HasDebugRepr<U>) {
    return debug_repr(value);
  } else if constexpr (std::convertible_to<const U&, std::string_view>) {
    return debug_str(std::string_view(value));
  } else if constexpr (detail::is_optional<U>::value) {
    return debug_option(value);
  } else if constexpr (std::ranges::input_range<const U>) {
    return debug_list(value);
  } else {
    static_assert(sizeof(U) == 0, "no debug rendering for this type");
  }
}

// Display rendering ({}) of numbers and texts.
template <typename T>
std::string display(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, float>) {
    return display_f32(value);
  } else if constexpr (std::same_as<U, double>) {
    return display_f64(value);
  } else if constexpr (std::same_as<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::integral<U>) {
    return std::to_string(value);
  } else {
    return std::string(value);
  }
}

}  // namespace helper::display
