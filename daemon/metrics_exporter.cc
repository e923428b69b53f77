/*
 * Turns the core's reports into Prometheus counters and histograms, and reads the pools' figures
 * afresh when collected. The Observe methods pass the language through State::Language, which
 * bounds the label values, and then update a family held by the registry. PoolCollector stores no
 * figures: it calls the given function on collection. Start hands both sources to the HTTP server,
 * while Text joins the same two without it, so the Observe methods and Text work before Start or
 * without it.
 */
#include "daemon/metrics_exporter.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <set>

#include "base/format/ascii.h"
#include "base/format/format.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "sdk/protocol/protocol.h"

namespace quorle::daemon {
namespace {

// Upper bounds in seconds, which must ascend. A request of 3 ms lands in the 0.005 bucket, and one
// above 30 s is counted in the implicit +Inf bucket alone.
const prometheus::Histogram::BucketBoundaries& RequestBuckets() {
  static const prometheus::Histogram::BucketBoundaries b = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  return b;
}

// Coarser than the request buckets and reaching 300 s, as an installation can take minutes.
const prometheus::Histogram::BucketBoundaries& InstallBuckets() {
  static const prometheus::Histogram::BucketBoundaries b = {0.1, 0.25, 0.5, 1,   2.5, 5,
                                                            10,  30,   60,  120, 300};
  return b;
}

// The answer's status as a label value: its name in lower case, "unknown" for a value without one
// (a label set stays bounded whatever a driver answers).
std::string StatusLabel(int status) {
  if (!sdk::v1::protocol::Status_IsValid(status)) return "unknown";
  return format::Lower(protocol::StatusString(status));
}

// Prometheus durations are in seconds with a fraction: 30 ms becomes 0.03.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The pools' counters, read when scraped.
class PoolCollector final : public prometheus::Collectable {
 public:
  explicit PoolCollector(PoolStates pools) : pools_(std::move(pools)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    // The order of these families must match the order of `values` below, since the two are paired
    // by index.
    std::vector<prometheus::MetricFamily> families = {
        {"quorled_pool_wanted_instances",
         "Driver instances the pool aims at.",
         MetricType::Gauge,
         {}},
        {"quorled_pool_running_instances",
         "Driver instances the pool holds.",
         MetricType::Gauge,
         {}},
        {"quorled_pool_waiting_requests",
         "Requests waiting for an idle driver instance.",
         MetricType::Gauge,
         {}},
        {"quorled_pool_exited_instances_total",
         "Driver instances found stopped and removed from the pool.",
         MetricType::Counter,
         {}},
    };
    // Calls the function once per collection; the returned map lives until the loop ends. With no
    // pools, the families come back without samples.
    for (const auto& [language, state] : pools_()) {
      const double values[] = {
          static_cast<double>(state.wanted()), static_cast<double>(state.running()),
          static_cast<double>(state.waiting()), static_cast<double>(state.exited())};
      for (size_t i = 0; i < families.size(); ++i) {
        prometheus::ClientMetric metric;
        metric.label.push_back({"language", language});
        // The sample's field must suit its family's type, because the serializer picks the field
        // to print by that type.
        if (families[i].type == MetricType::Counter) {
          metric.counter.value = values[i];
        } else {
          metric.gauge.value = values[i];
        }
        families[i].metric.push_back(std::move(metric));
      }
    }
    return families;
  }

 private:
  PoolStates pools_;
};

}  // namespace

struct MetricsExporter::State {
  // The initializers below register in *registry, so the registry member must stay declared before
  // the family references: members are initialized in order of declaration.
  explicit State(PoolStates pools)
      : registry(std::make_shared<prometheus::Registry>()),
        pools(std::make_shared<PoolCollector>(std::move(pools))),
        requests(prometheus::BuildCounter()
                     .Name("quorled_requests_total")
                     .Help("Parse requests answered, by language and status.")
                     .Register(*registry)),
        request_seconds(prometheus::BuildHistogram()
                            .Name("quorled_request_duration_seconds")
                            .Help("Time the daemon spent on a parse request, by language.")
                            .Register(*registry)),
        installs(prometheus::BuildCounter()
                     .Name("quorled_driver_installs_total")
                     .Help("Driver image installations, by language and result.")
                     .Register(*registry)),
        install_seconds(prometheus::BuildHistogram()
                            .Name("quorled_driver_install_duration_seconds")
                            .Help("Time a driver image installation took, by language.")
                            .Register(*registry)),
        starts(prometheus::BuildCounter()
                   .Name("quorled_instance_starts_total")
                   .Help("Driver instances started, by language.")
                   .Register(*registry)),
        start_failures(prometheus::BuildCounter()
                           .Name("quorled_instance_start_failures_total")
                           .Help("Driver instances that failed to start, by language.")
                           .Register(*registry)),
        out_of_memory(prometheus::BuildCounter()
                          .Name("quorled_instance_out_of_memory_total")
                          .Help("Driver instances the kernel ended at their memory limit while "
                                "they served a request, by language.")
                          .Register(*registry)) {}

