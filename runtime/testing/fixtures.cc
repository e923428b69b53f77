/*
 * Builds small OCI images in memory and starts the servers that image tests talk to: TLS
 * registries, a Docker Engine and a listener that stays silent. Image data flows from tar entries
 * through compressed layers into a content-addressed layout directory, which skopeo then copies
 * into a registry or the Engine. A server fixture picks a port, writes its certificates and
 * configuration, starts a child process and returns once the port answers. Set-up failures become
 * exceptions carrying the command's output or the server's log, since the scratch directory is
 * gone by the time a test reports them.
 */
#include "runtime/testing/fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/build_paths.h"
#include "runtime/digest.h"
#include "runtime/http.h"

extern char** environ;

namespace quorle::runtime::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A stream that failed to open ignores the insertion and stays failed, so the one check at the end
// also covers a missing directory.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// libarchive's write callback. `out` is the client pointer given to archive_write_open, and
// returning `n` tells libarchive that the whole block was taken.
la_ssize_t AppendToString(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string WriteTar(const std::vector<Entry>& entries, bool gzip) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // By default libarchive pads the last block to 10240 bytes. With 1 it adds no padding: a tar
  // holding one directory is 1536 bytes, a 512-byte header and the 1024-byte end marker.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, AppendToString, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the tar header, so it must be set before archive_write_header;
        // libarchive drops data beyond it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.type == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end marker and flushes the gzip filter through AppendToString, so `out` is
  // incomplete before this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `bytes` counts the random bytes read, not the characters returned; Digest turns them into text.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(raw.data(), static_cast<long>(bytes));
  return Digest(raw).String();
}

// Waits up to `timeout` for the child `pid` to end; true when it was reaped.
bool WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when the process ends, which gives a wait with a time limit. If the
  // kernel refuses one, the code goes straight to the single check below without waiting.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(timeout.count()));
    close(pidfd);
  }
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. The caller then still has a child
  // to reap.
  return waitpid(pid, &status, WNOHANG) == pid;
}

// A refused connection, a timeout and a status other than 200 all give false, so callers can use
// this as a readiness check.
bool Ping(const std::string& socket) {
  HttpRequest request;
  request.url = "http://localhost/_ping";
  request.unix_socket = socket;
  request.connect_timeout = std::chrono::milliseconds(2000);
  request.stall_timeout = std::chrono::milliseconds(5000);
  auto response = HttpResponse::Start(request);
  return response && (*response)->Status() == 200;
}

}  // namespace

// Packs the same entries twice because an image refers to both forms: its configuration names the
// digest of the plain tar, its manifest that of the compressed one.
Layer MakeLayer(const std::vector<Entry>& entries) {
  return {WriteTar(entries, false), WriteTar(entries, true)};
}

// `language` is pasted in without escaping, so it must not contain a quote or a backslash.
std::string ManifestToml(const std::string& language) {
  return "language = \"" + language +
         "\"\nversion = \"1.0.0\"\nstatus = \"beta\"\nloss = []\n\n[documentation]\n"
         "  description = \"test driver\"\n\n[runtime]\n  os = \"alpine\"\n"
         "  native_version = [\"3.6\"]\n";
}

std::string Sha256(const std::string& data) { return BlobDigest(data); }

// Each document names the digest of the one below it, so they are built bottom up: layers,
// configuration, manifest, index.
void WriteOciLayout(const std::string& dir, const std::string& tag,
                    const std::vector<Layer>& layers, const std::vector<std::string>& env) {
  fs::create_directories(dir + "/blobs/sha256");
  // Stores a blob under its own digest and returns that digest, so a descriptor can't name a blob
  // that was not written. substr(7) drops "sha256:", leaving the hex file name.
  auto put = [&](const std::string& data) {
    std::string digest = Sha256(data);
    WriteFile(dir + "/blobs/sha256/" + digest.substr(7), data);
    return digest;
  };
  json diff_ids = json::array();
  json layer_descriptors = json::array();
  json history = json::array();
  for (const auto& layer : layers) {
    // The diff ID covers the uncompressed tar, while the descriptor's digest and size cover the
    // gzip bytes that are stored. Mixing them up makes image tools reject the layer.
    diff_ids.push_back(Sha256(layer.tar));
    layer_descriptors.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                 {"digest", put(layer.gz)},
                                 {"size", layer.gz.size()}});
    history.push_back({{"created", "2024-01-02T03:04:05Z"}, {"created_by", "test fixture"}});
  }
  json config = {{"created", "2024-01-02T03:04:05Z"},
                 {"architecture", "amd64"},
                 {"os", "linux"},
                 {"config", {{"Env", env}, {"Labels", {{"quorle.test", "yes"}}}}},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}},
                 {"history", history}};
  // Serialized once, so that the digest, the size and the stored blob describe the same bytes.
  std::string config_text = config.dump();
  json manifest = {{"schemaVersion", 2},
                   {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                   {"config",
                    {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                     {"digest", put(config_text)},
                     {"size", config_text.size()}}},
                   {"layers", layer_descriptors}};
  std::string manifest_text = manifest.dump();
  // The extra pair of braces makes "manifests" an array of one object; without it nlohmann::json
  // would build a plain object.
  json index = {{"schemaVersion", 2},
                {"manifests",
                 {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                   {"digest", put(manifest_text)},
                   {"size", manifest_text.size()},
                   {"annotations", {{"org.opencontainers.image.ref.name", tag}}}}}}};
  WriteFile(dir + "/index.json", index.dump());
  WriteFile(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
}

