/*
 * Ties the command line to the two commands and turns each outcome into output and an exit status.
 * The parser fills the chosen command's connection settings through pointers, then that command
 * renders its table into memory, and the table is copied to `out` last.
 */
#include "cli/quorlectl/quorlectl.h"

#include <algorithm>
#include <sstream>

#include "base/format/format.h"
#include "cli/quorlectl/cmd/grpc_command.h"
#include "cli/quorlectl/cmd/instances.h"
#include "cli/quorlectl/cmd/parser.h"
#include "cli/quorlectl/cmd/status.h"

namespace quorle::quorlectl {
namespace {

// The options point into `grpc`, so the command that owns it must stay alive and in place while
// the parser is used.
std::vector<cmd::Option> GRPCOptions(cmd::GRPCCommand& grpc) {
  return {
      {"endpoint", "control server network type", cmd::kDefaultEndpoint, &grpc.endpoint},
      {"address", "control server address to connect", cmd::kDefaultAddress, &grpc.address},
  };
}

// An error message as one line: line breaks inside it become spaces.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const BuildInfo& info) {
  cmd::StatusCommand status;
  cmd::InstancesCommand instances;
  cmd::Parser parser("quorlectl");
  parser.AddCommand({"status", cmd::kStatusDescription, GRPCOptions(status.grpc)});
  parser.AddCommand({"instances", cmd::kInstancesDescription, GRPCOptions(instances.grpc)});

  auto parsed = parser.Parse(args);
  if (!parsed) {
    const cmd::ParseError& e = parsed.error();
    if (e.type == cmd::ParseError::Type::kHelp) {
      // The general help below follows as well, so a help request prints the help twice.
      out << e.message;
    } else {
      err << OneLine(e.message) << '\n';
    }
    out << parser.Help()
        << format::Sprintf("\nBuild information\n  commit: %s\n  date:%s\n", info.version,
                           info.build);
    out.flush();
    return 1;
  }

  // The table is rendered whole before anything is written, so a failed call prints nothing.
  std::ostringstream table;
  // Only two commands are registered, so any other name means instances; a third command needs its
  // own branch here.
  errors::Error error =
      parsed->command->name == "status" ? status.Execute(table) : instances.Execute(table);
  if (error) {
    err << OneLine(error.Text()) << '\n';
    return 1;
  }
  out << table.str();
  // Buffered output may fail only when it is flushed, so the stream is checked after this.
  out.flush();
  if (!out) {
    err << "cannot write the table to standard output\n";
    return 1;
  }
  return 0;
}

}  // namespace quorle::quorlectl
