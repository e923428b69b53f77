// Daemon: the core of quorled.
//
// The daemon keeps one driver pool per language; the parse and control servers that reach it are
// built and served by quorled (cli/quorled/server.cc), which reads the limits below. Pools are made
// on demand: the first request for a language names the language's driver image (an override, or
// "quorle/<language>-driver:latest" under the default transport), installs it through the driver
// runtime, and makes and starts a pool of driver instances running it. A pool, once made, stays
// until the process ends.
//
// Thread safety: `mu_` guards the language-to-pool map only, and is held only to read or enter a
// pool, never through an installation. Installing a language and starting its pool run under
// that language's own lock (`installing_`), so concurrent first requests for one language make
// one install while every other language is served; installs of the same image, which share its
// storage directory, are serialised by the image's lock (`images_`). Pools synchronise
// themselves. `transport`, `overrides` and the server options are written before serving and only
// read afterwards.
#pragma once

#include <grpcpp/server.h>

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "daemon/instance.h"
#include "daemon/keyed_mutex.h"
#include "daemon/pool.h"
#include "errors/error.h"
#include "runtime/driver_image.h"
#include "runtime/runtime.h"

namespace quorle::daemon {

inline const errors::Kind ErrUnexpected = errors::NewKind("unexpected error");
inline const errors::Kind ErrMissingDriver = errors::NewKind("missing driver for language %s");
inline const errors::Kind ErrRuntime = errors::NewKind("runtime failure");
inline const errors::Kind ErrAlreadyInstalled =
    errors::NewKind("driver already installed: %s (image reference: %s)");
inline const errors::Kind ErrDaemonStopped = errors::NewKind("the daemon is stopping");

class Daemon {
 public:
  // A daemon with no pools, no overrides and the default transport, installing images and making
  // containers with `runtime` (initialised already).
  Daemon(std::string version, std::shared_ptr<runtime::Runtime> runtime);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Configuration, set before serving.
  // Message size limits of the parse server, in bytes; negative keeps gRPC's default. The
  // receive limit also bounds the answers received from drivers, so that every answer the
  // daemon may send can reach it.
  int max_receive_message_size = -1;
  int max_send_message_size = -1;
  // Default transport of driver images: "docker" (also when empty) or "docker-daemon".
  std::string transport;
  // Image names by language, used unchanged.
  std::map<std::string, std::string> overrides;

  const std::string& Version() const { return version_; }

  // The language's pool, made and started on first use. Fails with ErrMissingDriver around the
  // failure of installing the image or of starting the pool's first instance.
  errors::Result<std::shared_ptr<daemon::DriverPool>> PoolFor(const std::string& language);
  // The language's pool if it has one already, else null; never installs, never waits for an
  // installation.
  std::shared_ptr<daemon::DriverPool> FindPool(const std::string& language) const;
  // Installs the image and makes and starts the language's pool, under the language's own lock.
  // Fails with ErrAlreadyInstalled when the language has a pool, ErrRuntime around a naming or
  // installation failure, ErrDaemonStopped once Stop has run, or the pool's start error (the pool
  // then stays, with no instances).
  errors::Error AddDriver(const std::string& language, const std::string& image);
  // The image name for a language: its non-empty override, else the default reference.
  std::string DefaultDriverImageReference(const std::string& language) const;
  // A snapshot of the pools; the pools themselves are shared.
  std::map<std::string, std::shared_ptr<daemon::DriverPool>> Current() const;
  // Stops every pool, going on after failures; returns the first failure. No pool is made
  // afterwards.
  errors::Error Stop();

  // For shutdown, after Stop: waits up to `grace` for the drivers told to stop, then kills the
  // containers still running, so that no driver outlives the daemon.
  void KillRemaining(std::chrono::nanoseconds grace);

 private:
  // The factory of a language's instances.
  FactoryFunction InstanceFactory(std::shared_ptr<const runtime::DriverImage> image,
                                  std::string language);

  const std::string version_;
  const std::shared_ptr<runtime::Runtime> runtime_;
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<daemon::DriverPool>> pool_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  KeyedMutex installing_;  // by language: held through AddDriver
  KeyedMutex images_;      // by image name: held through the image's installation
};

}  // namespace quorle::daemon