  // The label value for a language: itself while fewer than kMaxLanguages are known.
  std::string Language(const std::string& language) {
    // Held over both the lookup and the insertion, so that two threads with new names cannot push
    // the set past its limit.
    base::MutexLock lock(mu);
    // Looked up before the limit is checked, so a language already known keeps its own series once
    // the set is full. With 200 names known, the 201st becomes "other" and is not stored.
    if (languages.contains(language)) return language;
    if (languages.size() >= kMaxLanguages) return "other";
    languages.insert(language);
    return language;
  }

  // The exposer keeps weak pointers to what it serves, so these shared pointers are what keeps the
  // registry and the collector alive.
  std::shared_ptr<prometheus::Registry> registry;
  std::shared_ptr<PoolCollector> pools;
  // The families belong to the registry; these references are valid as long as it lives.
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& request_seconds;
  prometheus::Family<prometheus::Counter>& installs;
  prometheus::Family<prometheus::Histogram>& install_seconds;
  prometheus::Family<prometheus::Counter>& starts;
  prometheus::Family<prometheus::Counter>& start_failures;
  prometheus::Family<prometheus::Counter>& out_of_memory;

  base::Mutex mu;
  std::set<std::string> languages GUARDED_BY(mu);
  // Set once by Start, before the exporter is shared.
  std::unique_ptr<prometheus::Exposer> exposer;
};

MetricsExporter::MetricsExporter(PoolStates pools) : state_(std::make_unique<State>(pools)) {}

// Defined here, where State is complete, as unique_ptr needs. The exposer is State's last member
// and so is destroyed first, which stops the server before the registry and the collector go.
MetricsExporter::~MetricsExporter() = default;

errors::Error MetricsExporter::Start(const std::string& address) {
  // The Exposer constructor throws when it cannot listen. The exception becomes an error here, and
  // on a first Start the exposer stays null, so Port still gives 0.
  try {
    // civetweb: two serving threads, a request must arrive whole within 10 s, and no keep-alive
    // connection is held open for a scraper that went away.
    state_->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2",
                                 "request_timeout_ms", "10000", "enable_keep_alive", "no"});
  } catch (const std::exception& e) {
    return ErrMetricsListen.Wrap(errors::Error::Plain(e.what()), address);
  }
  // Both are served under the exposer's default path, /metrics, and one scrape merges them.
  state_->exposer->RegisterCollectable(state_->registry);
  state_->exposer->RegisterCollectable(state_->pools);
  return {};
}

int MetricsExporter::Port() const {
  if (!state_->exposer) return 0;
  auto ports = state_->exposer->GetListeningPorts();
  // For an address with port 0 this is the port the system picked, not 0.
  return ports.empty() ? 0 : ports[0];
}

std::string MetricsExporter::Text() const {
  // Collects in the order in which Start registers the two sources: the registry first, then the
  // pools.
  std::vector<prometheus::MetricFamily> families = state_->registry->Collect();
  for (auto& f : state_->pools->Collect()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

void MetricsExporter::ObserveRequest(const std::string& language, int status,
                                     std::chrono::nanoseconds elapsed) {
  const std::string label = state_->Language(language);
  // Add returns the existing counter for a label set it has seen and makes one otherwise, so
  // repeated requests add to one series.
  state_->requests.Add({{"language", label}, {"status", StatusLabel(status)}}).Increment();
  // The bucket bounds matter when a language's histogram is first made; later calls find it by its
  // label.
  state_->request_seconds.Add({{"language", label}}, RequestBuckets()).Observe(Seconds(elapsed));
}

void MetricsExporter::ObserveInstall(const std::string& language, bool ok,
                                     std::chrono::nanoseconds elapsed) {
  const std::string label = state_->Language(language);
  // Failed installations are told apart by a label within one family, and their time goes into the
  // same histogram as that of successful ones.
  state_->installs.Add({{"language", label}, {"result", ok ? "ok" : "failed"}}).Increment();
  state_->install_seconds.Add({{"language", label}}, InstallBuckets()).Observe(Seconds(elapsed));
}

void MetricsExporter::ObserveInstanceStart(const std::string& language, bool ok) {
  // Here success and failure go to two separate families instead of a label, so a failed start
  // does not raise the starts counter.
  const std::string label = state_->Language(language);
  (ok ? state_->starts : state_->start_failures).Add({{"language", label}}).Increment();
}

void MetricsExporter::ObserveOutOfMemory(const std::string& language) {
  // Counts under the same bounded label, even for a language with no request observed yet.
  state_->out_of_memory.Add({{"language", state_->Language(language)}}).Increment();
}

}  // namespace quorle::daemon
