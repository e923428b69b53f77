// quorled's command line and its driver image overrides.
//
// Options are written as one or two dashes and the name, the value in the next argument or
// joined by "="; parsing stops at the first argument that is not an option. The settings are
// filled once at start-up and only read afterwards.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "errors/error.h"

namespace quorle::quorled {

// The settings of the "server" option set.
struct Options {
  std::string network = "tcp";
  std::string address = "0.0.0.0:9432";
  std::string storage = "/var/lib/quorled";
  std::string transport = "docker";
  int64_t grpc_max_message_size = 100;
  std::string ctl_network = "unix";
  std::string ctl_address = "/var/run/quorlectl.sock";
  std::string log_level = "info";
  std::string log_format = "text";
  std::string log_fields;
  // host:port of the Prometheus metrics listener; empty (the default) serves no metrics.
  std::string metrics_address;
  // The longest a driver call may take when the caller sets no shorter deadline; zero for none.
  std::chrono::nanoseconds driver_timeout = std::chrono::seconds(60);
  // Limits of each driver instance's cgroup, in bytes and tasks; zero for none.
  int64_t driver_memory = int64_t{2} << 30;
  int64_t driver_pids = 256;
  // "none": each driver instance has a network of its own with only loopback; "host": the host's.
  std::string driver_network = "none";
  // Arguments after the options; a first "init" makes the process a container's init.
  std::vector<std::string> rest;
};

// The outcome of reading the command line: the options, or a message and the usage summary to
// print on standard error before exiting with status 2. `help` is set for -h/--help, where the
// message is empty.
struct ParsedOptions {
  Options options;
  bool ok = true;
  bool help = false;
  std::string message;
};

// Reads `args` (without the program name).
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The usage summary: "Usage of server:" and every option in name order with its type, help text
// and default.
std::string Usage();

// Upper bound (exclusive) of grpc-max-message-size, in MiB.
inline constexpr int64_t kMaxMessageSizeLimit = 2048;

// Parses the QUORLE_DRIVER_IMAGES value: entries separated by ";", each "language=image", both
// trimmed; blank entries are skipped and a later entry for a language replaces an earlier one.
// `logged` receives each accepted (language, image) pair in order, for the warning line. Fails with
// "invalid image driver format <entry>" when an entry does not split into exactly two parts.
errors::Result<std::map<std::string, std::string>> ParseOverrides(
    const std::string& value, std::vector<std::pair<std::string, std::string>>* logged);

}  // namespace quorle::quorled
