#include "runtime/bootstrap.h"

#include <fstream>
#include <iterator>

#include "runtime/container_init.h"
#include "sdk/server/logger.h"

namespace quorle::runtime {
namespace {

std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

}  // namespace

bool IsInitInvocation(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "init";
}

void Bootstrap() {
  if (!IsInitInvocation(CommandLine())) return;
  // From here on this process does nothing but become the container's program: it starts no
  // thread and returns to no caller.
  if (auto err = RunContainerInit()) server::Process().Fatalf("%s", err);
  server::Process().Fatalf("--this line should have never been executed, congratulations--");
}

}  // namespace quorle::runtime
