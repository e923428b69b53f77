/*
 * Turns printf-like templates into text and converts durations and byte sizes to and from theirs.
 * Format walks the template once, collects each verb's flags, width and precision in a Spec, and
 * hands it with the next argument to FormatOne, which picks the form by the alternative the
 * argument's variant holds and pads the result. Mistakes in a template become inline markers, so
 * formatting goes on. The variant is examined by index, so the numbers here must follow the order
 * of Value::Storage. Quote, FormatDuration and Lower stand alone but also serve the formatter or
 * the size parser. Nothing mutable is shared between calls.
 */
#include "base/format/format.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/format/ascii.h"

namespace quorle::format {
namespace {

// One verb's parsed options. A width or precision of -1 means none was written, which differs from
// an explicit 0: "%.0f" drops the decimals, while "%f" prints six.
struct Spec {
  bool plus = false, minus = false, zero = false, space = false, sharp = false;
  int width = -1, precision = -1;
  char verb = 'v';
};

// Widens the finished text to the width and never shortens it. '-' wins over '0', so a
// left-aligned field is filled with spaces even when both flags are given.
std::string Pad(std::string s, const Spec& spec) {
  // Width counts characters (code points), not bytes.
  size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "\xC2\xB5s" counts as 2
  // characters although it has 3 bytes.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (spec.width < 0 || chars >= static_cast<size_t>(spec.width)) return s;
  size_t n = spec.width - chars;
  if (spec.minus) return s + std::string(n, ' ');
  if (spec.zero) {
    // Zeros go between the sign and the digits: -7 with "%05d" has 2 characters, needs 3 zeros and
    // becomes "-0007".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

// The type names shown in the inline markers. The indexes are positions in Value::Storage;
// inserting an alternative there shifts the numbers here, in Plain and in FormatOne together.
const char* TypeName(const Value::Storage& v) {
  switch (v.index()) {
    case 0:
      return "int";
    case 1:
      return "uint";
    case 2:
      return "float64";
    case 3:
      return "bool";
    case 4:
    case 5:
      return "string";
    case 6:
      return "[]string";
    case 7:
      return "time.Duration";
    default:
      return "value";
  }
}

std::string Plain(const Value::Storage& v, bool plus);

// Writes a signed integer for the verbs v, d, x and X, without width, which Pad adds. '+' and ' '
// affect the decimal form only, and '+' wins when both are set.
std::string Integer(int64_t i, const Spec& spec) {
  std::string s;
  if (spec.verb == 'x' || spec.verb == 'X') {
    char buf[32];
    // Hex is written as a sign and a magnitude, so -255 gives "-ff". Subtracting in uint64_t keeps
    // INT64_MIN defined, where negating the int64_t would overflow.
    uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    std::snprintf(buf, sizeof buf, spec.verb == 'x' ? "%" PRIx64 : "%" PRIX64, u);
    s = std::string(i < 0 ? "-" : "") + buf;
  } else {
    s = std::to_string(i);
    if (i >= 0 && spec.plus) s = "+" + s;
    if (i >= 0 && spec.space && !spec.plus) s = " " + s;
  }
  return s;
}

std::string Unsigned(uint64_t u, const Spec& spec) {
  char buf[32];
  std::snprintf(buf, sizeof buf,
                spec.verb == 'x'   ? "%" PRIx64
                : spec.verb == 'X' ? "%" PRIX64
                                   : "%" PRIu64,
                u);
  return buf;
}

// The verbs v and g use the C library's "%g" and leave the precision aside; f uses the precision,
// or 6 when none was given.
std::string Float(double d, const Spec& spec) {
  char buf[64];
  if (spec.verb == 'v' || spec.verb == 'g') {
    std::snprintf(buf, sizeof buf, "%g", d);
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", spec.precision < 0 ? 6 : spec.precision, d);
  }
  std::string s = buf;
  if (d >= 0 && spec.plus) s = "+" + s;
  return s;
}

// The default text of a value, without width or quoting. It is the body of %v, the text that %s
// and %q start from, and the value shown inside the markers.
std::string Plain(const Value::Storage& v, bool plus) {
  switch (v.index()) {
    case 0:
      return std::to_string(std::get<int64_t>(v));
    case 1:
      return std::to_string(std::get<uint64_t>(v));
    case 2:
      return Float(std::get<double>(v), Spec{});
    case 3:
      return std::get<bool>(v) ? "true" : "false";
    case 4:
      return std::string(std::get<std::string_view>(v));
    case 5:
      return std::get<std::string>(v);
    case 6: {
      std::string s = "[";
      const auto& list = std::get<std::vector<std::string>>(v);
      for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i];
      return s + "]";
    }
    case 7:
      return FormatDuration(std::get<std::chrono::nanoseconds>(v));
    // This branch expects Custom to be the only alternative left: std::get throws
    // std::bad_variant_access for any other, so a new alternative needs a case of its own.
    default: {
      const auto& c = std::get<Value::Custom>(v);
      return c.format(c.object, 'v', plus);
    }
  }
}

// The marker for a verb that does not suit the value, such as "%!d(string=x)". Callers return it
// unpadded.
std::string Bad(const Spec& spec, const Value::Storage& v) {
  return std::string("%!") + spec.verb + "(" + TypeName(v) + "=" + Plain(v, false) + ")";
}

std::string FormatOne(const Spec& spec, const Value::Storage& v) {
  const bool textual = v.index() == 4 || v.index() == 5;
  // Custom objects are asked before the verb is looked at, so they receive every verb and never
  // get a mismatch marker from here. Width still applies to what they return.
  if (v.index() == 8) {
    const auto& c = std::get<Value::Custom>(v);
    return Pad(c.format(c.object, spec.verb, spec.plus), spec);
  }
  switch (spec.verb) {
    case 'v':
      // Signed integers go through Integer rather than Plain so that the '+' and ' ' flags take
      // effect with %v.
      if (v.index() == 0) return Pad(Integer(std::get<int64_t>(v), spec), spec);
      return Pad(Plain(v, spec.plus), spec);
    case 's': {
      // Numbers and bools are refused by %s; strings, lists and durations pass and use their plain
      // text.
      if (v.index() == 0 || v.index() == 1 || v.index() == 2 || v.index() == 3) return Bad(spec, v);
      std::string s = Plain(v, false);
      // Precision is an upper limit for %s: "%.3s" cuts "abcdef" to "abc" before the width is
      // applied.
      if (spec.precision >= 0 && s.size() > static_cast<size_t>(spec.precision)) {
        s.resize(spec.precision);
      }
      return Pad(s, spec);
    }
    case 'q':
      if (textual || v.index() == 7) return Pad(Quote(Plain(v, false)), spec);
      if (v.index() == 6) {
        std::string s = "[";
        const auto& list = std::get<std::vector<std::string>>(v);
        // List items are quoted one by one, giving ["a" "b"] with the brackets and spaces outside
        // the quotes.
        for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + Quote(list[i]);
        return Pad(s + "]", spec);
      }
      return Bad(spec, v);
    case 'd':
      if (v.index() == 0) return Pad(Integer(std::get<int64_t>(v), spec), spec);
      if (v.index() == 1) return Pad(Unsigned(std::get<uint64_t>(v), spec), spec);
      // %d shows a duration as its bare count of nanoseconds: 1.5ms prints 1500000.
      if (v.index() == 7) {
        return Pad(Integer(std::get<std::chrono::nanoseconds>(v).count(), spec), spec);
      }
      return Bad(spec, v);
    case 'x':
    case 'X':
      if (v.index() == 0) return Pad(Integer(std::get<int64_t>(v), spec), spec);
      if (v.index() == 1) return Pad(Unsigned(std::get<uint64_t>(v), spec), spec);
      if (textual) {
        static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* d = digits[spec.verb == 'X'];
        std::string s;
        // Two hex digits for each byte, high half first: "hi" becomes "6869". The loop variable is
        // unsigned so that bytes from 0x80 up give an index within the table.
        for (unsigned char c : Plain(v, false)) {
          s += d[c >> 4];
          s += d[c & 15];
        }
        return Pad(s, spec);
      }
      return Bad(spec, v);
    case 'f':
    case 'g':
      if (v.index() == 2) return Pad(Float(std::get<double>(v), spec), spec);
      return Bad(spec, v);
    case 't':
      if (v.index() == 3) return Pad(Plain(v, false), spec);
      return Bad(spec, v);
    default:
      return Bad(spec, v);
  }
}

}  // namespace

// Consumes arguments strictly left to right, one per verb. String arguments may be views into the
// caller's data, which must stay alive until this returns.
std::string Format(std::string_view format, std::initializer_list<Value> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec spec;
    // Flags may come in any order and repeat. A leading '0' is taken here as a flag, so "%05d"
    // yields zero fill and width 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+')
        spec.plus = true;
      else if (f == '-')
        spec.minus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i++] - '0');
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.s" prints an empty string.
      spec.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.precision = spec.precision * 10 + (format[i++] - '0');
      }
    }
    // The template ended before a verb. Arguments not yet used are still reported as extra below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // "%%" takes no argument, so it must be handled before the check for a missing one.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += FormatOne(spec, next->storage());
    ++next;
  }
  // Leftover arguments are listed in one marker at the end, for example "only%!(EXTRA int=1)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += std::string(TypeName(next->storage())) + "=" + Plain(next->storage(), false);
    }
    out += ")";
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for an
// invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the sequence length. Bytes 0x80 to 0xC1 get 0: they are continuation
  // bytes, or leads that could only start an overlong two-byte form.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {-1, 1};
  // Keeps the payload bits of the lead byte. For C2 B5, n is 2 and the mask 0x1F, leaving 2; the
  // next byte adds six bits: (2 << 6) | 0x35 = 0xB5.
  int32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Refuses code points written with more bytes than they need, values past 0x10FFFF and the
  // UTF-16 surrogates, none of which is valid UTF-8.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return {-1, 1};
  }
  return {r, n};
}

