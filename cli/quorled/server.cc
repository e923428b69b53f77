#include "cli/quorled/server.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/format/format.h"
#include "daemon/control_service.h"
#include "daemon/daemon.h"
#include "daemon/frontend.h"
#include "daemon/metrics_exporter.h"
#include "daemon/service.h"
#include "lanqo/lanqo.h"
#include "runtime/runtime.h"
#include "runtime/storage_lock.h"
#include "sdk/control/control.h"
#include "sdk/protocol/protocol.h"
#include "sdk/server/listener.h"
#include "sdk/server/logger.h"

namespace quorle::quorled {
namespace {

// How long drivers told to stop at shutdown may take before they are killed.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// Ends the process at once: in-flight requests are cut, as a signal-driven shutdown wants.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// The lower-case name of a signal: "terminated", "interrupt".
std::string SignalName(int sig) {
  std::string name = strsignal(sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Serves `listener`, the control listener or the parse listener, on a thread of its own. A failure
// other than the listener being closed at shutdown ends the process with status 1.
std::thread ServeThread(daemon::Frontend* frontend, server::Listener* listener, bool control,
                        const char* failure) {
  return std::thread([=] {
    errors::Error err = frontend->Serve(listener, control);
    if (err && !server::ErrListenerClosed.Is(err)) {
      server::Process().Errorf(failure, err);
      Exit(1);
    }
  });
}

// The configuration of every driver container: the runtime's, with the options' limits and
// network.
runtime::ConfigFactory DriverConfigFactory(const Options& options) {
  return [memory = options.driver_memory, pids = options.driver_pids,
          host_network = options.driver_network == "host"](const std::string& id) {
    runtime::Config config = runtime::ContainerConfigFactory(id);
    config.cgroups.memory_limit = memory;
    config.cgroups.pids_limit = pids;
    if (host_network) {
      std::erase_if(config.namespaces, [](const runtime::Namespace& ns) {
        return ns.type == runtime::NamespaceType::NEWNET;
      });
    }
    return config;
  };
}

}  // namespace

int RunServer(const Options& options, const std::string& version, const std::string& overrides,
              const sigset_t& signals) {
  server::Logger& log = server::Process();

  // Held until the process ends: a second daemon on this storage stops here.
  auto storage_lock = runtime::StorageLock::Acquire(options.storage);
  if (!storage_lock) {
    log.Errorf("%s", storage_lock.error());
    return 1;
  }
  log.Infof("initializing runtime at %s", options.storage);
  auto rt = std::make_shared<runtime::Runtime>(runtime::NewRuntime(options.storage));
  rt->container_config_factory = DriverConfigFactory(options);
  if (auto err = rt->Init()) {
    log.Errorf("error initializing runtime: %s", err);
    return 1;
  }
  log.Infof("drivers run with memory limit %s, task limit %s, network %s",
            options.driver_memory > 0 ? format::FormatSize(options.driver_memory) : "none",
            options.driver_pids > 0 ? std::to_string(options.driver_pids) : "none",
            options.driver_network);
  if (auto removed = rt->RemoveLeftovers(); !removed) {
    log.Warningf("error removing what an earlier run left in the storage: %s", removed.error());
  } else if (*removed > 0) {
    log.Infof("removed %d entries an earlier run left in the storage", *removed);
  }

  daemon::Daemon core(version, rt);
  // Detection tables and the classifier are built now rather than by the first request.
  lanqo::LoadDetectionData();

  if (options.grpc_max_message_size >= kMaxMessageSizeLimit) {
    log.Errorf("max-message-size too big (limit is 2047MB): %d", options.grpc_max_message_size);
    return 1;
  }
  const int size = static_cast<int>(options.grpc_max_message_size << 20);
  core.max_receive_message_size = size;
  core.max_send_message_size = size;
  core.transport = options.transport;

  std::vector<std::pair<std::string, std::string>> logged;
  auto parsed_overrides = ParseOverrides(overrides, &logged);
  for (const auto& [language, image] : logged) {
    log.Warningf("image for %s overrided with: %q", language, image);
  }
  if (!parsed_overrides) {
    log.Errorf("%s", parsed_overrides.error());
    return 1;
  }
  core.overrides = std::move(*parsed_overrides);

  auto parse_listener = server::Listener::Listen(options.network, options.address);
  if (!parse_listener) {
    log.Errorf("error creating listener: %s", parse_listener.error());
    return 1;
  }
  log.Infof("server listening in %s (%s)", options.address, options.network);
  auto control_listener = server::Listener::Listen(options.ctl_network, options.ctl_address);
  if (!control_listener) {
    log.Errorf("error creating control listener: %s", control_listener.error());
    return 1;
  }
  log.Infof("control server listening in %s (%s)", options.ctl_address, options.ctl_network);

  // Prometheus metrics, when asked for: counted from here on, pools read at each scrape.
  std::unique_ptr<daemon::MetricsExporter> metrics;
  if (!options.metrics_address.empty()) {
    metrics = std::make_unique<daemon::MetricsExporter>([&core] {
      std::map<std::string, daemon::DriverPoolState> states;
      for (const auto& [language, pool] : core.Current()) states[language] = pool->State();
      return states;
    });
    if (auto err = metrics->Start(options.metrics_address)) {
      log.Errorf("error creating metrics listener: %s", err);
      return 1;
    }
    daemon::SetDefaultMetrics(metrics.get());
    log.Infof("metrics listening in %s", options.metrics_address);
  }

  // One server behind both listeners (see daemon/frontend.h); each answers the standard health
  // checks (SERVING until shutdown begins) and server reflection, so generic gRPC tools need
  // none of our .proto files.
  daemon::ParseService parse_service(core, options.driver_timeout);
  daemon::ControlService control_service([&core] { return core.Current(); });
  daemon::Frontend frontend(parse_service, control_service,
                            {core.max_receive_message_size, core.max_send_message_size});
  log.Debugf("registering grpc service");
  if (auto err = frontend.Start(daemon::Frontend::QueuesFor(std::thread::hardware_concurrency()))) {
    log.Errorf("error starting server: %s", err);
    return 1;
  }
  log.Infof("grpc server ready");

  std::thread parse_thread =
      ServeThread(&frontend, parse_listener->get(), false, "error starting server: %s");
  std::thread control_thread =
      ServeThread(&frontend, control_listener->get(), true, "error starting control server: %s");

  // Shutdown: the first signal stops the pools, closes the listeners (control first) and ends
  // the process; later signals stay blocked and pending, so they change nothing.
  std::thread shutdown([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    log.Warningf("signal received %+v", SignalName(sig));
    log.Warningf("stopping server");
    // Health checks answer NOT_SERVING from now on, so balancers send no new work here.
    frontend.SetServing(false);
    if (auto err = core.Stop()) log.Errorf("error stopping server: %s", err);
    if (auto err = (*control_listener)->Close()) log.Errorf("error closing listener: %s", err);
    if (auto err = (*parse_listener)->Close()) log.Errorf("error closing listener: %s", err);
    core.KillRemaining(kShutdownGrace);
    Exit(0);
  });

  parse_thread.join();
  control_thread.join();
  shutdown.join();
  return 0;
}

}  // namespace quorle::quorled
