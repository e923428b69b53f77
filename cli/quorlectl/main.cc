// quorlectl: prints the state of a running quorled's driver pools and instances.
#include <iostream>
#include <string>
#include <vector>

#include "cli/quorlectl/quorlectl.h"

#ifndef QUORLE_VERSION
#define QUORLE_VERSION "undefined"
#endif
#ifndef QUORLE_BUILD
#define QUORLE_BUILD "undefined"
#endif

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const quorle::quorlectl::BuildInfo info{QUORLE_VERSION, QUORLE_BUILD};
  return quorle::quorlectl::Run(args, std::cout, std::cerr, info);
}
