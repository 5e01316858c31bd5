/*
 * Limits reports per source address and new devices per source network and app, with token buckets
 * that refill by elapsed time. A masked source address and an app hash form a key, the key's hash
 * picks a small set in a fixed table, and the set's mutex guards the refill and the change of the
 * token count. No timer runs: a bucket is brought up to date only when it is used. A limit that is
 * off has no table, and its calls let everything pass.
 */
#include "limits/source_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillfern::service::limits {

namespace {

constexpr unsigned kAddressV4Bits = 32;
constexpr unsigned kAddressV6Bits = 64;
constexpr unsigned kNetworkV4Bits = 24;
constexpr unsigned kNetworkV6Bits = 48;
constexpr std::size_t kLocks = 256;  // sets share these, by set number

std::uint64_t fnv1a(const std::uint8_t* bytes, std::size_t size, std::uint64_t hash) {
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    }
    return hash;
}

BudgetKey keyOf(const SourceKey& source, const std::string& bundleId) {
    BudgetKey key{};
    std::copy(source.begin(), source.end(), key.begin());
    const std::uint64_t app = fnv1a(reinterpret_cast<const std::uint8_t*>(bundleId.data()),
                                    bundleId.size(), 0xcbf29ce484222325ULL);
    // Bytes 0-15 hold the source and 16-23 the hash in the machine's byte order, which is enough
    // for a key that stays in memory.
    std::memcpy(key.data() + source.size(), &app, sizeof app);
    return key;
}

// Rounds up and gives at least 1, so a caller is not told to come back before the token is there
// or after 0 seconds: 0.06 becomes 1, 2.7 becomes 3.
std::chrono::seconds wholeSeconds(double seconds) {
    return std::chrono::seconds(std::max<std::int64_t>(1, std::llround(std::ceil(seconds))));
}

}  // namespace

// Token buckets in fixed sets of kWays entries, each set under one of
// kLocks mutexes.
class SourceLimiter::Table {
  public:
    Table(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}

    // Refills the key's bucket to `now`, then takes one token when there is
    // one; otherwise gives the seconds until there is.
    std::optional<std::chrono::seconds> take(const BudgetKey& key,
                                             std::chrono::steady_clock::time_point now) {
        const std::size_t set = setOf(key);
        // 65536 / 8 = 8192 sets share 256 mutexes, 32 sets each. The lock must outlive the use of
        // the entry, which is a reference into the table.
        std::lock_guard lock(locks_[set % kLocks]);
        Entry& entry = refilled(set, key, now);
        if (entry.tokens >= 1) {
            entry.tokens -= 1;
            return std::nullopt;
        }
        // A refusal takes nothing, so repeated tries do not lengthen the wait. With 0.4 tokens at
        // 10 a second, 0.6 / 10 = 0.06 s is missing.
        return wholeSeconds((1 - entry.tokens) / perSecond_);
    }

    // Puts one token back, up to the burst.
    void give(const BudgetKey& key, std::chrono::steady_clock::time_point now) {
        const std::size_t set = setOf(key);
        std::lock_guard lock(locks_[set % kLocks]);
        Entry& entry = refilled(set, key, now);
        // If the entry was evicted since the token was taken, a new full one stands here, and the
        // cap keeps it at the burst.
        entry.tokens = std::min(burst_, entry.tokens + 1);
    }

  private:
    static constexpr std::size_t kSets = kEntries / kWays;

    struct Entry {
        BudgetKey key{};
        bool used = false;
        double tokens = 0;
        std::chrono::steady_clock::time_point seen;
    };

    static std::size_t setOf(const BudgetKey& key) {
        return fnv1a(key.data(), key.size(), 0xcbf29ce484222325ULL) % kSets;
    }

    Entry& refilled(std::size_t set, const BudgetKey& key,
                    std::chrono::steady_clock::time_point now) {
        Entry& entry = find(set, key, now);
        const double elapsed = std::chrono::duration<double>(now - entry.seen).count();
        // The caller reads the clock before it gets the lock, so another thread may already have
        // stored a later time; then nothing is added and seen does not go back. At 10 a second,
        // 2.5 s add 25 tokens.
        if (elapsed > 0) {
            entry.tokens = std::min(burst_, entry.tokens + elapsed * perSecond_);
            entry.seen = now;
        }
        return entry;
    }

    // The key's entry in its set; a new one (a full bucket) in place of
    // the set's least recently seen entry when the key has none.
    Entry& find(std::size_t set, const BudgetKey& key, std::chrono::steady_clock::time_point now) {
        Entry* ways = &entries_[set * kWays];
        Entry* oldest = ways;
        // The scan goes on past a free entry, because the key may sit in a later one: the last
        // free entry is filled first.
        for (std::size_t i = 0; i < kWays; ++i) {
            Entry& entry = ways[i];
            if (entry.used && entry.key == key) {
                return entry;
            }
            // A free entry beats a used one, and once one is chosen no used entry can replace it;
            // only in a full set does the oldest seen lose its place.
            if (!entry.used || (oldest->used && entry.seen < oldest->seen)) {
                oldest = &entry;
            }
        }
        *oldest = Entry{key, true, burst_, now};
        return *oldest;
    }

    const double perSecond_;
    const double burst_;
    std::vector<Entry> entries_ = std::vector<Entry>(kEntries);
    std::array<std::mutex, kLocks> locks_;
};

SourceLimiter::SourceLimiter(RateLimit rate, NewDeviceLimit newDevices, SteadyNow now)
    : rate_(rate), newDevices_(newDevices), now_(std::move(now)) {
    if (rate_.perSecond > 0) {
        // A burst below 1 would cap the bucket under one token, and take() would then refuse every
        // report.
        reports_ = std::make_unique<Table>(rate_.perSecond, std::max(1.0, rate_.burst));
    }
    if (newDevices_.perHour > 0) {
        // The budget is both the size and the hourly refill: 1000 an hour is a bucket of 1000 that
        // gains about 0.28 tokens a second.
        const auto perHour = static_cast<double>(newDevices_.perHour);
        devices_ = std::make_unique<Table>(perHour / 3600.0, perHour);
    }
}

// Defined here because destroying the unique_ptr members needs the complete Table, which the
// header only declares.
SourceLimiter::~SourceLimiter() = default;

std::optional<std::chrono::seconds> SourceLimiter::takeReport(
    const boost::asio::ip::address& source) {
    if (!reports_) {
        return std::nullopt;
    }
    return reports_->take(keyOf(sourceKey(source, kAddressV4Bits, kAddressV6Bits), {}), now_());
}

std::optional<std::chrono::seconds> SourceLimiter::reserveNewDevice(
    const boost::asio::ip::address& source, const std::string& bundleId) {
    if (!devices_) {
        return std::nullopt;
    }
    return devices_->take(keyOf(sourceKey(source, kNetworkV4Bits, kNetworkV6Bits), bundleId),
                          now_());
}

// Must get the same source and app as the reservation, since the two together select the bucket.
void SourceLimiter::returnNewDevice(const boost::asio::ip::address& source,
                                    const std::string& bundleId) {
    if (devices_) {
        devices_->give(keyOf(sourceKey(source, kNetworkV4Bits, kNetworkV6Bits), bundleId), now_());
    }
}

}  // namespace quillfern::service::limits
