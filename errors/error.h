// Named error kinds and the errors they make.
//
// Every failure quorle names is an `Error` made by a `Kind`: a process-wide value holding a
// message template. A kind makes errors (`New`), optionally wrapping a lower-level cause
// (`Wrap`), and later answers whether an error or any error in its chain of causes is of that
// kind (`Is`). Kinds are compared by identity: two kinds with equal templates are still different
// kinds.
//
// Making an error costs one allocation and the filled template. A program that wants to see where
// its errors come from turns on stack capture (`CaptureStacks`): from then on each error of a kind
// records the call stack where it was made, at most 32 frames, innermost first, and the %+v form
// lists it. Frames are named from the dynamic symbol table unless the program links
// errors/debug_info.h, which reads function names, files and lines from debug information.
//
// Platform failures (system calls, libraries) are plain errors: `Error::Plain` for a text,
// `Error::Errno` for a system call, with errno kept for callers that must tell causes apart.
//
// `Error` is a small value (one shared pointer); the empty `Error` means "no error". Errors are
// immutable and safe to share between threads. Failures cross module boundaries as `Error`
// values or as `Result<T>`, never as exceptions.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format/format.h"

namespace quorle::errors {

// Return addresses of a call stack, innermost first, at most kMaxFrames entries.
class StackTrace {
 public:
  static constexpr int kMaxFrames = 32;

  // Captures the calling thread's stack, leaving out Capture itself and `skip` more frames.
  static StackTrace Capture(int skip);

  const std::vector<void*>& Frames() const { return frames_; }

  // For each frame: "\n" function "\n\t" file ":" line, as the %+v form of an error prints it.
  // Frames whose function or line cannot be found print as "unknown" and "?:0".
  std::string Format() const;

 private:
  std::vector<void*> frames_;
};

class Kind;

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A plain error with a fixed text, such as one from a library.
  static Error Plain(std::string text);
  // A system-call failure: "<what>: <errno text>", the errno text in lower case as in
  // "no such file or directory". An empty `what` gives the errno text alone.
  static Error Errno(int err, std::string_view what = {});

  explicit operator bool() const { return rep_ != nullptr; }

  // The text: the filled template, followed for a wrapping error by ": " and the cause's text.
  std::string Text() const;
  // The kind that made this error, or null for a plain error.
  const Kind* kind() const;
  // The wrapped error, or the empty error.
  Error Cause() const;
  // The stack captured when the error was made: empty for plain errors and while stack capture
  // is off.
  const StackTrace& Stack() const;
  // The errno of an `Errno` error, else 0; followed through causes.
  int Code() const;

  // Formatting by verb: 's' and 'v' the text, 'q' the quoted text, 'v' with plus the text and
  // the stack; any other verb gives "".
  std::string Format(char verb, bool plus) const;
  std::string String() const { return Text(); }

 private:
  friend class Kind;
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it.
template <typename T>
using Result = std::expected<T, Error>;

// Converts an error into the failure side of a Result: `return errors::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A named kind of error with its message template. Kinds are made once, at start-up, usually as
// namespace-scope constants, and never change; they can be neither copied nor moved, since their
// address is their identity.
class Kind {
 public:
  explicit Kind(std::string message) : message_(std::move(message)) {}
  Kind(const Kind&) = delete;
  Kind& operator=(const Kind&) = delete;

  const std::string& Message() const { return message_; }

  // A new error of this kind, its text the template filled with `args`.
  template <typename... Args>
  [[gnu::noinline]] Error New(const Args&... args) const {
    return Make(Error(), format::Format(message_, {format::Value(args)...}));
  }

  // A new error of this kind wrapping `cause`; its text is the filled template, ": " and the
  // cause's text at the time the text is read.
  template <typename... Args>
  [[gnu::noinline]] Error Wrap(Error cause, const Args&... args) const {
    return Make(std::move(cause), format::Format(message_, {format::Value(args)...}));
  }

  // True when `err`, or any error in its chain of causes, was made by this kind.
  bool Is(const Error& err) const;

 private:
  Error Make(Error cause, std::string message) const;
  std::string message_;
};

// Makes a kind; with guaranteed copy elision it serves for constants:
//   inline const errors::Kind ErrPoolClosed = errors::NewKind("driver pool already closed");
inline Kind NewKind(std::string message) { return Kind(std::move(message)); }

// The lower-case text of an errno value ("permission denied").
std::string ErrnoText(int err);

// Turns stack capture on or off for the errors made from then on; it is off when the process
// starts. Safe to call from any thread.
void CaptureStacks(bool on);

// How the %+v form names one frame (a return address): "\n" function "\n\t" file ":" line.
// The default uses the dynamic symbol table, so functions the binary does not export read
// "unknown", and places read "?:0". `SetFrameNamer` replaces it for the whole process (null puts
// the default back) and returns the namer it replaced. Safe to call from any thread.
using FrameNamer = std::string (*)(void* frame);
FrameNamer SetFrameNamer(FrameNamer namer);

}  // namespace quorle::errors
