/*
 * Describes the daemon's flags in one table that drives both the usage text and the parser.
 * ParseOptions looks each name up there, converts the value by the flag's kind and stores it
 * through a member pointer into Options, stopping at the first error. ParseOverrides is separate:
 * it reads a list of language and image pairs from a single string.
 */
#include "cli/quorled/options.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "base/format/format.h"

namespace quorle::quorled {
namespace {

// What a flag's value is: text, an integer, a size in bytes or a duration.
enum class Kind { kText, kInteger, kSize, kDuration };

// One row of the table. Exactly one of the three member pointers is set, and it must match `kind`,
// because Usage and ParseOptions follow it without a null check. Rows are filled by position, so
// the order of the fields matters.
struct Flag {
  const char* name;
  const char* help;
  Kind kind;
  // Where the value goes: the member of its kind.
  std::string Options::*text = nullptr;
  int64_t Options::*number = nullptr;  // kInteger and kSize
  std::chrono::nanoseconds Options::*duration = nullptr;
  // The values a text may take; any when empty.
  std::vector<std::string> choices = {};
  // The least value of an integer.
  int64_t least = INT64_MIN;
};

// In name order, as the usage summary lists them.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"address", "address to listen.", Kind::kText, &Options::address},
      {"ctl-address", "control server address to listen.", Kind::kText, &Options::ctl_address},
      {"ctl-network", "control server network type: tcp, tcp4, tcp6, unix or unixpacket.",
       Kind::kText, &Options::ctl_network},
      {"driver-memory",
       "memory limit of each driver instance (such as 512MiB or 2GiB); 0 for none.", Kind::kSize,
       nullptr, &Options::driver_memory},
      {"driver-network",
       "network of each driver instance: none (its own, with only loopback) or host.",
       Kind::kText,
       &Options::driver_network,
       nullptr,
       nullptr,
       {"none", "host"}},
      {"driver-pids",
       "limit of processes and threads of each driver instance; 0 for none.",
       Kind::kInteger,
       nullptr,
       &Options::driver_pids,
       nullptr,
       {},
       0},
      {"driver-timeout",
       "longest time a driver may take to answer a request whose client sets no shorter "
       "deadline; 0 for none.",
       Kind::kDuration, nullptr, nullptr, &Options::driver_timeout},
      {"grpc-max-message-size", "max. message size to send/receive to/from clients (in MB)",
       Kind::kInteger, nullptr, &Options::grpc_max_message_size},
      {"log-fields", "extra fields to add to every log line in json format.", Kind::kText,
       &Options::log_fields},
      {"log-format", "format of the logs: text or json.", Kind::kText, &Options::log_format},
      {"log-level", "log level: panic, fatal, error, warning, info, debug.", Kind::kText,
       &Options::log_level},
      {"metrics-address",
       "host:port to serve Prometheus metrics on (GET /metrics); empty serves none.", Kind::kText,
       &Options::metrics_address},
      {"network", "network type: tcp, tcp4, tcp6, unix or unixpacket.", Kind::kText,
       &Options::network},
      {"storage", "path where all the runtime information is stored.", Kind::kText,
       &Options::storage},
      {"transport", "default transport to fetch driver images: docker or docker-daemon)",
       Kind::kText, &Options::transport},
  };
  return flags;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // A blank text has no first character to cut from; substr would throw for npos.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Usage() {
  // The defaults shown are those of a fresh Options, so changing one there changes the usage text
  // too.
  Options defaults;
  std::string out = "Usage of server:\n";
  for (const Flag& f : Flags()) {
    // Indexed by the value of Kind, so the names must stay in the order of its enumerators.
    static constexpr const char* kTypes[] = {"string", "int", "size", "duration"};
    out += format::Sprintf("  -%s %s\n    \t%s", f.name, kTypes[static_cast<int>(f.kind)], f.help);
    if (f.kind == Kind::kInteger) {
      out += format::Sprintf(" (default %d)", defaults.*f.number);
    } else if (f.kind == Kind::kSize) {
      out += format::Sprintf(" (default %s)", format::FormatSize(defaults.*f.number));
    } else if (f.kind == Kind::kDuration) {
      out += format::Sprintf(" (default %s)", format::FormatDuration(defaults.*f.duration));
    } else if (const std::string& d = defaults.*f.text; !d.empty()) {
      out += format::Sprintf(" (default %q)", d);
    }
    out += "\n";
  }
  return out;
}

