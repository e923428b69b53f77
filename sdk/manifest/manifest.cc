/*
 * Reads and writes a driver's manifest as TOML. Load reads the whole file into memory and hands it
 * to Decode, which parses the document first and then copies the known keys into fields through
 * small typed readers. A missing key is no error and leaves its field as it was, while a key of
 * the wrong type ends decoding with an error that names it. Decode fills the object as it goes, so
 * a late error leaves earlier fields changed; Load returns its fresh Manifest only on success.
 * Encode builds the full text before it writes to the stream.
 */
#include "sdk/manifest/manifest.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace quorle::manifest {

// An os without an entry here gives an empty string rather than an error, so the caller has to
// test for it.
std::string AsImage(std::string_view os) {
  if (os == "alpine") return "alpine:3.6";
  if (os == "debian") return "debian:jessie-slim";
  return "";
}

// Joins the entries with colons and none at the ends: "3.6" and "2.7" give "3.6:2.7", and an empty
// list gives an empty string.
std::string Versions::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ':';
    out += (*this)[i];
  }
  return out;
}

namespace {

errors::Error TypeError(std::string_view key, std::string_view want) {
  return errors::Error::Plain("manifest: " + std::string(key) + ": expected " + std::string(want));
}

// The lookup uses key, relative to t; path is the full dotted name and serves only the error text,
// as with "os" and "runtime.os".
errors::Error ReadText(const toml::table& t, std::string_view key, std::string_view path,
                       std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  auto v = n->value<std::string>();
  if (!n->is_string() || !v) return TypeError(path, "a string");
  out = *v;
  return {};
}

errors::Error ReadTexts(const toml::table& t, std::string_view key, std::string_view path,
                        std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::array* a = n->as_array();
  if (a == nullptr) return TypeError(path, "an array of strings");
  // Cleared only once the node is known to be an array, so a list in the file replaces the old one
  // instead of adding to it. A wrong element further on leaves the ones before it in out.
  out.clear();
  for (const auto& e : *a) {
    if (!e.is_string()) return TypeError(path, "an array of strings");
    out.push_back(*e.value<std::string>());
  }
  return {};
}

// A missing table is a success with out set to null, so callers test the error first and then the
// pointer. The pointer refers into t and is valid only while that document lives.
errors::Error ReadTable(const toml::table& t, std::string_view key, const toml::table*& out) {
  out = nullptr;
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  out = n->as_table();
  if (out == nullptr) return TypeError(key, "a table");
  return {};
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::chrono::sys_days ToDays(const toml::date& d) {
  return std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(d.year), std::chrono::month(d.month), std::chrono::day(d.day)));
}

// Build times are held in nanoseconds since 1970, which reach from 1677-09-21 to 2262-04-11; whole
// years inside that span, with room for any time of day and offset, are accepted.
constexpr int kFirstBuildYear = 1678;
constexpr int kLastBuildYear = 2261;

errors::Error BuildRangeError() {
  return errors::Error::Plain("manifest: build: expected a date-time between years " +
                              std::to_string(kFirstBuildYear) + " and " +
                              std::to_string(kLastBuildYear));
}

errors::Error ReadBuild(const toml::table& t, std::optional<BuildTime>& out) {
  const toml::node* n = t.get("build");
  if (n == nullptr) return {};
  using namespace std::chrono;
  auto in_range = [](const toml::date& d) {
    return d.year >= kFirstBuildYear && d.year <= kLastBuildYear;
  };
  if (const auto* dt = n->as_date_time()) {
    const toml::date_time& v = dt->get();
    // The year is checked before any arithmetic, because a year such as 9999 would overflow a
    // 64-bit count of nanoseconds.
    if (!in_range(v.date)) return BuildRangeError();
    auto tod = hours(v.time.hour) + minutes(v.time.minute) + seconds(v.time.second) +
               nanoseconds(v.time.nanosecond);
    // The clock reading is first taken as if it were UTC and the offset is then subtracted: 12:00
    // at +02:00 has an offset of 120 minutes and becomes 10:00 UTC.
    BuildTime when = BuildTime(ToDays(v.date)) + tod;
    // A date-time without an offset is read as UTC.
    if (v.offset) when -= minutes(v.offset->minutes);
    out = when;
    return {};
  }
  // A date alone stands for midnight UTC on that day.
  if (const auto* d = n->as_date()) {
    if (!in_range(d->get())) return BuildRangeError();
    out = BuildTime(ToDays(d->get()));
    return {};
  }
  return TypeError("build", "a date-time");
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(list[i]);
  }
  return out + "]";
}

