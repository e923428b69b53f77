/*
 * Keeps one directory per container with a small JSON record inside it. Create checks the ID
 * before using it as a path component, then makes the directory; the StateDir it returns holds
 * just that path, from which Save, Load and Remove work. Nothing is cached, so each Load reads the
 * disk again. Save and Load must agree on the JSON keys and on the time unit.
 */
#include "runtime/container_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"

namespace quorle::runtime {
namespace {

constexpr char kStateFile[] = "state.json";

}  // namespace

errors::Error ValidateContainerID(std::string_view id) {
  // "." and ".." need their own test because the character loop below accepts dots.
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return ErrInvalidContainerID.New(id);
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return ErrInvalidContainerID.New(id);
  }
  return {};
}

errors::Result<StateDir> StateDir::Create(const std::string& root, const std::string& id) {
  if (auto err = ValidateContainerID(id)) return errors::Fail(err);
  std::string path = root + "/" + id;
  // mkdir tests and creates in one step, so of two callers racing with the same ID one gets
  // EEXIST. It makes the last component only: root must already exist.
  if (mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return errors::Fail(ErrContainerExists.New(id));
    return errors::Fail(errors::Error::Errno(errno, "mkdir " + path));
  }
  return StateDir(path);
}

errors::Error StateDir::Save(const State& state) const {
  // Time is stored as whole nanoseconds since the clock's epoch, so 1.5 s becomes 1500000000.
  nlohmann::json doc = {{"id", state.id},
                        {"init_process_pid", state.init_process_pid},
                        {"created", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        state.created.time_since_epoch())
                                        .count()}};
  std::string text = doc.dump() + "\n";
  // The temporary file sits in the same directory because rename replaces atomically only within
  // one file system.
  std::string tmp = path_ + "/" + kStateFile + ".tmp";
  {
    base::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return errors::Error::Errno(errno, "create " + tmp);
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return errors::Error::Errno(errno, "write " + tmp);
    }
  }
  std::string final = path_ + "/" + kStateFile;
  if (rename(tmp.c_str(), final.c_str()) != 0) {
    return errors::Error::Errno(errno, "rename " + tmp);
  }
  return {};
}

errors::Result<State> StateDir::Load() const {
  std::string file = path_ + "/" + kStateFile;
  std::ifstream in(file);
  if (!in) return errors::Fail(errors::Error::Errno(errno, "open " + file));
  try {
    auto doc = nlohmann::json::parse(in);
    State s;
    // at() throws on a missing key and get() on a wrong type; the catch below turns both, like a
    // syntax error, into a returned error.
    s.id = doc.at("id").get<std::string>();
    s.init_process_pid = doc.at("init_process_pid").get<pid_t>();
    s.created = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(doc.at("created").get<int64_t>())));
    return s;
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Error::Plain("read " + file + ": " + e.what()));
  }
}

errors::Error StateDir::Remove() const {
  std::error_code ec;
  // With an error_code, a missing path leaves ec clear, so removing twice succeeds.
  std::filesystem::remove_all(path_, ec);
  if (ec) return errors::Error::Errno(ec.value(), "remove " + path_);
  return {};
}

}  // namespace quorle::runtime