// Reads flags until the first argument that is not one. One dash or two mean the same, and a value
// follows either "=" or as the next argument. When a flag is repeated, the last value stays.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  auto fail = [&](std::string message) {
    parsed.ok = false;
    parsed.message = std::move(message);
    return parsed;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" ends the options too and, unlike "--", is kept as the first of the remaining
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options.
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    // Refuses three dashes, as in "---x", and a missing name, as in "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(format::Sprintf("bad flag syntax: %s", arg));
    }
    std::string value;
    bool has_value = false;
    // Only the first "=" separates, so -log-fields=a=b has the value a=b. The separate `has_value`
    // lets "-metrics-address=" set an empty text without taking the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help leaves the message empty, which is how the caller knows to print the usage alone.
    if (name == "h" || name == "help") {
      parsed.ok = false;
      parsed.help = true;
      return parsed;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : Flags()) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) return fail(format::Sprintf("flag provided but not defined: -%s", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(format::Sprintf("flag needs an argument: -%s", name));
      // Taken as it stands, even with a leading dash: "-driver-pids -1" reads -1 as the value,
      // which the minimum of 0 then refuses.
      value = args[++i];
    }
    const std::string invalid =
        format::Sprintf("invalid value %q for flag -%s: parse error", value, name);
    if (flag->kind == Kind::kInteger) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be used up: for "12x" the conversion succeeds but stops at the x. An
      // overflowing number is reported through `ec`.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
          n < flag->least) {
        return fail(invalid);
      }
      parsed.options.*flag->number = n;
    } else if (flag->kind == Kind::kSize) {
      auto size = format::ParseSize(value);
      if (!size) return fail(invalid);
      parsed.options.*flag->number = *size;
    } else if (flag->kind == Kind::kDuration) {
      auto d = format::ParseDuration(value);
      if (!d) return fail(invalid);
      parsed.options.*flag->duration = *d;
    } else {
      // Only flags that list choices are checked here; other texts are stored unchanged.
      if (!flag->choices.empty() &&
          std::find(flag->choices.begin(), flag->choices.end(), value) == flag->choices.end()) {
        return fail(format::Sprintf("invalid value %q for flag -%s: want one of %v", value, name,
                                    flag->choices));
      }
      parsed.options.*flag->text = value;
    }
  }
  // Here `i` is at the first argument not read as an option, or at the end, which leaves `rest`
  // empty.
  parsed.options.rest.assign(args.begin() + i, args.end());
  return parsed;
}

// Reads entries such as "python=a; go=b", parted by semicolons, with blanks trimmed around each
// entry, language and image. When `logged` is given it receives every pair in input order, repeats
// included, and keeps those read before a failing entry.
errors::Result<std::map<std::string, std::string>> ParseOverrides(
    const std::string& value, std::vector<std::pair<std::string, std::string>>* logged) {
  std::map<std::string, std::string> overrides;
  size_t start = 0;
  // After the last entry `start` is one past the size, which ends the loop: "a=b" has size 3 and
  // leaves 4.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string entry = Trim(value.substr(start, end - start));
    start = end + 1;
    // Permits a trailing or doubled semicolon, and an empty `value`, which gives an empty map.
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    // Exactly one "=" is required, so an image text containing another one is an error.
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) {
      return errors::Fail(
          errors::Error::Plain(format::Sprintf("invalid image driver format %s", entry)));
    }
    std::string language = Trim(entry.substr(0, eq));
    std::string image = Trim(entry.substr(eq + 1));
    if (logged != nullptr) logged->emplace_back(language, image);
    // A language named twice keeps the later image.
    overrides[language] = image;
  }
  return overrides;
}

}  // namespace quorle::quorled
