#include "support/doubles.h"

#include <chrono>

namespace quillfern::testing {

bool FakeUserDefaults::boolForKey(const std::string& key) {
    ++reads_;
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // A key that was never set reads as false; get() is the way to tell it from a stored false.
    return it != values_.end() && it->second;
}

void FakeUserDefaults::setBool(bool value, const std::string& key) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

bool FakeUserDefaults::synchronize() {
    ++synchronizeCalls_;
    return true;
}

void FakeUserDefaults::set(const std::string& key, std::optional<bool> value) {
    std::lock_guard lock(mutex_);
    if (value) {
        values_[key] = *value;
    } else {
        values_.erase(key);
    }
}

std::optional<bool> FakeUserDefaults::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {

class FakeTask : public platform::URLSessionDataTask {
  public:
    using Start = std::function<void(platform::URLRequest, platform::DataTaskCompletion)>;
    FakeTask(platform::URLRequest request, platform::DataTaskCompletion completion, Start start)
        : request_(std::move(request)),
          completion_(std::move(completion)),
          start_(std::move(start)) {}

    void resume() override {
        if (start_) {
            // The callable is moved out and cleared before the call, so a second resume() does
            // nothing and the request is queued once.
            auto start = std::move(start_);
            start_ = nullptr;
            start(std::move(request_), std::move(completion_));
        }
    }

  private:
    platform::URLRequest request_;
    platform::DataTaskCompletion completion_;
    Start start_;
};

}  // namespace

// `worker_` is the last member declared, so the mutex, conditions and queue that run() uses are
// built before the thread starts.
FakeURLSession::FakeURLSession() : worker_([this] { run(); }) {}

FakeURLSession::~FakeURLSession() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

std::shared_ptr<platform::URLSessionDataTask> FakeURLSession::dataTask(
    platform::URLRequest request, platform::DataTaskCompletion completion) {
    ++tasksCreated_;
    // The task keeps a bare pointer to the session, so it must not be resumed after the session is
    // destroyed.
    return std::make_shared<FakeTask>(
        std::move(request), std::move(completion),
        [this](platform::URLRequest r, platform::DataTaskCompletion c) {
            enqueue(std::move(r), std::move(c));
        });
}

void FakeURLSession::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<platform::URLRequest> FakeURLSession::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeURLSession::waitForCompletions(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return completions_ >= count; });
}

void FakeURLSession::enqueue(platform::URLRequest request,
                             platform::DataTaskCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        // The log gets a copy before the original is moved into the queue.
        requests_.push_back(request);
        queue_.emplace_back(std::move(request), std::move(completion));
    }
    wake_.notify_all();
}

void FakeURLSession::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Stopping alone does not end the loop: requests still queued are answered first, and the
        // destructor's join waits for them.
        if (queue_.empty()) {
            return;
        }
        auto [request, completion] = std::move(queue_.front());
        queue_.pop_front();
        // The responder is copied under the lock and run without it, so that it and the completion
        // may call methods of this session that take the mutex.
        Responder responder = responder_;
        lock.unlock();
        Answer answer = responder ? responder(request) : Answer{};
        completion(answer.body, answer.response, answer.error);
        completion = nullptr;  // the session lets go of the callback after its run
        lock.lock();
        // Counted only after the callback has run and been released, so a successful
        // waitForCompletions() also means that its captures are gone.
        ++completions_;
        done_.notify_all();
    }
}

std::optional<std::string> FakeEnvironment::variable(const std::string& name) const {
    ++reads_;
    std::lock_guard lock(mutex_);
    const auto it = values_.find(name);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void FakeEnvironment::set(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    if (value) {
        values_[name] = std::move(*value);
    } else {
        values_.erase(name);
    }
}

FakePlatform::FakePlatform() : installed(services()) {}

platform::Services FakePlatform::services() {
    platform::Services s;
    s.standardUserDefaults = [d = defaults] { return d; };
    s.mainBundle = [b = bundle] { return b; };
    s.newDevice = [f = device, this]() -> std::unique_ptr<platform::Device> {
        ++devicesMade;
        return std::make_unique<FakeDevice>(*f);
    };
    s.sharedSession = [session = session] { return session; };
    s.processEnvironment = [e = environment] { return e; };
    return s;
}

platform::DataPtr dataOf(const std::string& text) {
    return std::make_shared<const platform::Data>(text.begin(), text.end());
}

std::optional<std::string> textOf(const std::any& value) {
    if (const auto* text = std::any_cast<std::string>(&value)) {
        return *text;
    }
    return std::nullopt;
}

}  // namespace quillfern::testing
