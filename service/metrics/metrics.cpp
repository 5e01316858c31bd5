// The registry and its families. Names follow the Prometheus conventions:
// the quillfern_ prefix, _total for counters, seconds for durations.
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <sstream>

namespace quillfern::service::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;

// Status codes outside 100..599 share the last slot's label "other".
std::size_t statusSlot(unsigned status) {
    // Slot 0 can stand for "other" because no code in 100..599 maps to it: 404 gives 404, while 99
    // and 600 both give 0. The result stays below 600, the size of the caches it indexes.
    return status >= 100 && status < 600 ? status : 0;
}

// Goes through statusSlot so that a label and its cache slot cannot disagree: 700 is "other" in
// both.
std::string statusLabel(unsigned status) {
    return statusSlot(status) == 0 ? "other" : std::to_string(status);
}

// The child of `family` for a status code, made once and kept in `cache`.
Counter& byStatus(Family<Counter>& family, std::array<std::atomic<Counter*>, 600>& cache,
                  const prometheus::Labels& fixed, unsigned status) {
    // The slot depends on the status alone, so a cache must serve one family with one set of fixed
    // labels; sharing it would count under the labels that filled the slot first.
    auto& slot = cache[statusSlot(status)];
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // counter behind it, without taking a lock.
    Counter* counter = slot.load(std::memory_order_acquire);
    if (counter == nullptr) {
        prometheus::Labels labels = fixed;
        // emplace keeps an existing key, so `fixed` must not hold a "code" of its own.
        labels.emplace("code", statusLabel(status));
        // Family::Add gives the same child for the same labels, so a race
        // here stores one pointer twice.
        counter = &family.Add(labels);
        slot.store(counter, std::memory_order_release);
    }
    return *counter;
}

// The registry owns the family, so the reference is good for as long as the registry lives.
Family<Counter>& counterFamily(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Histogram& histogram(prometheus::Registry& registry, const char* name, const char* help,
                                 const prometheus::Histogram::BucketBoundaries& bounds) {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry).Add({}, bounds);
}

// Durations from half a millisecond to half a minute.
prometheus::Histogram::BucketBoundaries secondBuckets() {
    // Inclusive upper bounds, which must ascend. An observation of 0.003 falls in the 0.005
    // bucket; one above 30 falls only in the implicit +Inf bucket.
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

}  // namespace

// The family pointers are set once, in the Metrics constructor; byName grows afterwards, under
// mutex_.
struct Metrics::Listeners {
    Family<prometheus::Gauge>* open = nullptr;
    Family<Counter>* handshakes = nullptr;
    Family<Counter>* responses = nullptr;
    std::map<std::string, std::unique_ptr<ListenerMetrics>, std::less<>> byName;
};

// Members are initialised in the order the class declares them, not the order written here, so
// registry_ must be declared before the members built from it, and stored_ before its two
// children.
Metrics::Metrics(std::string_view version)
    : registry_(std::make_shared<prometheus::Registry>()),
      reports_(counterFamily(*registry_, "quillfern_reports_answered_total",
                             "Reports answered, by HTTP status code.")),
      refusals_(counterFamily(*registry_, "quillfern_refusals_total",
                              "Requests and connections refused, by reason.")),
      storeErrors_(counterFamily(*registry_, "quillfern_store_errors_total",
                                 "Store operations that failed, by operation.")),
      stored_(counterFamily(*registry_, "quillfern_reports_stored_total",
                            "Reports stored, as a device's first report (new) or a repeat.")),
      storedNew_(stored_.Add({{"kind", "new"}})),
      storedRepeat_(stored_.Add({{"kind", "repeat"}})),
      commitSeconds_(histogram(*registry_, "quillfern_commit_duration_seconds",
                               "Time to commit one group of reports.", secondBuckets())),
      groupSize_(histogram(*registry_, "quillfern_commit_group_reports",
                           "Reports committed together in one transaction.",
                           {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096})),
      statsSeconds_(histogram(*registry_, "quillfern_stats_duration_seconds",
                              "Time to read the stats for /api/stats.", secondBuckets())),
      exportSeconds_(histogram(*registry_, "quillfern_export_duration_seconds",
                               "Time to stream one CSV export.", secondBuckets())),
      installs_(prometheus::BuildGauge()
                    .Name("quillfern_installs")
                    .Help("Devices in the store: counted at start, then moved by this "
                          "instance's commits.")
                    .Register(*registry_)
                    .Add({})),
      listeners_(std::make_unique<Listeners>()) {
    prometheus::BuildGauge()
        .Name("quillfern_build_info")
        .Help("The running version (always 1).")
        .Register(*registry_)
        .Add({{"version", std::string(version)}})
        .Set(1);
    prometheus::BuildGauge()
        .Name("process_start_time_seconds")
        .Help("Start time of the process since the Unix epoch, in seconds.")
        .Register(*registry_)
        .Add({})
        .Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                 .count());
    // These three are kept as families because their children need a listener's name, which
    // arrives with listener().
    listeners_->open = &prometheus::BuildGauge()
                            .Name("quillfern_open_connections")
                            .Help("Connections open now, by listener.")
                            .Register(*registry_);
    listeners_->handshakes = &counterFamily(*registry_, "quillfern_tls_handshakes_total",
                                            "TLS handshakes, by listener and result.");
    listeners_->responses = &counterFamily(*registry_, "quillfern_http_responses_total",
                                           "HTTP answers sent, by listener and status code.");
}

