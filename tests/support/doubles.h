// In-memory doubles of the platform services, installed through the seam.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/services.h"
#include "seams/services_override.h"

namespace quillfern::testing {

class FakeUserDefaults : public platform::UserDefaults {
  public:
    bool boolForKey(const std::string& key) override;
    void setBool(bool value, const std::string& key) override;
    bool synchronize() override;

    // Direct access, as another process or a person would change the store.
    void set(const std::string& key, std::optional<bool> value);
    std::optional<bool> get(const std::string& key) const;
    int reads() const { return reads_; }
    int synchronizeCalls() const { return synchronizeCalls_; }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, bool> values_;
    std::atomic<int> reads_{0};
    std::atomic<int> synchronizeCalls_{0};
};

// Variables as the test sets them; none at first, whatever the test's own
// environment holds.
class FakeEnvironment : public platform::Environment {
  public:
    std::optional<std::string> variable(const std::string& name) const override;
    // Nothing removes the variable.
    void set(const std::string& name, std::optional<std::string> value);
    int reads() const { return reads_; }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    mutable std::atomic<int> reads_{0};
};

class FakeBundle : public platform::Bundle {
  public:
    std::optional<std::string> identifier;
    std::shared_ptr<const platform::Dictionary> info;

    std::optional<std::string> bundleIdentifier() const override { return identifier; }
    std::shared_ptr<const platform::Dictionary> infoDictionary() const override { return info; }
};

struct FakeDeviceFacts {
    std::optional<platform::UUID> identifierForVendor;
    std::optional<std::string> name;
    std::optional<std::string> systemVersion;
};

class FakeDevice : public platform::Device {
  public:
    explicit FakeDevice(FakeDeviceFacts facts) : facts_(std::move(facts)) {}
    std::optional<platform::UUID> identifierForVendor() override {
        return facts_.identifierForVendor;
    }
    std::optional<std::string> name() override { return facts_.name; }
    std::optional<std::string> systemVersion() override { return facts_.systemVersion; }

  private:
    FakeDeviceFacts facts_;
};

// A session that records each resumed request and answers it on a thread of
// its own, with whatever the test scripts (by default: no body, no error).
class FakeURLSession : public platform::URLSession {
  public:
    struct Answer {
        platform::DataPtr body;
        platform::URLResponsePtr response;
        ErrorPtr error;
    };
    using Responder = std::function<Answer(const platform::URLRequest&)>;

    FakeURLSession();
    ~FakeURLSession() override;

    std::shared_ptr<platform::URLSessionDataTask> dataTask(
        platform::URLRequest request, platform::DataTaskCompletion completion) override;

    void setResponder(Responder responder);
    // Requests resumed so far.
    std::vector<platform::URLRequest> requests() const;
    int tasksCreated() const { return tasksCreated_; }
    // Waits until `count` completions have run; false on timeout.
    bool waitForCompletions(int count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::thread::id callbackThreadId() const { return worker_.get_id(); }

  private:
    void enqueue(platform::URLRequest request, platform::DataTaskCompletion completion);
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::pair<platform::URLRequest, platform::DataTaskCompletion>> queue_;
    std::vector<platform::URLRequest> requests_;
    Responder responder_;
    int completions_ = 0;
    std::atomic<int> tasksCreated_{0};
    bool stopping_ = false;
    std::thread worker_;
};

// A bundle, defaults, a device, a session and an environment, all doubles,
// installed for the object's lifetime. Members may be changed by the test before use.
struct FakePlatform {
    FakePlatform();

    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    std::shared_ptr<FakeBundle> bundle = std::make_shared<FakeBundle>();
    std::shared_ptr<FakeDeviceFacts> device = std::make_shared<FakeDeviceFacts>();
    std::shared_ptr<FakeURLSession> session = std::make_shared<FakeURLSession>();
    std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
    std::atomic<int> devicesMade{0};
    platform::ScopedServicesOverride installed;

  private:
    platform::Services services();
};

// A body made of `text`'s bytes.
platform::DataPtr dataOf(const std::string& text);

// The text of an any, or nothing when it holds no std::string.
std::optional<std::string> textOf(const std::any& value);

}  // namespace quillfern::testing