// RFC 3339 in UTC, with the fraction of a second only when there is one.
std::string FormatTime(BuildTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is not negative even before 1970: one second
  // before the epoch is day -1 at 23:59:59.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss<nanoseconds> hms(t - days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (long ns = hms.subseconds().count(); ns != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 1000000 ns
    // is ".001000000", trimmed to ".001". As ns is not zero, the trimming stops at a digit before
    // it reaches the point.
    std::snprintf(buf, sizeof buf, ".%09ld", ns);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

}  // namespace

errors::Error Manifest::Decode(std::istream& in) {
  toml::table doc;
  try {
    // The parser reports bad syntax by throwing; the exception is turned into an error value here,
    // before any field has been touched.
    doc = toml::parse(in);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return errors::Error::Plain("manifest: line " + std::to_string(where.line) + ", column " +
                                std::to_string(where.column) + ": " + std::string(e.description()));
  }
  // Only the keys named below are looked up, so other entries in the document are ignored.
  if (auto err = ReadText(doc, "language", "language", language)) return err;
  if (auto err = ReadText(doc, "version", "version", version)) return err;
  if (auto err = ReadBuild(doc, build)) return err;
  if (auto err = ReadText(doc, "status", "status", status)) return err;
  if (auto err = ReadTexts(doc, "loss", "loss", information_loss)) return err;
  const toml::table* docs = nullptr;
  if (auto err = ReadTable(doc, "documentation", docs)) return err;
  if (docs != nullptr) {
    if (auto err = ReadText(*docs, "description", "documentation.description",
                            documentation.description)) {
      return err;
    }
    if (auto err = ReadText(*docs, "caveats", "documentation.caveats", documentation.caveats)) {
      return err;
    }
  }
  const toml::table* rt = nullptr;
  if (auto err = ReadTable(doc, "runtime", rt)) return err;
  if (rt != nullptr) {
    if (auto err = ReadText(*rt, "os", "runtime.os", runtime.os)) return err;
    if (auto err =
            ReadTexts(*rt, "native_version", "runtime.native_version", runtime.native_version)) {
      return err;
    }
    if (auto err = ReadText(*rt, "toolchain_version", "runtime.toolchain_version",
                            runtime.toolchain_version)) {
      return err;
    }
  }
  return {};
}

errors::Error Manifest::Encode(std::ostream& out) const {
  std::string s;
  // The top-level keys have to come before the first table header, or TOML would read them as part
  // of that table. Version, build, description and caveats are left out when unset; the rest are
  // written even when empty.
  s += "language = " + quote(language) + "\n";
  if (!version.empty()) s += "version = " + quote(version) + "\n";
  if (build) s += "build = " + FormatTime(*build) + "\n";
  s += "status = " + quote(status) + "\n";
  s += "loss = " + QuoteList(information_loss) + "\n";
  s += "\n[documentation]\n";
  if (!documentation.description.empty()) {
    s += "  description = " + quote(documentation.description) + "\n";
  }
  if (!documentation.caveats.empty()) s += "  caveats = " + quote(documentation.caveats) + "\n";
  s += "\n[runtime]\n";
  s += "  os = " + quote(runtime.os) + "\n";
  s += "  native_version = " + QuoteList(runtime.native_version) + "\n";
  s += "  toolchain_version = " + quote(runtime.toolchain_version) + "\n";
  // Written through a 4096-byte buffer, flushed at the end.
  constexpr size_t kChunk = 4096;
  for (size_t i = 0; i < s.size(); i += kChunk) {
    // The last piece may be shorter: 5000 bytes go out as 4096 and then 904.
    out.write(s.data() + i, static_cast<std::streamsize>(std::min(kChunk, s.size() - i)));
  }
  out.flush();
  // A failed stream stays failed, so this one test after the flush covers the writes above as
  // well.
  if (!out) return errors::Error::Plain("manifest: write failed");
  return {};
}

// An empty file is valid TOML and gives a Manifest with its initial field values.
errors::Result<Manifest> Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::Errno(errno, "open " + path));
  std::string data;
  char buf[4096];
  // Holds the read error across close, which may itself change errno.
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    // Zero is the end of the file and leaves err at 0; a failure leaves by the same way, so the
    // descriptor is closed in both cases.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Text read before the failure is dropped, so a cut-off manifest is not parsed.
  if (err != 0) return errors::Fail(errors::Error::Errno(err, "read " + path));
  std::istringstream in(data);
  Manifest m;
  if (auto e = m.Decode(in)) return errors::Fail(e);
  return m;
}

}  // namespace quorle::manifest
