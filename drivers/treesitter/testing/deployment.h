// Test support: the tree-sitter drivers deployed as a user would run them. The images are built
// by scripts/build-driver-images.sh, pushed to a real registry with TLS on loopback (trusted
// through /etc/docker/certs.d), and served by a real quorled pointed at them with
// QUORLE_DRIVER_IMAGES. Destroying the deployment stops the daemon and the registry and removes
// the images, the trust directory and every scratch file. Needs root; used by the end-to-end
// test and the benchmark.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "cli/quorled/testing/quorled_process.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/dial.h"
#include "sdk/rpc/unary.h"

namespace quorle::drivers::treesitter::testing {

class Deployment {
 public:
  // Deploys the drivers of `keys` (pool keys; "shell" is also pushed as "bash"). Throws
  // std::runtime_error when a step fails, with the step's output.
  explicit Deployment(const std::vector<std::string>& keys) {
    namespace fs = std::filesystem;
    runtime::testing::Run({"bash",
                           std::string(build::kSourceDir) + "/scripts/build-driver-images.sh",
                           build::kBinaryDir, images_.path()});
    registry_ = std::make_unique<runtime::testing::Registry>(false);
    std::string overrides;
    for (const std::string& key : keys) {
      std::vector<std::string> names = {key};
      if (key == "shell") names.push_back("bash");
      for (const std::string& name : names) {
        std::string repo = "quorle/" + name + "-driver:latest";
        registry_->Push(images_.path() + "/" + key + "/layout", "latest", repo, true);
        overrides +=
            (overrides.empty() ? "" : ";") + name + "=docker://" + registry_->Host() + "/" + repo;
      }
    }
    certs_ = "/etc/docker/certs.d/" + registry_->Host();
    fs::create_directories(certs_);
    fs::copy(registry_->CertsDir() + "/" + registry_->Host(), certs_,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    daemon_ = std::make_unique<quorled::testing::Quorled>(std::vector<std::string>{}, overrides);
    if (!daemon_->WaitReady())
      throw std::runtime_error("quorled did not start:\n" + daemon_->Log());
    auto conn = rpc::Dial("unix", daemon_->ParseSocket(), {.max_receive_message_size = 64 << 20});
    if (!conn) throw std::runtime_error("dial quorled: " + conn.error().Text());
    client_ = std::make_unique<rpc::Client>(*conn);
  }

  ~Deployment() {
    client_.reset();
    daemon_.reset();
    registry_.reset();
    std::error_code ignored;
    if (!certs_.empty()) std::filesystem::remove_all(certs_, ignored);
  }

  const rpc::Client& Client() { return *client_; }
  quorled::testing::Quorled& Daemon() { return *daemon_; }

 private:
  runtime::testing::TempDir images_;
  std::unique_ptr<runtime::testing::Registry> registry_;
  std::string certs_;
  std::unique_ptr<quorled::testing::Quorled> daemon_;
  std::unique_ptr<rpc::Client> client_;
};

}  // namespace quorle::drivers::treesitter::testing
