#ifndef QUENDIX_NETLIB_BASE_DOCUMENT_NUMBER_H_
#define QUENDIX_NETLIB_BASE_DOCUMENT_NUMBER_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace zq {

// The integer part of a number read from a document, when it lies in T's
// range; nothing otherwise (not finite, or past either end). Converting a
// double outside the target type is undefined, and a value narrowed into a
// smaller type would pass for another one, so callers check here first and
// treat nothing as they treat a missing value.
template <typename T>
std::optional<T> IntegerPartIn(double value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (!std::isfinite(value)) return std::nullopt;
  const double part = std::trunc(value);
  // 2^digits is exact in a double and is the first value past T's top.
  const double past_top = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double bottom = std::is_signed_v<T> ? -past_top : 0.0;
  if (part < bottom || part >= past_top) return std::nullopt;
  return static_cast<T>(part);
}

// A count worked out from a document's value (a count times a ratio), held
// in T: none when it is not above zero (or not a number), T's top when it is
// past it, where a limit that high means no limit.
template <typename T>
T CountHeldIn(double value) {
  static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
  if (!(value > 0)) return 0;
  return IntegerPartIn<T>(value).value_or(std::numeric_limits<T>::max());
}

// The same for an exact integer a JSON library kept (signed or unsigned).
template <typename T>
std::optional<T> IntegerIn(int64_t value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value < 0) {
    if constexpr (std::is_signed_v<T>) {
      if (value >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(value);
    }
    return std::nullopt;
  }
  if (static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

template <typename T>
std::optional<T> IntegerIn(uint64_t value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(value);
}

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_DOCUMENT_NUMBER_H_
