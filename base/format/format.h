// Text formatting with the verbs quorle's messages are written in.
//
// Every message template of the system ("unknown logger format: %q", "timeout, all drivers are
// busy", ...) uses the verbs %s, %d, %q, %v, %x, %f and %% with optional flags ('+', '-', '0',
// ' ', '#'), width and precision. `Sprintf` fills such a template from values of any of the types
// `Value` accepts. A verb that does not suit a value, a missing value and an extra value are
// written inline ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA string=x)") instead of failing, so
// a badly written template never loses the message.
//
// All functions are pure and safe to call from several threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorle::format {

// A value handed to Sprintf. Anything with a `String()` member prints through it (%s, %v, %q);
// anything with a `Format(char verb, bool plus)` member decides its own form for every verb.
class Value {
 public:
  struct Custom {
    std::string (*format)(const void*, char verb, bool plus);
    const void* object;
  };
  using Storage = std::variant<int64_t, uint64_t, double, bool, std::string_view, std::string,
                               std::vector<std::string>, std::chrono::nanoseconds, Custom>;

  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<uint64_t>(v)) {}
  template <typename T>
  requires std::is_enum_v<T> Value(T v) : v_(static_cast<int64_t>(v)) {}
  Value(char c) : v_(std::string(1, c)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(const char* s) : v_(std::string_view(s ? s : "<nil>")) {}
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename T>
  requires requires(const T& t, char c, bool b) {
    { t.Format(c, b) } -> std::convertible_to<std::string>;
  }
  Value(const T& t)
      : v_(Custom{[](const void* p, char verb, bool plus) -> std::string {
                    return static_cast<const T*>(p)->Format(verb, plus);
                  },
                  &t}) {}
  template <typename T>
  requires(
      requires(const T& t) {
        { t.String() } -> std::convertible_to<std::string>;
      } &&
      !requires(const T& t, char c, bool b) { t.Format(c, b); }) Value(const T& t)
      : v_(std::string(t.String())) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Fills `format` with `args`, in order. See the file comment for the verbs.
std::string Format(std::string_view format, std::initializer_list<Value> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Format(format, {Value(args)...});
}

// The double-quoted form of a text with special characters escaped: \a \b \f \n \r \t \v \\ \",
// other control characters and invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN.
std::string Quote(std::string_view text);

// The duration text form: "0s", "850ns", "1.5µs", "1.5ms", "2m3.5s", "1h0m0s", negatives with a
// leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a duration written as FormatDuration writes it, or as any sequence of decimal numbers,
// each with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"): "60s",
// "1.5ms", "1h30m". "0" needs no unit. Nothing for any other text, a negative duration, or one
// beyond the range of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A size in bytes in its shortest exact binary form: "2GiB", "512MiB", "1536KiB", "1000B"; "0B"
// for zero.
std::string FormatSize(int64_t bytes);

// Reads a size: a whole number of bytes, or a whole number followed by a binary unit, "KiB",
// "MiB", "GiB" or "TiB" (also "k", "m", "g", "t", with or without a following "b", in either
// case, as 1024-based units): "2GiB", "512m", "1073741824". Nothing for any other text, or for a
// size beyond the range of int64_t.
std::optional<int64_t> ParseSize(std::string_view text);

}  // namespace quorle::format
