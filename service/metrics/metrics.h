// The service's Prometheus metrics: one registry, made once in main() and
// handed to what counts. Every member may be called from any thread; the
// counters are atomic, and the children counted per request are made once
// and kept, so that counting takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace quillfern::service::metrics {

// What one listener counts: its open connections, its TLS handshakes and
// its answers by status code.
class Metrics;

class ListenerMetrics {
  public:
    void connectionOpened();
    void connectionClosed();
    void handshake(bool succeeded);
    void answered(unsigned status);
    // As Metrics::refused, for refusals the connection itself sends.
    void refused(std::string_view reason);

  private:
    friend class Metrics;
    ListenerMetrics() = default;
    Metrics* owner_ = nullptr;
    prometheus::Gauge* open_ = nullptr;
    prometheus::Counter* handshakes_ = nullptr;
    prometheus::Counter* handshakeFailures_ = nullptr;
    prometheus::Family<prometheus::Counter>* responses_ = nullptr;
    std::string name_;
    std::array<std::atomic<prometheus::Counter*>, 600> byStatus_{};
};

class Metrics {
  public:
    // `version` goes into quillfern_build_info; the process start time is now.
    explicit Metrics(std::string_view version);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The listener named `name` ("public", "admin"); made on the first call.
    ListenerMetrics& listener(const std::string& name);

    // A report's answer, by status code (also 429s and 503s).
    void reportAnswered(unsigned status);
    // A request or connection refused, by reason: "malformed_request",
    // "body_too_large", "header_too_large", "invalid_report", "rate_limit",
    // "new_device_limit", "store_unavailable", "connection_limit", ...
    void refused(std::string_view reason);
    // One commit of `reports` reports in `seconds`: `created` of them were a
    // device's first report, the others repeats.
    void committed(std::size_t reports, std::size_t created, double seconds);
    // A failed store operation ("commit", "stats", "export").
    void storeError(std::string_view operation);
    void statsAnswered(double seconds);
    void exportAnswered(double seconds);
    // The installs in the store: set once at start, then moved by commits.
    void setInstalls(std::int64_t installs);

    // The text exposition format (version 0.0.4).
    std::string render() const;

  private:
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& reports_;
    prometheus::Family<prometheus::Counter>& refusals_;
    prometheus::Family<prometheus::Counter>& storeErrors_;
    prometheus::Family<prometheus::Counter>& stored_;
    prometheus::Counter& storedNew_;
    prometheus::Counter& storedRepeat_;
    prometheus::Histogram& commitSeconds_;
    prometheus::Histogram& groupSize_;
    prometheus::Histogram& statsSeconds_;
    prometheus::Histogram& exportSeconds_;
    prometheus::Gauge& installs_;
    std::array<std::atomic<prometheus::Counter*>, 600> reportsByStatus_{};

    std::mutex mutex_;  // the listeners' map, and children made by label
    struct Listeners;
    std::unique_ptr<Listeners> listeners_;
};

// Seconds since `start`, for the duration histograms.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quillfern::service::metrics
