#include "cli/quorled/options.h"

#include <charconv>
#include <functional>

#include "base/format/format.h"

namespace quorle::quorled {
namespace {

// What a flag's value is: text, an integer (grpc-max-message-size) or a duration
// (driver-timeout).
enum class Kind { kText, kInteger, kDuration };

struct Flag {
  const char* name;
  const char* help;
  Kind kind;
  std::function<std::string*(Options&)> text;  // for kText
};

// In name order, as the usage summary lists them.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"address", "address to listen.", Kind::kText, [](Options& o) { return &o.address; }},
      {"ctl-address", "control server address to listen.", Kind::kText,
       [](Options& o) { return &o.ctl_address; }},
      {"ctl-network", "control server network type: tcp, tcp4, tcp6, unix or unixpacket.",
       Kind::kText, [](Options& o) { return &o.ctl_network; }},
      {"driver-timeout",
       "longest time a driver may take to answer a request whose client sets no shorter "
       "deadline; 0 for none.",
       Kind::kDuration, nullptr},
      {"grpc-max-message-size", "max. message size to send/receive to/from clients (in MB)",
       Kind::kInteger, nullptr},
      {"log-fields", "extra fields to add to every log line in json format.", Kind::kText,
       [](Options& o) { return &o.log_fields; }},
      {"log-format", "format of the logs: text or json.", Kind::kText,
       [](Options& o) { return &o.log_format; }},
      {"log-level", "log level: panic, fatal, error, warning, info, debug.", Kind::kText,
       [](Options& o) { return &o.log_level; }},
      {"metrics-address",
       "host:port to serve Prometheus metrics on (GET /metrics); empty serves none.", Kind::kText,
       [](Options& o) { return &o.metrics_address; }},
      {"network", "network type: tcp, tcp4, tcp6, unix or unixpacket.", Kind::kText,
       [](Options& o) { return &o.network; }},
      {"storage", "path where all the runtime information is stored.", Kind::kText,
       [](Options& o) { return &o.storage; }},
      {"transport", "default transport to fetch driver images: docker or docker-daemon)",
       Kind::kText, [](Options& o) { return &o.transport; }},
  };
  return flags;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Usage() {
  Options defaults;
  std::string out = "Usage of server:\n";
  for (const Flag& f : Flags()) {
    static constexpr const char* kTypes[] = {"string", "int", "duration"};
    out += format::Sprintf("  -%s %s\n    \t%s", f.name, kTypes[static_cast<int>(f.kind)], f.help);
    if (f.kind == Kind::kInteger) {
      out += format::Sprintf(" (default %d)", defaults.grpc_max_message_size);
    } else if (f.kind == Kind::kDuration) {
      out += format::Sprintf(" (default %s)", format::FormatDuration(defaults.driver_timeout));
    } else if (const std::string& d = *f.text(defaults); !d.empty()) {
      out += format::Sprintf(" (default %q)", d);
    }
    out += "\n";
  }
  return out;
}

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
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options.
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(format::Sprintf("bad flag syntax: %s", arg));
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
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
      value = args[++i];
    }
    if (flag->kind == Kind::kInteger) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        return fail(format::Sprintf("invalid value %q for flag -%s: parse error", value, name));
      }
      parsed.options.grpc_max_message_size = n;
    } else if (flag->kind == Kind::kDuration) {
      auto d = format::ParseDuration(value);
      if (!d)
        return fail(format::Sprintf("invalid value %q for flag -%s: parse error", value, name));
      parsed.options.driver_timeout = *d;
    } else {
      *flag->text(parsed.options) = value;
    }
  }
  parsed.options.rest.assign(args.begin() + i, args.end());
  return parsed;
}

errors::Result<std::map<std::string, std::string>> ParseOverrides(
    const std::string& value, std::vector<std::pair<std::string, std::string>>* logged) {
  std::map<std::string, std::string> overrides;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string entry = Trim(value.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) {
      return errors::Fail(
          errors::Error::Plain(format::Sprintf("invalid image driver format %s", entry)));
    }
    std::string language = Trim(entry.substr(0, eq));
    std::string image = Trim(entry.substr(eq + 1));
    if (logged != nullptr) logged->emplace_back(language, image);
    overrides[language] = image;
  }
  return overrides;
}

}  // namespace quorle::quorled
