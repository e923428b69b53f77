// Test fixtures of the image transports: small images built in memory and written as OCI
// layouts, a real Docker registry (Debian's docker-registry, TLS with a CA made per run,
// optionally with htpasswd basic auth) and a real Docker Engine, both on loopback only, and a
// server that accepts connections and never answers.
//
// Fixtures throw std::runtime_error when the machine cannot set them up; GoogleTest reports that
// as a failure of the test that asked. Everything a fixture starts is stopped, and everything it
// writes is deleted, when it is destroyed.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::runtime::testing {

// One entry of a layer's tar stream.
struct Entry {
  enum Type { kFile, kDir, kSymlink };
  Type type = kFile;
  std::string name;
  std::string content;  // file content, or the link target
  int mode = 0644;
  time_t mtime = 1500000000;
};

inline Entry File(std::string name, std::string content, int mode = 0644) {
  return {Entry::kFile, std::move(name), std::move(content), mode, 1500000000};
}
inline Entry Dir(std::string name, time_t mtime = 1500000000, int mode = 0755) {
  return {Entry::kDir, std::move(name), "", mode, mtime};
}
inline Entry Symlink(std::string name, std::string target) {
  return {Entry::kSymlink, std::move(name), std::move(target), 0777, 1500000000};
}

// A layer as a plain tar stream and gzip-compressed.
struct Layer {
  std::string tar;
  std::string gz;
};
Layer MakeLayer(const std::vector<Entry>& entries);

// A driver manifest for the top of an image.
std::string ManifestToml(const std::string& language);

// Writes an OCI image layout into `dir` (made if missing) holding one linux/amd64 image under
// `tag`, with these layers and "Env" in its configuration.
void WriteOciLayout(const std::string& dir, const std::string& tag,
                    const std::vector<Layer>& layers, const std::vector<std::string>& env);

// "sha256:<hex>" of `data`.
std::string Sha256(const std::string& data);

// Runs a program to completion (no shell); fails when it exits non-zero. Returns its output.
std::string Run(const std::vector<std::string>& argv);

// A scratch directory, deleted with its content.
using ::quorle::testutil::TempDir;

// The content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A child process, stopped (SIGTERM, then SIGKILL after a grace time) and reaped when
// destroyed. Its output goes to `log`.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const std::string& log);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Whether the process still runs.
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Processes (or single threads) watched through pidfds. A pidfd names one process for as long
// as it is open, so a PID reused after the watched process ended is never mistaken for it, and
// the kernel wakes the waiter as each process ends: no polling loop.
class ProcessWatch {
 public:
  // pidfd_open's PIDFD_THREAD (Linux 6.9; missing from older headers): watch one thread.
  static constexpr unsigned kThread = O_EXCL;

  // Starts watching `pid` (pidfd_open with `flags`); false, with errno, when it cannot (the
  // process has been reaped already, or the kernel does not know the flags).
  bool Add(pid_t pid, unsigned flags = 0);
  // Waits up to `limit` until every watched process has ended; whether they all have.
  bool AllEnd(std::chrono::milliseconds limit);
  // Sends SIGKILL to every watched process that still runs.
  void Kill();
  size_t size() const { return fds_.size(); }

 private:
  std::vector<base::UniqueFd> fds_;
};

// A Docker registry on 127.0.0.1 with TLS.
class Registry {
 public:
  // Starts a registry; with `auth`, it asks for basic credentials (Username(), Password()).
  explicit Registry(bool auth);
  ~Registry();

  // "127.0.0.1:<port>".
  const std::string& Host() const { return host_; }
  // A certs.d directory that trusts this registry's CA.
  std::string CertsDir() const { return dir_.path() + "/certs.d"; }
  const std::string& Username() const { return user_; }
  const std::string& Password() const { return password_; }
  // Pushes the image `tag` of the OCI layout `layout` as <Host>/<repo_tag>, in the Docker v2
  // schema 2 form or left in OCI form.
  void Push(const std::string& layout, const std::string& tag, const std::string& repo_tag,
            bool docker_format);
  // The file in which the registry stores the blob `digest`.
  std::string BlobPath(const std::string& digest) const;
  // Ends the registry process; its data and certificates stay. Start serves them again on the
  // same address.
  void Stop();
  void Start();

 private:
  TempDir dir_;
  std::string host_;
  std::string user_;
  std::string password_;
  std::unique_ptr<Subprocess> process_;
};

// A registry that authenticates with bearer tokens from its own token service, as the public
// registry does (testing/token_registry.py): serves the OCI layout `layout` as repository `repo`,
// for the credentials Username(), Password(). Blobs are served through a redirect.
class TokenRegistry {
 public:
  TokenRegistry(const std::string& layout, const std::string& repo);
  ~TokenRegistry();
  const std::string& Host() const { return host_; }
  std::string CertsDir() const { return dir_.path() + "/certs.d"; }
  const std::string& Username() const { return user_; }
  const std::string& Password() const { return password_; }
  // The requests served so far, one line each.
  std::string Log() const;

 private:
  TempDir dir_;
  std::string host_;
  std::string user_ = "quorle";
  std::string password_;
  std::unique_ptr<Subprocess> process_;
};

// A Docker Engine answering at /var/run/docker.sock: the one that runs, or one started for the
// test (own data and exec roots in a temporary directory, no networking set-up).
class Engine {
 public:
  Engine();
  ~Engine();
  // Loads the image `tag` of an OCI layout into the Engine as `name` (repository:tag). Images
  // loaded are removed from the Engine when the fixture ends.
  void Load(const std::string& layout, const std::string& tag, const std::string& name);

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Subprocess> process_;
  std::vector<std::string> loaded_;
};

// A TCP server on 127.0.0.1 that accepts connections and never sends a byte.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A free TCP port on 127.0.0.1.
int FreePort();

}  // namespace quorle::runtime::testing
