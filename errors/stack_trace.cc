// Stack capture with the unwinder, and the %+v form of a stack. Frames are named through the
// process-wide FrameNamer: by default from the dynamic symbol table (dladdr), which needs no
// library beyond the C library; errors/debug_info.cc installs one that reads debug information.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "errors/error.h"

namespace quorle::errors {
namespace {

// The function's name as the dynamic symbol table gives it, demangled; the place is unknown.
std::string NameFromSymbolTable(void* frame) {
  std::string function = "unknown";
  Dl_info info;
  // A return address points after the call; look up the call instruction itself.
  if (dladdr(static_cast<char*>(frame) - 1, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    function = status == 0 && demangled ? demangled.get() : info.dli_sname;
  }
  return "\n" + function + "\n\t?:0";
}

std::atomic<FrameNamer> frame_namer{&NameFromSymbolTable};

}  // namespace

StackTrace StackTrace::Capture(int skip) {
  // One frame more for Capture itself.
  void* frames[kMaxFrames + 8];
  int total = skip + 1 + kMaxFrames;
  if (total > static_cast<int>(std::size(frames))) total = std::size(frames);
  int n = backtrace(frames, total);
  StackTrace trace;
  for (int i = skip + 1; i < n && static_cast<int>(trace.frames_.size()) < kMaxFrames; ++i) {
    trace.frames_.push_back(frames[i]);
  }
  return trace;
}

std::string StackTrace::Format() const {
  FrameNamer namer = frame_namer.load();
  std::string out;
  for (void* frame : frames_) out += namer(frame);
  return out;
}

FrameNamer SetFrameNamer(FrameNamer namer) {
  return frame_namer.exchange(namer != nullptr ? namer : &NameFromSymbolTable);
}

}  // namespace quorle::errors