// Defaulted here, where Listeners is a complete type, as the unique_ptr to it needs for deletion.
Metrics::~Metrics() = default;

// Finds or makes the metrics for a name. One lock spans the look-up and the insertion, so two
// threads asking for the same name get the same object. Entries are not erased, so the reference
// lasts as long as this Metrics.
ListenerMetrics& Metrics::listener(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = listeners_->byName.find(name);
    if (found != listeners_->byName.end()) {
        return *found->second;
    }
    std::unique_ptr<ListenerMetrics> made(new ListenerMetrics());
    made->name_ = name;
    made->owner_ = this;
    // Making these children now lets a scrape show them at 0 before the first connection or
    // handshake.
    made->open_ = &listeners_->open->Add({{"listener", name}});
    made->handshakes_ = &listeners_->handshakes->Add({{"listener", name}, {"result", "ok"}});
    made->handshakeFailures_ =
        &listeners_->handshakes->Add({{"listener", name}, {"result", "failed"}});
    // The family, not a child: the status is known only when answered() runs, which adds the child
    // then.
    made->responses_ = listeners_->responses;
    return *listeners_->byName.emplace(name, std::move(made)).first->second;
}

// Each call needs one matching connectionClosed(), or the gauge drifts for good.
void ListenerMetrics::connectionOpened() {
    open_->Increment();
}

void ListenerMetrics::connectionClosed() {
    open_->Decrement();
}

void ListenerMetrics::handshake(bool succeeded) {
    (succeeded ? handshakes_ : handshakeFailures_)->Increment();
}

// byStatus_ belongs to this listener alone, so its cached children all carry this name_.
void ListenerMetrics::answered(unsigned status) {
    byStatus(*responses_, byStatus_, {{"listener", name_}}, status).Increment();
}

// Counted in the owner's family by reason alone, without the listener's name; the owner must
// outlive this object.
void ListenerMetrics::refused(std::string_view reason) {
    owner_->refused(reason);
}

void Metrics::reportAnswered(unsigned status) {
    byStatus(reports_, reportsByStatus_, {}, status).Increment();
}

// Each distinct reason becomes a series that stays in the registry, so pass reasons from a small
// fixed set, not text taken from a request.
void Metrics::refused(std::string_view reason) {
    refusals_.Add({{"reason", std::string(reason)}}).Increment();
}

// `created` must not exceed `reports`, since the unsigned subtraction would wrap. A group of 10
// with 3 new devices adds 3 to new, 7 to repeat and 3 to the installs gauge.
void Metrics::committed(std::size_t reports, std::size_t created, double seconds) {
    storedNew_.Increment(static_cast<double>(created));
    storedRepeat_.Increment(static_cast<double>(reports - created));
    commitSeconds_.Observe(seconds);
    groupSize_.Observe(static_cast<double>(reports));
    installs_.Increment(static_cast<double>(created));
}

void Metrics::storeError(std::string_view operation) {
    storeErrors_.Add({{"operation", std::string(operation)}}).Increment();
}

void Metrics::statsAnswered(double seconds) {
    statsSeconds_.Observe(seconds);
}

void Metrics::exportAnswered(double seconds) {
    exportSeconds_.Observe(seconds);
}

// Replaces the gauge's value, so it belongs before the first committed(); a later call would
// overwrite what the commits had added.
void Metrics::setInstalls(std::int64_t installs) {
    installs_.Set(static_cast<double>(installs));
}

// Collect() copies the current values family by family while other threads may still be counting,
// so figures in one scrape can be an event apart.
std::string Metrics::render() const {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return out.str();
}

}  // namespace quillfern::service::metrics
