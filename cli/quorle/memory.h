// How `quorle parse` and `quorle query` hold memory over many files: freed memory is kept for the
// next file rather than handed back to the system.
//
// Each file's answer (the arena it is decoded on), its tree and its query view take several MB that
// are freed once the file is reported, and the next file needs as much again. By default the C
// library returns large freed blocks to the system and every new one is faulted in page by page,
// which costs more than building the view itself on some machines. Call once, at start-up, before
// other threads.
#pragma once

namespace quorle::cli {

// Keeps blocks up to 64 MiB on the heap and up to 256 MiB of freed heap in the process.
void KeepFreedMemory();

}  // namespace quorle::cli
