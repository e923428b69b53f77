// Stacks named from debug information, for programs and tests that print where errors were made.
//
// Linking quorle_errors_debug_info (and so libdw) and calling `UseDebugInfo` once makes the %+v
// form of an error name each frame's function, source file and line from the process's ELF files
// and their debug information. Programs that never print stacks, such as the drivers, do not link
// it.
#pragma once

namespace quorle::errors {

// Turns stack capture on and names frames from debug information from now on. Safe to call from
// any thread, more than once.
void UseDebugInfo();

}  // namespace quorle::errors
