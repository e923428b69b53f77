// Bootstrap: the entry by which a program of ours becomes a container's init.
//
// The container runtime starts each container's first process by executing the running program
// again as "/proc/self/exe init". Every program that makes containers therefore calls
// Bootstrap first thing in main (quorled after parsing its options and setting up logging,
// before anything else; tests and benchmarks before anything at all).
#pragma once

#include <string>
#include <vector>

namespace quorle::runtime {

// Returns at once unless the process's first argument (after the program name) is exactly
// "init". Otherwise the process is a container's init: it sets the container up and turns into
// the container's program, never returning. If that fails, the process ends with a fatal log
// record carrying the error; if the init returned without an error, with the record
// "--this line should have never been executed, congratulations--".
void Bootstrap();

// Whether `args` (the full argument list, program name first) start a container's init.
bool IsInitInvocation(const std::vector<std::string>& args);

}  // namespace quorle::runtime
