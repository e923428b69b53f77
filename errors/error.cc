/*
 * Builds errors as shared, reference-counted records and reads them back by following their
 * causes. Each factory fills a fresh record before handing it over as const, so copies of an error
 * share it without locking. Text, code and kind lookups walk from the outermost error inwards.
 */
#include "errors/error.h"

#include <atomic>
#include <cstring>

namespace quorle::errors {
namespace {

// Whether Kind::Make records the stack; see CaptureStacks.
std::atomic<bool> capture_stacks{false};

}  // namespace

struct Error::Rep {
  // Not owned: the kind must outlive every error that points to it.
  const Kind* kind = nullptr;
  Error cause;
  std::string message;
  int code = 0;
  StackTrace stack;
};

Error Error::Plain(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(text);
  return Error(std::move(rep));
}

Error Error::Errno(int err, std::string_view what) {
  auto rep = std::make_shared<Rep>();
  rep->message = what.empty() ? ErrnoText(err) : std::string(what) + ": " + ErrnoText(err);
  rep->code = err;
  return Error(std::move(rep));
}

std::string Error::Text() const {
  if (!rep_) return "<nil>";
  if (!rep_->cause && rep_->kind == nullptr) return rep_->message;
  if (rep_->kind != nullptr && rep_->cause) return rep_->message + ": " + rep_->cause.Text();
  return rep_->message;
}

const Kind* Error::kind() const { return rep_ ? rep_->kind : nullptr; }

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

const StackTrace& Error::Stack() const {
  // Static so that the returned reference stays valid for an empty error; otherwise it lives only
  // as long as the record.
  static const StackTrace empty;
  return rep_ ? rep_->stack : empty;
}

int Error::Code() const {
  // Errors made by a kind keep code 0, so a kind wrapping Errno(2) yields 2 from its cause.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->code != 0) return r->code;
  }
  return 0;
}

std::string Error::Format(char verb, bool plus) const {
  switch (verb) {
    case 's':
      return Text();
    case 'q':
      return format::Quote(Text());
    case 'v':
      return plus ? Text() + "\n" + Stack().Format() : Text();
    default:
      return "";
  }
}

// A plain error has no cause, so the walk ends at the first one.
bool Kind::Is(const Error& err) const {
  for (Error e = err; e; e = e.Cause()) {
    if (e.kind() == this) return true;
  }
  return false;
}

Error Kind::Make(Error cause, std::string message) const {
  auto rep = std::make_shared<Error::Rep>();
  rep->kind = this;
  rep->cause = std::move(cause);
  rep->message = std::move(message);
  // Skip Make and New/Wrap: the first frame is the caller of New or Wrap.
  if (capture_stacks.load(std::memory_order_relaxed)) rep->stack = StackTrace::Capture(2);
  return Error(std::move(rep));
}

void CaptureStacks(bool on) { capture_stacks.store(on, std::memory_order_relaxed); }

std::string ErrnoText(int err) {
  char buf[256];
  // This strerror_r returns the text's address, which need not be buf, so only the result is read.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Two leading capitals mark an acronym and stay; "Permission denied" becomes "permission
  // denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace quorle::errors