// Decides what Quote may copy unchanged. Besides control characters it refuses invisible or
// special ones such as the soft hyphen, the byte order mark, line separators and the private use
// area.
bool Printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029) || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  // Matches the two noncharacters at the end of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // A plain range test instead of tolower keeps the result independent of the locale and leaves
    // bytes of UTF-8 sequences alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    // Only one byte is consumed after a failed decode, so decoding resumes at the very next byte.
    // A truncated E2 82 comes out as \xe2\x82.
    if (r < 0) {
      unsigned char c = text[i];
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (Printable(r)) {
          // Copies the original bytes, so printable non-ASCII text stays readable.
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
        } else if (r < 0x10000) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  return out + "\"";
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a lone point) dropped.
std::string Fraction(uint64_t v, int prec) {
  uint64_t unit = 1;
  for (int i = 0; i < prec; ++i) unit *= 10;
  std::string s = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros lost in the conversion to a number: with prec 9, a remainder of 1
    // must become "000000001", or 1.000000001 would read as 1.1.
    digits = std::string(prec - digits.size(), '0') + digits;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

}  // namespace

// Picks the largest of ns, µs and ms that keeps the whole part nonzero, and from one second up
// switches to hours, minutes and seconds.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // The magnitude is taken in unsigned arithmetic because INT64_MIN has no positive int64_t
  // counterpart.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string s;
  if (u < 1000) {
    s = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    s = Fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    s = Fraction(u, 6) + "ms";
  } else {
    // For 123500000000 ns, secs is 123 and frac 500000000; minutes is 2, and the seconds are
    // Fraction(3500000000, 9), giving "2m3.5s".
    uint64_t secs = u / 1000000000, frac = u % 1000000000;
    uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    std::string seconds = Fraction((secs % 60) * 1000000000 + frac, 9) + "s";
    if (hours > 0) {
      // Once there are hours, the minutes are written even when zero, as in "1h0m1s".
      s = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
    } else if (minutes > 0) {
      s = std::to_string(minutes) + "m" + seconds;
    } else {
      s = seconds;
    }
  }
  return negative ? "-" + s : s;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  // Longer names first, so that "ms" is not read as "m".
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\u00b5s", 1000},
      {"ms", 1000 * 1000},
      {"s", 1000 * 1000 * 1000},
      {"m", 60LL * 1000 * 1000 * 1000},
      {"h", 3600LL * 1000 * 1000 * 1000}};
  // Sums are made in 128 bits. digits stays near 10 * kMax at most, about 9.2e19, and times the
  // hour's 3.6e12 that is about 3.3e32, well inside the type.
  constexpr unsigned __int128 kMax = INT64_MAX;
  unsigned __int128 total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // The number as digits without its point, and how many of them follow the point.
    unsigned __int128 digits = 0;
    int decimals = 0, count = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '.' && !point) {
        point = true;
      } else if (c >= '0' && c <= '9') {
        // Tested before each multiplication, so a number of any length is refused before it can
        // wrap.
        if (digits > kMax) return std::nullopt;
        digits = digits * 10 + static_cast<unsigned>(c - '0');
        decimals += point ? 1 : 0;
        ++count;
      } else {
        break;
      }
    }
    // Each component needs at least one digit, before or after the point. This refuses "s", ".s",
    // a leading '-' and trailing spaces.
    if (count == 0) return std::nullopt;
    int64_t unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (text.substr(i).starts_with(name)) {
        unit = ns;
        i += name.size();
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    // Multiplying before dividing keeps the fraction exact: "1.5ms" is 15 * 1000000 / 10 =
    // 1500000. Anything below one nanosecond is cut off, so "1.9ns" reads as 1.
    unsigned __int128 ns = digits * static_cast<unsigned __int128>(unit);
    for (int k = 0; k < decimals; ++k) ns /= 10;
    total += ns;
    if (total > kMax) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {
// Largest first: FormatSize takes the first unit that divides the size evenly.
constexpr std::pair<std::string_view, int> kSizeUnits[] = {
    {"TiB", 40}, {"GiB", 30}, {"MiB", 20}, {"KiB", 10}};
}  // namespace

std::string FormatSize(int64_t bytes) {
  // Zero is divisible by every unit and would otherwise print as "0TiB".
  if (bytes == 0) return "0B";
  for (const auto& [name, shift] : kSizeUnits) {
    const int64_t unit = int64_t{1} << shift;
    if (bytes % unit == 0) return std::to_string(bytes / unit) + std::string(name);
  }
  return std::to_string(bytes) + "B";
}

// Accepts digits followed directly by an optional unit. Signs, fractions and spaces fail, either
// for want of a leading digit or as an unknown unit.
std::optional<int64_t> ParseSize(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, number);
  // from_chars reports a number beyond int64_t as an error instead of wrapping.
  if (ec != std::errc()) return std::nullopt;
  const std::string unit = Lower(text.substr(digits));
  int shift = -1;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else {
    static constexpr std::pair<char, int> kLetters[] = {{'k', 10}, {'m', 20}, {'g', 30}, {'t', 40}};
    for (const auto& [letter, bits] : kLetters) {
      if (unit[0] != letter) continue;
      const std::string_view rest = std::string_view(unit).substr(1);
      // After the letter only nothing, "b" or "ib" may follow, so "m", "mb" and "mib" all mean
      // 2^20, while "gibs" leaves shift at -1.
      if (rest.empty() || rest == "b" || rest == "ib") shift = bits;
    }
  }
  // The negative shift must be ruled out first, since shifting by it is undefined. The limit is
  // then compared without overflowing: INT64_MAX >> 40 is 8388607, so "8388608TiB" is refused.
  if (shift < 0 || number > (INT64_MAX >> shift)) return std::nullopt;
  return number << shift;
}

}  // namespace quorle::format
