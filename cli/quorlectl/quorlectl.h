// The quorlectl program: reads its command line, runs one command against the daemon's control
// listener and prints the answer as a table.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorle::quorlectl {

// Texts fixed when the program is built; "undefined" when the build supplies none.
struct BuildInfo {
  std::string version = "undefined";  // source revision
  std::string build = "undefined";    // build date
};

// Runs quorlectl with `args`, the arguments after the program name. Tables go to `out`, error
// lines to `err`. A command-line error (including a help request) is followed on `out` by the
// help text and the build information. Returns the exit status: 0 after a printed table, 1 after
// any error.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const BuildInfo& info);

}  // namespace quorle::quorlectl
