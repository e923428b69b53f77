// Where the checkout, the build tree and the programs built in it are, for the tests, benchmarks
// and tools that run from the build tree and start those programs or read the checkout's files.
//
// The values are absolute paths, defined in a source that CMake writes into the build tree (the
// quorle_build_paths library, base/CMakeLists.txt), not given to each compile as a definition: a
// path of the checkout on a compile's command line makes the compiler cache miss that file in
// every other clone, while the one small generated source costs nothing to compile again.
#pragma once

namespace quorle::build {

extern const char kSourceDir[];  // the top of the checkout
extern const char kBinaryDir[];  // the top of the build tree

// Programs of the build tree.
extern const char kQuorled[];
extern const char kQuorle[];
extern const char kQuorlectl[];
extern const char kMkimage[];         // quorle-mkimage
extern const char kTestDriver[];      // quorle-testdriver
extern const char kContainerProbe[];  // static, run inside the container tests' containers
extern const char kSecurityProbe[];   // static, run inside the security tests' containers

}  // namespace quorle::build
