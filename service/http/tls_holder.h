// The TLS context that new connections take. A reload puts a new one in;
// connections keep the one they started with for as long as they run.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace quillfern::service::http {

class TlsHolder {
  public:
    explicit TlsHolder(std::shared_ptr<boost::asio::ssl::context> initial)
        : current_(std::move(initial)) {}

    std::shared_ptr<boost::asio::ssl::context> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void replace(std::shared_ptr<boost::asio::ssl::context> next) {
        std::lock_guard lock(mutex_);
        current_.swap(next);
        // The old context goes when its last connection does, not here.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace quillfern::service::http
