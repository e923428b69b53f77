// Process-wide settings of the image transports.
//
// The defaults are those of a Docker client: registry CAs in /etc/docker/certs.d/<host[:port]>/,
// the Docker Engine at /var/run/docker.sock, credentials in the user's ~/.docker/config.json.
// Settings are changed only at start-up (or by a test before it opens an image); afterwards they
// are only read, from any thread.
#pragma once

#include <chrono>
#include <string>

namespace quorle::runtime {

struct TransportSettings {
  // Directory of per-registry CA files: <certs_dir>/<host[:port]>/*.crt.
  std::string certs_dir = "/etc/docker/certs.d";
  // The Docker Engine's API socket.
  std::string engine_socket = "/var/run/docker.sock";
  // Directory of the Docker client configuration; empty means $HOME/.docker (and $HOME for the
  // older .dockercfg).
  std::string docker_config_dir;
  // Time allowed to set up a connection, TLS handshake included.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives no byte for this long fails.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

// The settings every image source uses.
TransportSettings& DefaultTransportSettings();

}  // namespace quorle::runtime
