/*
 * Turns a language name into a running driver pool and keeps the pools until shutdown. A request
 * goes through PoolFor, which looks in the shared map and otherwise has AddDriver resolve the
 * image, install it, enter a new pool and start it. The pool then calls back into the factory made
 * here for its instances. Stop sets a flag under the map's lock that bars new pools, and
 * KillRemaining comes after it.
 */
#include "daemon/daemon.h"

#include <chrono>
#include <mutex>

#include "daemon/metrics.h"
#include "sdk/server/logger.h"

namespace quorle::daemon {

Daemon::Daemon(std::string version, std::shared_ptr<runtime::Runtime> runtime)
    : version_(std::move(version)), runtime_(std::move(runtime)) {}

std::shared_ptr<daemon::DriverPool> Daemon::FindPool(const std::string& language) const {
  base::ReaderLock lock(mu_);
  auto it = pool_.find(language);
  return it != pool_.end() ? it->second : nullptr;
}

errors::Result<std::shared_ptr<daemon::DriverPool>> Daemon::PoolFor(const std::string& language) {
  if (auto pool = FindPool(language)) return pool;
  errors::Error err = AddDriver(language, DefaultDriverImageReference(language));
  // ErrAlreadyInstalled means another caller entered the pool after the lookup above missed, so
  // that pool is returned as a success.
  if (!err || ErrAlreadyInstalled.Is(err)) {
    base::ReaderLock lock(mu_);
    if (auto it = pool_.find(language); it != pool_.end()) return it->second;
  }
  return errors::Fail(ErrMissingDriver.Wrap(err, language));
}

errors::Error Daemon::AddDriver(const std::string& language, const std::string& image_name) {
  // Other languages are looked up, installed and served meanwhile.
  const KeyedMutex::Lock installing = installing_.Acquire(language);
  {
    // Checked again under the language's lock: a caller that waited for another's installation
    // finds the pool here and installs nothing.
    base::ReaderLock lock(mu_);
    if (pool_.contains(language)) return ErrAlreadyInstalled.New(language, image_name);
  }

  const auto install_start = std::chrono::steady_clock::now();
  auto observe_install = [&](bool ok) {
    if (Metrics* metrics = DefaultMetrics()) {
      metrics->ObserveInstall(language, ok, std::chrono::steady_clock::now() - install_start);
    }
  };
  auto image = runtime::NewDriverImage(image_name);
  if (!image) {
    observe_install(false);
    return ErrRuntime.Wrap(image.error());
  }
  errors::Error install_err;
  {
    // Two languages may be overridden to the same image. The lock ends with this block, so neither
    // waits for the other's pool to start.
    const KeyedMutex::Lock installing_image = images_.Acquire((*image)->Name());
    install_err = runtime_->InstallDriver(**image, false);
  }
  if (install_err) {
    observe_install(false);
    return ErrRuntime.Wrap(install_err);
  }
  observe_install(true);
  server::Process().Infof("new driver installed: %q", (*image)->Name());

  auto pool = NewDriverPool(InstanceFactory(*image, language));
  pool->SetLogger(server::Process().With({{"language", language}}));
  {
    base::WriterLock lock(mu_);
    // Stop sets the flag and copies the map under this same lock, so a pool is either in Stop's
    // copy or refused here.
    if (stopped_) return ErrDaemonStopped.New();
    // Entered before it starts: after a failed start, later PoolFor calls find this pool and do
    // not install again.
    pool_[language] = pool;
  }
  return pool->Start();
}

FactoryFunction Daemon::InstanceFactory(std::shared_ptr<const runtime::DriverImage> image,
                                        std::string language) {
  // The factory keeps a plain pointer to the daemon and reads its runtime and receive limit at
  // each call, so the daemon must outlive every use of it.
  return [this, image = std::move(image),
          language = std::move(language)]() -> errors::Result<std::shared_ptr<Driver>> {
    server::Logger& log = server::Process();
    log.Debugf("spawning driver instance %q ...", image->Name());
    InstanceOptions options{std::string(server::LevelName(log.level())),
                            log.format() == server::Format::Json ? "json" : "text",
                            max_receive_message_size};
    auto observe_start = [&](bool ok) {
      if (Metrics* metrics = DefaultMetrics()) metrics->ObserveInstanceStart(language, ok);
    };
    auto instance = DriverInstance::New(*runtime_, language, image, options);
    if (!instance) {
      observe_start(false);
      return errors::Fail(instance.error());
    }
    if (auto err = (*instance)->Start()) {
      observe_start(false);
      return errors::Fail(err);
    }
    observe_start(true);
    log.Infof("new driver instance started %s (%s)", image->Name(), (*instance)->ID());
    return std::shared_ptr<Driver>(*instance);
  };
}

std::string Daemon::DefaultDriverImageReference(const std::string& language) const {
  if (auto it = overrides.find(language); it != overrides.end() && !it->second.empty()) {
    return it->second;
  }
  std::string scheme = transport.empty() ? "docker" : transport;
  std::string reference = format::Sprintf("quorle/%s-driver:latest", language);
  if (scheme == "docker") reference = "//" + reference;
  return format::Sprintf("%s:%s", scheme, reference);
}

std::map<std::string, std::shared_ptr<daemon::DriverPool>> Daemon::Current() const {
  base::ReaderLock lock(mu_);
  return pool_;
}

errors::Error Daemon::Stop() {
  std::map<std::string, std::shared_ptr<daemon::DriverPool>> pools;
  {
    base::WriterLock lock(mu_);
    stopped_ = true;
    // Stopping works on a copy, so lookups are not blocked while pools shut down.
    pools = pool_;
  }
  errors::Error first;
  for (auto& [language, pool] : pools) {
    if (auto err = pool->Stop(); err && !first) first = err;
  }
  return first;
}

void Daemon::KillRemaining(std::chrono::nanoseconds grace) {
  if (runtime_->factory()) runtime_->factory()->KillAll(grace);
}

}  // namespace quorle::daemon