// `argv` must name at least the program, which is looked up in PATH. Standard output and standard
// error come back interleaved in one string.
std::string Run(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 do not
  // inherit the flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the read loop below would not see end of input.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // The output is drained before waitpid: a child that fills the pipe would otherwise block in
  // write while the parent waits for it to end.
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) output.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal counts as failure too, as WIFEXITED is then false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
  return output;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns once the fork succeeds, not once the program runs. A failed exec shows up as a child
// that exits with 127, which callers notice through Running().
Subprocess::Subprocess(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Appending lets a restarted server, as after Registry::Stop and Start, add to the same log
  // instead of erasing it.
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) throw std::runtime_error("cannot open " + log);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child ends with the test program even when the program dies without clean-up.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal will come; a changed parent PID
    // reveals that case. The signal is tied to the thread that forked, so a Subprocess must not be
    // created on a thread that ends before it.
    if (getppid() != parent) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out);
  close(in);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

Subprocess::~Subprocess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // True means WaitFor has already reaped the child. Otherwise SIGKILL can't be ignored, so the
  // blocking waitpid is sure to finish.
  if (!WaitFor(pid_, std::chrono::seconds(20))) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// The call that first finds the child ended also reaps it; later calls get -1 from waitpid and
// still answer false.
bool Subprocess::Running() {
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

// sin_port stays 0, which makes the kernel choose a port; getsockname reads it back. The socket is
// closed so that the server can bind the port itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A CA made for this run only, and a server certificate for 127.0.0.1 signed by it, in `d`;
// the CA is also copied into `trust_dir`, the certs.d directory of the server's host.
void MakeCertificates(const std::string& d, const std::string& trust_dir) {
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-days", "2", "-subj",
       "/CN=quorle test CA"});
  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
  // TLS clients match an IP address against subjectAltName, not the common name. It is given when
  // signing because `openssl x509 -req` does not by default take extensions from the request.
  WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  Run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile",
       d + "/ext.cnf"});
  fs::create_directories(trust_dir);
  fs::copy_file(d + "/ca.crt", trust_dir + "/ca.crt");
}

// Waits until something listens on 127.0.0.1:`port`; the servers have no readiness signal.
void WaitForPort(int port, Subprocess& process, const std::string& log) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return;
    // A server that has already exited ends the wait at once instead of using up the 30 seconds.
    if (!process.Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("server did not start:\n" + ReadFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The port comes first because the address names the trust directory and appears in the
// configuration; both must exist before Start.
Registry::Registry(bool auth) {
  const std::string d = dir_.path();
  int port = FreePort();
  host_ = "127.0.0.1:" + std::to_string(port);
  MakeCertificates(d, CertsDir() + "/" + host_);

  std::string config =
      "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n"
      "    rootdirectory: " +
      d +
      "/data\n  delete:\n    enabled: true\n"
      "http:\n  addr: " +
      host_ + "\n  tls:\n    certificate: " + d + "/server.crt\n    key: " + d + "/server.key\n";
  if (auth) {
    user_ = "quorle";
    password_ = RandomHex(12);
    // -B selects bcrypt, the htpasswd format the registry accepts, and -n prints the entry instead
    // of editing a file. Just the first line is kept, as htpasswd prints a blank one after it.
    std::string line = Run({"htpasswd", "-Bbn", user_, password_});
    WriteFile(d + "/htpasswd", line.substr(0, line.find('\n')) + "\n");
    config += "auth:\n  htpasswd:\n    realm: quorle-test\n    path: " + d + "/htpasswd\n";
  }
  WriteFile(d + "/config.yml", config);
  Start();
}

Registry::~Registry() { process_.reset(); }

void Registry::Stop() { process_.reset(); }

void Registry::Start() {
  // Makes a second Start harmless. After Stop the pointer is empty, and the unchanged config.yml
  // brings the server back on the same port with its data.
  if (process_) return;
  const std::string d = dir_.path();
  process_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"docker-registry", "serve", d + "/config.yml"}, d + "/registry.log");
  WaitForPort(std::stoi(host_.substr(host_.rfind(':') + 1)), *process_, d + "/registry.log");
}

void Registry::Push(const std::string& layout, const std::string& tag, const std::string& repo_tag,
                    bool docker_format) {
  // --insecure-policy spares the machine a signature policy file; the certificate directory makes
  // skopeo trust this run's CA.
  std::vector<std::string> argv{"skopeo", "copy", "--insecure-policy", "--dest-cert-dir",
                                CertsDir() + "/" + host_};
  if (!user_.empty()) {
    argv.push_back("--dest-creds");
    argv.push_back(user_ + ":" + password_);
  }
  if (docker_format) {
    argv.push_back("--format");
    argv.push_back("v2s2");
  }
  argv.push_back("oci:" + layout + ":" + tag);
  argv.push_back("docker://" + host_ + "/" + repo_tag);
  Run(argv);
}

