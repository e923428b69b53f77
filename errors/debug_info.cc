// Symbolisation with libdwfl from the process's own ELF files and their debug information.
#include "errors/debug_info.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "errors/error.h"

namespace quorle::errors {
namespace {

// One libdwfl session over this process, made on first use. libdwfl is not thread-safe, so
// `mu` guards every call into it after the constructor.
struct Symbolizer {
  base::Mutex mu;
  Dwfl* dwfl GUARDED_BY(mu) = nullptr;
  char* debuginfo_path = nullptr;
  Dwfl_Callbacks callbacks{};

  Symbolizer() {
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;
    dwfl = dwfl_begin(&callbacks);
    if (dwfl != nullptr) {
      dwfl_report_begin(dwfl);
      if (dwfl_linux_proc_report(dwfl, getpid()) != 0 ||
          dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
        dwfl_end(dwfl);
        dwfl = nullptr;
      }
    }
  }
  ~Symbolizer() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }

  std::string Describe(void* frame) {
    // A return address points after the call; look up the call instruction itself.
    Dwarf_Addr addr = reinterpret_cast<Dwarf_Addr>(frame) - 1;
    std::string function = "unknown", file = "?";
    int line = 0;
    base::MutexLock lock(mu);
    if (dwfl != nullptr) {
      if (Dwfl_Module* module = dwfl_addrmodule(dwfl, addr)) {
        if (const char* name = dwfl_module_addrname(module, addr)) {
          int status = 0;
          std::unique_ptr<char, decltype(&std::free)> demangled(
              abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
          function = status == 0 && demangled ? demangled.get() : name;
        }
        if (Dwfl_Line* l = dwfl_module_getsrc(module, addr)) {
          if (const char* src = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr)) {
            file = src;
          }
        }
      }
    }
    return "\n" + function + "\n\t" + file + ":" + std::to_string(line);
  }
};

std::string NameFromDebugInfo(void* frame) {
  static Symbolizer* symbolizer = new Symbolizer();  // Lives as long as the process.
  return symbolizer->Describe(frame);
}

}  // namespace

void UseDebugInfo() {
  SetFrameNamer(&NameFromDebugInfo);
  CaptureStacks(true);
}

}  // namespace quorle::errors
