// The C interface over the public C++ API. Nothing here throws past the C
// boundary.
#include <quillfern/quillfern.h>

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <quillfern/DownloadTracker.h>
#include <quillfern/Error.h>

#include "completion_bridge.h"

// The C face of one C++ Error object. There is at most one per live Error, so
// C code sees the same pointer for the same error.
struct quillfern_error {
    explicit quillfern_error(const quillfern::Error* error) : target(error) {}

    // The wrapped error; fixed for the wrapper's life, read without the lock.
    const quillfern::Error* const target;

    // Guarded by the registry's mutex.
    long references = 0;
    // A share of the error while C holds a reference, so that the error
    // outlives the C++ side's own references.
    quillfern::ErrorPtr keep;
    // Tells whether the error still lives once C holds no reference. While it
    // does, the wrapper stays, so that the error keeps its C pointer.
    std::weak_ptr<const quillfern::Error> watch;
};

namespace quillfern::capi {
namespace {

// The process-wide map from C++ errors to their C wrappers.
class ErrorRegistry {
  public:
    // The wrapper of `error`, made when it has none, with one more reference.
    quillfern_error* acquire(const ErrorPtr& error) {
        std::lock_guard lock(mutex_);
        sweep();
        auto [it, inserted] = wrappers_.try_emplace(error.get(), nullptr);
        if (inserted) {
            try {
                it->second = new quillfern_error(error.get());
            } catch (...) {
                wrappers_.erase(it);
                throw;
            }
        }
        quillfern_error* wrapper = it->second;
        if (wrapper->references == 0) {
            wrapper->keep = error;
            wrapper->watch = error;
        }
        ++wrapper->references;
        return wrapper;
    }

    // False when `wrapper` was not held (its error may be gone already).
    bool retain(quillfern_error* wrapper) {
        std::lock_guard lock(mutex_);
        if (wrapper->references == 0) {
            wrapper->keep = wrapper->watch.lock();
            if (!wrapper->keep) {
                return false;
            }
        }
        ++wrapper->references;
        return true;
    }

    void release(quillfern_error* wrapper) {
        std::lock_guard lock(mutex_);
        if (wrapper->references <= 0 || --wrapper->references > 0) {
            return;
        }
        wrapper->keep.reset();
        if (wrapper->watch.expired()) {
            forget(wrapper);
        }
    }

  private:
    // Frees the wrappers of errors that died while C held no reference.
    void sweep() {
        for (auto it = wrappers_.begin(); it != wrappers_.end();) {
            quillfern_error* wrapper = it->second;
            if (wrapper->references == 0 && wrapper->watch.expired()) {
                it = wrappers_.erase(it);
                delete wrapper;
            } else {
                ++it;
            }
        }
    }

    void forget(quillfern_error* wrapper) {
        auto it = wrappers_.find(wrapper->target);
        if (it != wrappers_.end() && it->second == wrapper) {
            wrappers_.erase(it);
        }
        delete wrapper;
    }

    std::mutex mutex_;
    std::unordered_map<const Error*, quillfern_error*> wrappers_;
};

ErrorRegistry& registry() {
    // Never destroyed: completions may still run on the session's thread
    // while the process exits.
    static auto* instance = new ErrorRegistry;
    return *instance;
}

void releaseContext(void* context, void (*release)(void*)) noexcept {
    if (release == nullptr) {
        return;
    }
    try {
        release(context);
    } catch (...) {
        // A release function written in C++ that throws: nothing may leave.
    }
}

// Owns the host's context for as long as any copy of the handler lives.
struct ContextHolder {
    ContextHolder(void* context, void (*release)(void*)) : context(context), release(release) {}
    ~ContextHolder() { releaseContext(context, release); }
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;

    void* const context;
    void (*const release)(void*);
};

void deliver(quillfern_completion_fn completion, void* context, const std::any& result,
             const ErrorPtr& error) noexcept {
    if (completion == nullptr) {
        return;
    }
    // The library's results are texts; anything else reaches C as NULL.
    const auto* text = std::any_cast<std::string>(&result);
    quillfern_error* wrapped = nullptr;
    if (error) {
        try {
            wrapped = registry().acquire(error);
        } catch (...) {
            // Out of memory for the wrapper: the completion still runs, once.
        }
    }
    try {
        completion(context, text != nullptr ? text->c_str() : nullptr, wrapped);
    } catch (...) {
        // Only a completion written in C++ can throw; nothing may leave.
    }
    if (wrapped != nullptr) {
        registry().release(wrapped);
    }
}

}  // namespace

CompletionHandler makeCompletionHandler(quillfern_completion_fn completion, void* context,
                                        void (*release_context)(void* context)) {
    std::shared_ptr<ContextHolder> holder;
    try {
        holder = std::make_shared<ContextHolder>(context, release_context);
    } catch (...) {
        releaseContext(context, release_context);
        throw;
    }
    // Should making the handler fail, the holder dies with the lambda and
    // releases the context.
    return [holder = std::move(holder), completion](const std::any& result, const ErrorPtr& error) {
        deliver(completion, holder->context, result, error);
    };
}

}  // namespace quillfern::capi

extern "C" {

const char* quillfern_error_domain(const quillfern_error* error) {
    return error != nullptr ? error->target->domain().c_str() : nullptr;
}

int64_t quillfern_error_code(const quillfern_error* error) {
    return error != nullptr ? error->target->code() : 0;
}

const char* quillfern_error_localized_description(const quillfern_error* error) {
    if (error == nullptr) {
        return nullptr;
    }
    const quillfern::Error::UserInfo& info = error->target->userInfo();
    for (const auto& [key, value] : info) {
        if (key == quillfern::NSLocalizedDescriptionKey) {
            const auto* text = std::any_cast<std::string>(&value);
            return text != nullptr ? text->c_str() : nullptr;
        }
    }
    return nullptr;
}

quillfern_error* quillfern_error_retain(quillfern_error* error) {
    if (error == nullptr) {
        return nullptr;
    }
    try {
        return quillfern::capi::registry().retain(error) ? error : nullptr;
    } catch (...) {
        return nullptr;  // the mutex could not be taken
    }
}

void quillfern_error_release(quillfern_error* error) {
    if (error == nullptr) {
        return;
    }
    try {
        quillfern::capi::registry().release(error);
    } catch (...) {
        // The mutex could not be taken; the reference stays.
    }
}

int quillfern_set_main_bundle_path(const char* path) {
    if (path == nullptr) {
        return QUILLFERN_BUNDLE_NO_INFO_PLIST;
    }
    try {
        using Result = quillfern::DownloadTracker::BundlePathResult;
        switch (quillfern::DownloadTracker::setMainBundlePath(path)) {
            case Result::named:
                return 0;
            case Result::alreadyRead:
                return QUILLFERN_BUNDLE_ALREADY_READ;
            case Result::noInfoPlist:
                break;
        }
    } catch (...) {
        // The path could not be copied.
    }
    return QUILLFERN_BUNDLE_NO_INFO_PLIST;
}

void quillfern_log_download(quillfern_completion_fn completion, void* context,
                            void (*release_context)(void* context)) {
    try {
        quillfern::CompletionHandler handler =
            quillfern::capi::makeCompletionHandler(completion, context, release_context);
        quillfern::DownloadTracker::sharedManager().logDownload(std::move(handler));
    } catch (...) {
        // Nothing leaves; makeCompletionHandler has released the context.
    }
}

}  // extern "C"
