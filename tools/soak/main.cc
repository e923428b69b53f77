// quorle-soak: quorled under load and faults for a given time; exit status 0 when every check
// held. See soak.h for what runs and what is checked.
//
//   quorle-soak --duration 60s --clients 32
#include <google/protobuf/stubs/logging.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "base/format/format.h"
#include "tools/soak/soak.h"

int main(int argc, char** argv) {
  quorle::soak::Options options;
  std::string duration = "60s";
  CLI::App app(
      "quorled under load and faults: 32 clients, killed drivers, pool time-outs, "
      "malformed and oversized messages, registry restarts");
  app.add_option("--duration", duration, "how long the load runs: 90s, 10m, 1h30m")
      ->capture_default_str();
  app.add_option("--clients", options.clients, "concurrent clients")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  app.add_option("--rss-growth-mib", options.rss_growth_mib,
                 "bound on the daemon's RSS above its figure once every language is served")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--fd-growth", options.fd_growth,
                 "bound on the daemon's descriptors above the same figure (0: clients + 32 + 4 "
                 "per instance the pools may hold)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  long slack = options.slack.count();
  app.add_option("--slack", slack,
                 "seconds a call may take beyond two pool time-outs and the driver's own time")
      ->capture_default_str()
      ->check(CLI::Range(0, 600));
  app.add_flag("-v,--verbose", options.verbose, "progress on standard error");
  CLI11_PARSE(app, argc, argv);
  // The soak sends content that is not UTF-8 on purpose; protobuf's complaint about each such
  // message would drown the output.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char* file, int line, const std::string& message) {
        if (message.find("invalid UTF-8") != std::string::npos) return;
        std::fprintf(stderr, "[protobuf %s:%d] %s\n", file, line, message.c_str());
      });

  auto parsed = quorle::format::ParseDuration(duration);
  if (!parsed || *parsed < std::chrono::seconds(1)) {
    std::fprintf(stderr, "--duration: not a duration of a second or more: %s\n", duration.c_str());
    return 2;
  }
  options.duration = std::chrono::duration_cast<std::chrono::seconds>(*parsed);
  options.slack = std::chrono::seconds(slack);
  quorle::soak::Summary summary = quorle::soak::Run(options);
  std::fputs(summary.Text(options).c_str(), stdout);
  return summary.failures.empty() ? 0 : 1;
}
