#include "block_bridge.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <quillfern/DownloadTracker.h>

namespace quillfern::objc {
namespace {

// Owns one block copy for the completion handler and all its copies.
class BlockHolder {
  public:
    BlockHolder(const void* block, BlockOperations operations) noexcept
        : block_(block), operations_(operations) {}
    ~BlockHolder() { operations_.release(block_); }
    BlockHolder(const BlockHolder&) = delete;
    BlockHolder& operator=(const BlockHolder&) = delete;

    void call(const std::any& result, const ErrorPtr& error) const noexcept {
        operations_.invoke(block_, result, error);
    }

  private:
    const void* block_;
    BlockOperations operations_;
};

// The live objects made for errors, by the error's address. An entry keeps
// its error alive, so the address stays its own, and lasts as long as the
// object: the object's last release removes it.
struct ErrorTable {
    struct Entry {
        ErrorPtr error;
        void* object;
    };
    std::mutex mutex;
    std::unordered_map<const Error*, Entry> entries;
};

// Never destroyed: a URL session thread may still deliver an error while the
// process exits.
ErrorTable& errorTable() {
    static ErrorTable* table = new ErrorTable();
    return *table;
}

}  // namespace

void callCatchingAll(void (*call)(const void* block, void* result, void* error), const void* block,
                     void* result, void* error) noexcept {
    try {
        call(block, result, error);
    } catch (...) {
        // Thrown or raised by the host's block: it has no caller to go to on
        // the session thread, and it may not leave the library on the
        // calling thread.
    }
}

void logDownload(const void* block, const BlockOperations& operations) noexcept {
    CompletionHandler handler;
    if (block != nullptr) {
        std::shared_ptr<const BlockHolder> holder;
        try {
            holder = std::make_shared<const BlockHolder>(block, operations);
        } catch (...) {
            operations.release(block);
            return;
        }
        try {
            handler = [holder = std::move(holder)](const std::any& result, const ErrorPtr& error) {
                holder->call(result, error);
            };
        } catch (...) {
            return;  // the holder was destroyed with the closure and released the block
        }
    }
    try {
        DownloadTracker::sharedManager().logDownload(std::move(handler));
    } catch (...) {
        // The core lets nothing escape; this only keeps the promise local.
    }
}

void* bridgedError(const ErrorPtr& error, const ObjectOperations& operations) noexcept {
    if (!error) {
        return nullptr;
    }
    const void* key = error.get();
    ErrorTable* table = nullptr;
    try {
        table = &errorTable();
        std::lock_guard lock(table->mutex);
        auto it = table->entries.find(error.get());
        if (it != table->entries.end()) {
            operations.retain(it->second.object);
            return it->second.object;
        }
    } catch (...) {
        // Without the table the error still gets an object of its own.
    }
    // Made outside the lock: making the object bridges the errors in its user
    // info, which takes the lock again.
    void* made = operations.make(*error, key);
    if (made == nullptr || table == nullptr) {
        return made;
    }
    void* existing = nullptr;
    try {
        std::lock_guard lock(table->mutex);
        auto [it, inserted] =
            table->entries.try_emplace(error.get(), ErrorTable::Entry{error, made});
        if (!inserted) {
            // Another thread made one first; that one is kept.
            existing = it->second.object;
            operations.retain(existing);
        }
    } catch (...) {
        return made;  // no room: the object stands alone
    }
    if (existing != nullptr) {
        operations.release(made);
        return existing;
    }
    return made;
}

bool releaseBridged(void* object, const void* key,
                    bool (*decrementWasZero)(void* object) noexcept) noexcept {
    ErrorPtr forgotten;  // destroyed after the lock is released
    try {
        ErrorTable& table = errorTable();
        std::lock_guard lock(table.mutex);
        if (!decrementWasZero(object)) {
            return false;
        }
        auto it = table.entries.find(static_cast<const Error*>(key));
        if (it != table.entries.end() && it->second.object == object) {
            forgotten = std::move(it->second.error);
            table.entries.erase(it);
        }
        return true;
    } catch (...) {
        // The table could not be allocated, so nothing was ever recorded in
        // it (locking the mutex itself does not fail when used like this).
        return decrementWasZero(object);
    }
}

bool replaceInvalidUTF8(std::string_view text, std::string& out) noexcept {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    try {
        out.clear();
        out.reserve(text.size());
        std::size_t i = 0;
        while (i < text.size()) {
            const auto lead = static_cast<unsigned char>(text[i]);
            std::size_t length = 0;
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            if (lead < 0x80) {
                length = 1;
            } else if (lead >= 0xC2 && lead <= 0xDF) {
                length = 2;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                length = 3;
                if (lead == 0xE0) {
                    low = 0xA0;  // no overlong forms
                } else if (lead == 0xED) {
                    high = 0x9F;  // no surrogates
                }
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                length = 4;
                if (lead == 0xF0) {
                    low = 0x90;
                } else if (lead == 0xF4) {
                    high = 0x8F;  // nothing above U+10FFFF
                }
            }
            if (length == 0) {
                out.append(kReplacement);
                ++i;
                continue;
            }
            // The longest well-formed prefix of the sequence.
            std::size_t valid = 1;
            while (valid < length && i + valid < text.size()) {
                const auto next = static_cast<unsigned char>(text[i + valid]);
                const unsigned char min = valid == 1 ? low : 0x80;
                const unsigned char max = valid == 1 ? high : 0xBF;
                if (next < min || next > max) {
                    break;
                }
                ++valid;
            }
            if (valid == length) {
                out.append(text.substr(i, length));
            } else {
                out.append(kReplacement);
            }
            i += valid;
        }
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

}  // namespace quillfern::objc