// Follows the registry's storage layout, which groups blobs by their first two hex digits:
// "sha256:ab12..." is at blobs/sha256/ab/ab12.../data.
std::string Registry::BlobPath(const std::string& digest) const {
  std::string hex = digest.substr(7);
  return dir_.path() + "/data/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex +
         "/data";
}

TokenRegistry::TokenRegistry(const std::string& layout, const std::string& repo) {
  const std::string d = dir_.path();
  int port = FreePort();
  host_ = "127.0.0.1:" + std::to_string(port);
  MakeCertificates(d, CertsDir() + "/" + host_);
  password_ = RandomHex(12);
  // The script is run from the source tree, so the sources must be present when the tests run.
  std::string script = std::string(build::kSourceDir) + "/runtime/testing/token_registry.py";
  process_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"python3", script, "--port", std::to_string(port), "--cert",
                               d + "/server.crt", "--key", d + "/server.key", "--layout", layout,
                               "--repo", repo, "--user", user_, "--password", password_, "--token",
                               RandomHex(16)},
      d + "/server.log");
  WaitForPort(port, *process_, d + "/server.log");
}

TokenRegistry::~TokenRegistry() { process_.reset(); }

std::string TokenRegistry::Log() const { return ReadFile(dir_.path() + "/server.log"); }

Engine::Engine() {
  const std::string socket = "/var/run/docker.sock";
  // With an Engine already running, dir_ and process_ stay empty, and the destructor removes the
  // loaded images but leaves that Engine alone.
  if (Ping(socket)) return;
  dir_ = std::make_unique<TempDir>();
  const std::string d = dir_->path();
  process_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"dockerd", "--data-root", d + "/root", "--exec-root", d + "/exec",
                               "--pidfile", d + "/dockerd.pid", "-H", "unix://" + socket,
                               "--iptables=false", "--ip6tables=false", "--bridge=none"},
      d + "/dockerd.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Ping(socket)) {
    if (!process_->Running() || std::chrono::steady_clock::now() > deadline) {
      // Read into memory now, as the directory holding the log is deleted when the exception
      // leaves the constructor.
      std::string log = ReadFile(d + "/dockerd.log");
      process_.reset();
      throw std::runtime_error("dockerd did not start:\n" + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Engine::~Engine() {
  // Images are removed while the daemon is still up to serve `docker rmi`. Errors are swallowed
  // because an exception leaving a destructor would end the test program.
  for (const auto& name : loaded_) {
    try {
      Run({"docker", "rmi", "-f", name});
    } catch (const std::exception&) {
    }
  }
  process_.reset();
}

void Engine::Load(const std::string& layout, const std::string& tag, const std::string& name) {
  Run({"skopeo", "copy", "--insecure-policy", "oci:" + layout + ":" + tag,
       "docker-daemon:" + name});
  // Recorded after the copy succeeded, so clean-up does not try to remove an image whose load
  // failed.
  loaded_.push_back(name);
}

SilentServer::SilentServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    // Accepted connections are kept open until shutdown; closing one would show the client an end
    // of stream instead of silence.
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) break;
      // Tested before accept4, which could block if the wake pipe alone caused the return.
      if (fds[1].revents != 0) break;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) held.push_back(fd);
    }
    for (int fd : held) close(fd);
  });
}

SilentServer::~SilentServer() {
  (void)!write(wake_[1], "x", 1);
  // The byte written above ends the thread's poll. Joining comes before the closes because the
  // thread still uses these descriptors.
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

bool ProcessWatch::Add(pid_t pid, unsigned flags) {
  base::UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, flags)));
  if (!fd) return false;
  fds_.push_back(std::move(fd));
  return true;
}

void ProcessWatch::Kill() {
  // The result is ignored: signalling a process that has already ended just fails.
  for (const auto& fd : fds_) syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
}

// Builds its poll list afresh, so it can be called again after a timeout or after Kill. With
// nothing watched it returns true at once.
bool ProcessWatch::AllEnd(std::chrono::milliseconds limit) {
  std::vector<pollfd> polls;
  for (const auto& fd : fds_) polls.push_back({fd.get(), POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t ended = 0;
    for (auto& p : polls) {
      if (p.revents & POLLIN) p.fd = -1;  // ended: poll skips it from now on
      if (p.fd < 0) ++ended;
    }
    if (ended == polls.size()) return true;
    // Rounded up so that the wait is not cut short: 0.4 ms left becomes 1, where truncation would
    // give 0 and report a timeout early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // An interrupted poll goes round again with the time left recomputed, so signals do not extend
    // the limit.
    if (poll(polls.data(), polls.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace quorle::runtime::testing
