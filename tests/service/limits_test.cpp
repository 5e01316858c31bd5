// The limits per source without a process: the token buckets on a clock of
// the test's own, the client address behind trusted proxies, the PROXY
// protocol header and the refusal counts.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "http/proxy_protocol.h"
#include "limits/address_range.h"
#include "limits/client_address.h"
#include "limits/refusals.h"
#include "limits/source_limiter.h"

namespace quillfern::service::limits {
namespace {

using boost::asio::ip::make_address;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A limiter whose time moves only when the test moves it.
struct Clocked {
    // Starts an hour past the clock's epoch, so the limiter's first reading differs from a zero
    // time point. Declared before the limiter because members are initialised in this order and
    // the limiter's clock reads it.
    steady_clock::time_point now = steady_clock::time_point() + std::chrono::hours(1);
    SourceLimiter limiter;
    // The clock callback captures this, so a Clocked has to stay where it was built: a copied
    // callback would go on reading the first object's now.
    Clocked(RateLimit rate, NewDeviceLimit devices)
        : limiter(rate, devices, [this] { return now; }) {}
};

// Counts the reports taken before the first refusal, or returns most if none was refused.
// takeReport gives an empty optional for a taken report and the wait for a refused one, so a true
// result ends the loop.
int takenBeforeRefusal(SourceLimiter& limiter, const std::string& address, int most) {
    for (int i = 0; i < most; ++i) {
        if (limiter.takeReport(make_address(address))) {
            return i;
        }
    }
    return most;
}

TEST(RateLimitTest, BurstThenRetryAfterThenRefill) {
    Clocked c({.perSecond = 10, .burst = 100}, {.perHour = 0});
    // The clock stands still during the loop, so nothing refills and exactly the burst of 100 gets
    // through.
    EXPECT_EQ(takenBeforeRefusal(c.limiter, "192.0.2.1", 1000), 100);
    // At 10 a second the next token is only 0.1 s away, but the wait is told in whole seconds,
    // rounded up to 1.
    EXPECT_EQ(c.limiter.takeReport(make_address("192.0.2.1")), seconds(1));
    // 99 ms at 10 a second gives 0.99 of a token, which is not enough for a report.
    c.now += std::chrono::milliseconds(99);
    EXPECT_TRUE(c.limiter.takeReport(make_address("192.0.2.1")));
    // The last millisecond makes it 100 ms, one whole token. It is there only because the refused
    // calls before it cost nothing; one report then spends it and the next is refused.
    c.now += std::chrono::milliseconds(1);
    EXPECT_FALSE(c.limiter.takeReport(make_address("192.0.2.1")));
    EXPECT_TRUE(c.limiter.takeReport(make_address("192.0.2.1")));
    // A slow rate says how long the wait really is.
    Clocked slow({.perSecond = 0.1, .burst = 1}, {.perHour = 0});
    EXPECT_FALSE(slow.limiter.takeReport(make_address("192.0.2.1")));
    // One token at 0.1 a second takes 1 / 0.1 = 10 s.
    EXPECT_EQ(slow.limiter.takeReport(make_address("192.0.2.1")), seconds(10));
}

TEST(RateLimitTest, OffTakesEverything) {
    // A rate of 0 turns the limit off altogether: the burst of 100 is not applied either, and
    // 10000 reports pass at one instant.
    Clocked c({.perSecond = 0, .burst = 100}, {.perHour = 0});
    EXPECT_EQ(takenBeforeRefusal(c.limiter, "192.0.2.1", 10000), 10000);
}

// Which addresses share one bucket: an IPv4 address alone, an IPv6 /64.
TEST(RateLimitTest, SourcesShareABucketByAddressOrIpv6Slash64) {
    const struct {
        const char* name;
        const char* first;
        const char* second;
        bool shared;
    } cases[] = {
        {"the same IPv4 address", "192.0.2.1", "192.0.2.1", true},
        {"the next IPv4 address", "192.0.2.1", "192.0.2.2", false},
        {"IPv4 and the same as IPv6-mapped", "192.0.2.1", "::ffff:192.0.2.1", true},
        {"one IPv6 /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"the next IPv6 /64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"IPv4 and IPv6 of the same bits", "192.0.2.1", "c000:201::", false},
    };
    for (const auto& c : cases) {
        // A new limiter for each row, so no bucket spent by an earlier row can decide a later one.
        Clocked clocked({.perSecond = 1, .burst = 5}, {.perHour = 0});
        EXPECT_EQ(takenBeforeRefusal(clocked.limiter, c.first, 100), 5) << c.name;
        // The first address has just emptied its bucket, so the second is refused only if it draws
        // on the same one; otherwise it finds a full bucket.
        EXPECT_EQ(clocked.limiter.takeReport(make_address(c.second)).has_value(), c.shared)
            << c.name;
    }
}

// A source that keeps sending keeps its spent bucket while a flood from
// more addresses than the table holds passes through: eviction takes the
// least recently seen.
TEST(RateLimitTest, AnActiveSourceIsNotEvictedByAFloodOfOthers) {
    Clocked c({.perSecond = 1, .burst = 1}, {.perHour = 0});
    const auto spent = make_address("198.51.100.7");
    // Spends the only token. As the clock does not move again, a later report from this source
    // could be taken only if its entry had been dropped and made anew with a full bucket.
    EXPECT_FALSE(c.limiter.takeReport(spent));
    for (std::uint32_t i = 0; i < 4 * SourceLimiter::kEntries; ++i) {
        c.limiter.takeReport(boost::asio::ip::address_v4(0x0a000000U + i));
        // Asking again after every 64 others keeps the source recently seen, even though those
        // calls are refused. Without these calls it would become the oldest entry and be evicted.
        if (i % 64 == 0) {
            ASSERT_TRUE(c.limiter.takeReport(spent)) << "after " << i << " others";
        }
    }
}

TEST(NewDeviceLimitTest, PerAppAndNetworkWithReturns) {
    Clocked c({.perSecond = 0}, {.perHour = 3});
    const auto a = make_address("203.0.113.5");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(c.limiter.reserveNewDevice(a, "org.example.A")) << i;
    }
    // 3 an hour: one more in 20 minutes.
    EXPECT_EQ(c.limiter.reserveNewDevice(a, "org.example.A"), seconds(1200));
    const struct {
        const char* name;
        const char* address;
        const char* bundleId;
        bool refused;
    } cases[] = {
        {"another host of the /24", "203.0.113.250", "org.example.A", true},
        {"another app", "203.0.113.5", "org.example.B", false},
        {"an app whose name is a prefix", "203.0.113.5", "org.example.", false},
        {"the next /24", "203.0.114.5", "org.example.A", false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.limiter.reserveNewDevice(make_address(k.address), k.bundleId).has_value(),
                  k.refused)
            << k.name;
    }
    // A reservation given back (a known device) is there again, once.
    c.limiter.returnNewDevice(a, "org.example.A");
    // The one reservation given back can be taken once; the call after it is refused again.
    EXPECT_FALSE(c.limiter.reserveNewDevice(a, "org.example.A"));
    EXPECT_TRUE(c.limiter.reserveNewDevice(a, "org.example.A"));
    // 1200 s at 3 an hour brings back exactly one reservation.
    c.now += seconds(1200);
    EXPECT_FALSE(c.limiter.reserveNewDevice(a, "org.example.A"));
    EXPECT_TRUE(c.limiter.reserveNewDevice(a, "org.example.A"));
}

TEST(NewDeviceLimitTest, Ipv6NetworksAreSlash48) {
    Clocked c({.perSecond = 0}, {.perHour = 1});
    EXPECT_FALSE(c.limiter.reserveNewDevice(make_address("2001:db8:5::1"), "a"));
    // Differs from the first address only in the fourth group, which lies past the first 48 bits,
    // so it meets the spent budget. The next address differs in the third group and starts afresh.
    EXPECT_TRUE(c.limiter.reserveNewDevice(make_address("2001:db8:5:ffff::1"), "a"));
    EXPECT_FALSE(c.limiter.reserveNewDevice(make_address("2001:db8:6::1"), "a"));
}

TEST(AddressRangeTest, ParsesAndMatches) {
    std::string fault;
    const auto ranges = parseRanges("10.0.0.0/8,192.0.2.7,2001:db8::/32", &fault);
    ASSERT_TRUE(ranges) << fault;
    const struct {
        const char* address;
        bool inside;
    } cases[] = {
        {"10.255.0.1", true},   {"11.0.0.1", false},        {"192.0.2.7", true},
        {"192.0.2.8", false},   {"::ffff:10.1.2.3", true},  {"2001:db8:ffff::1", true},
        {"2001:db9::1", false}, {"::ffff:192.0.2.7", true}, {"::a00:1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inAnyRange(*ranges, make_address(c.address)), c.inside) << c.address;
    }
    // One bad entry fails the whole list, as the trailing comma after a good range shows. Prefix
    // lengths are bounded by family, 32 for IPv4 and 128 for IPv6, and blanks are not trimmed.
    for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8,", "proxy", "::/129",
                            "10.0.0.0/-1", "10.0.0.0/8 "}) {
        EXPECT_FALSE(parseRanges(bad, &fault)) << bad;
        EXPECT_FALSE(fault.empty()) << bad;
    }
}

TEST(ClientAddressTest, RightmostUntrustedFromTrustedPeersOnly) {
    std::string fault;
    const auto trusted = *parseRanges("127.0.0.1/32,10.0.0.0/8", &fault);
    const struct {
        const char* name;
        const char* peer;
        std::string forwardedFor;
        const char* client;
    } cases[] = {
        {"untrusted peer", "192.0.2.1", "198.51.100.1", "192.0.2.1"},
        {"trusted peer, no header", "127.0.0.1", "", "127.0.0.1"},
        {"trusted peer", "127.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"forged entries on the left", "127.0.0.1", "6.6.6.6, 7.7.7.7, 198.51.100.1",
         "198.51.100.1"},
        {"a trusted hop between", "127.0.0.1", "6.6.6.6, 198.51.100.1, 10.1.1.1", "198.51.100.1"},
        {"every hop trusted", "127.0.0.1", "10.2.2.2, 10.1.1.1", "10.2.2.2"},
        {"no spaces", "127.0.0.1", "6.6.6.6,198.51.100.1", "198.51.100.1"},
        {"IPv6 client", "127.0.0.1", "2001:db8::5", "2001:db8::5"},
        {"peer as IPv6-mapped", "::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"client as IPv6-mapped", "127.0.0.1", "::ffff:198.51.100.1", "198.51.100.1"},
        {"garbage rightmost", "127.0.0.1", "198.51.100.1, junk", "127.0.0.1"},
        {"garbage behind a trusted hop", "127.0.0.1", "junk, 10.1.1.1", "10.1.1.1"},
        {"an address with a port", "127.0.0.1", "198.51.100.1:4711", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // Addresses of different families do not compare equal, so the mapped rows also check that
        // the result comes back as plain IPv4.
        EXPECT_EQ(clientAddress(make_address(c.peer), c.forwardedFor, trusted),
                  make_address(c.client))
            << c.name;
    }
}

TEST(ProxyHintTest, OnePeerWithManyForwardedValuesIsSaidOnce) {
    ProxyHint hint;
    const auto peer = make_address("192.0.2.1");
    const auto other = make_address("192.0.2.2");
    int said = 0;
    for (int i = 0; i < 100; ++i) {
        // The same few values again and again, and another peer's, make no proxy.
        said += hint.notice(peer, "198.51.100." + std::to_string(i % 3));
        // Nine distinct values stay below the number that gives the hint, and the 100 rounds show
        // that repeats do not add up.
        said += hint.notice(other, "203.0.113." + std::to_string(i % 9));
        said += hint.notice(peer, "");
    }
    EXPECT_EQ(said, 0);
    // This peer already has 3 distinct values. The loop adds kDistinct - 4 more, which makes
    // kDistinct - 1, so the value after the loop is the one that reaches kDistinct and gives the
    // hint.
    for (std::size_t i = 0; i + 1 < ProxyHint::kDistinct - 3; ++i) {
        EXPECT_FALSE(hint.notice(peer, "198.18.0." + std::to_string(i)));
    }
    EXPECT_TRUE(hint.notice(peer, "198.18.1.1"));
    // The hint is given once for the whole object, not once per peer: a second peer with a hundred
    // new values gets none.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(hint.notice(other, "198.19.0." + std::to_string(i)));
    }
}

using http::parseProxyHeader;
using http::ProxyHeader;

// Builds a version 2 header: a 12-byte signature, a byte with the version in its high half and the
// command in its low half, the family byte, a two-byte length with the high byte first, then the
// body. A 4096-byte body, 0x1000, gets the length bytes 0x10 and 0x00.
std::string v2(unsigned char command, unsigned char family, const std::string& body) {
    // The length is given because the signature holds a zero byte, at which a plain C string would
    // end.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xff);
    return header + body;
}

TEST(ProxyHeaderTest, Versions1And2) {
    const std::string v4Addresses =
        std::string("\xc6\x33\x64\x01\x7f\x00\x00\x01", 8) + std::string("\x12\x67\x01\xbb", 4);
    // Source address in the first 16 bytes, destination in the next 16, then 4 bytes of ports: 36
    // in all.
    std::string v6Addresses(32, '\0');
    v6Addresses[0] = '\x20';
    v6Addresses[1] = '\x01';
    v6Addresses[2] = '\x0d';
    v6Addresses[3] = '\xb8';
    v6Addresses[15] = '\x05';
    v6Addresses += std::string("\x12\x67\x01\xbb", 4);
    const std::string tail = "\x16\x03\x01";  // a TLS handshake after the header
    using State = ProxyHeader::State;
    const struct {
        const char* name;
        std::string bytes;
        State state;
        // Length of the header alone, without the tail that follows it in some rows. Version 2 is
        // 16 fixed bytes plus the body: 16 + 12 = 28 for IPv4, 16 + 36 = 52 for IPv6, and 16 + 12
        // + 4 = 32 with the extra field.
        std::size_t length;
        const char* source;  // "": none
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 198.51.100.1 127.0.0.1 4711 443\r\n" + tail, State::Complete, 44,
         "198.51.100.1"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 4711 443\r\n", State::Complete, 37, "2001:db8::5"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n" + tail, State::Complete, 15, ""},
        {"v1 without its end yet", "PROXY TCP4 198.51.100.1 127.0.0.1", State::Incomplete, 0, ""},
        {"v1 prefix only", "PRO", State::Incomplete, 0, ""},
        {"v1 too long", "PROXY TCP4 " + std::string(120, '1'), State::Invalid, 0, ""},
        {"v1 TCP4 with IPv6", "PROXY TCP4 2001:db8::5 ::1 1 2\r\n", State::Invalid, 0, ""},
        {"v1 port out of range", "PROXY TCP4 198.51.100.1 127.0.0.1 65536 443\r\n", State::Invalid,
         0, ""},
        {"v1 missing field", "PROXY TCP4 198.51.100.1 127.0.0.1 4711\r\n", State::Invalid, 0, ""},
        {"v2 PROXY IPv4", v2(1, 0x11, v4Addresses) + tail, State::Complete, 28, "198.51.100.1"},
        {"v2 PROXY IPv6", v2(1, 0x21, v6Addresses), State::Complete, 52, "2001:db8::5"},
        {"v2 with TLVs", v2(1, 0x11, v4Addresses + std::string("\x04\x00\x01x", 4)),
         State::Complete, 32, "198.51.100.1"},
        {"v2 LOCAL", v2(0, 0x00, ""), State::Complete, 16, ""},
        {"v2 body not all here", v2(1, 0x11, v4Addresses).substr(0, 20), State::Incomplete, 0, ""},
        {"v2 signature only in part", std::string("\r\n\r\n\0", 5), State::Incomplete, 0, ""},
        {"v2 version 3",
         [&] {
             std::string h = v2(1, 0x11, v4Addresses);
             // Byte 12 follows the signature; 0x31 keeps command 1 but says version 3.
             h[12] = '\x31';
             return h;
         }(),
         State::Invalid, 0, ""},
        {"v2 IPv4 body too short", v2(1, 0x11, "\x01\x02"), State::Invalid, 0, ""},
        {"v2 over the size limit", v2(1, 0x11, std::string(4096, 'x')), State::Invalid, 0, ""},
        {"no header: TLS", tail, State::Absent, 0, ""},
        {"no header: plain HTTP", "POST / HTTP/1.1\r\n", State::Absent, 0, ""},
    };
    for (const auto& c : cases) {
        const ProxyHeader header = parseProxyHeader(c.bytes);
        EXPECT_EQ(header.state, c.state) << c.name << ": " << header.fault;
        // Length and source are compared only for a complete header; for the other states the
        // table's 0 and empty source are just fillers.
        if (c.state == State::Complete) {
            EXPECT_EQ(header.length, c.length) << c.name;
            // UNKNOWN and LOCAL are complete headers that name no source, so the optional must be
            // empty.
            if (*c.source == '\0') {
                EXPECT_FALSE(header.source) << c.name;
            } else {
                ASSERT_TRUE(header.source) << c.name;
                EXPECT_EQ(header.source->address(), make_address(c.source)) << c.name;
            }
        }
        if (c.state == State::Invalid) {
            EXPECT_FALSE(header.fault.empty()) << c.name;
        }
    }
}

TEST(RefusalCounterTest, CountsPerAppDayAndReasonAndHandsThemOverAtStop) {
    // Declared before the counter, whose callback appends to it, so it outlives the counter.
    std::vector<Refusal> seen;
    auto now = std::chrono::sys_days(std::chrono::year(2026) / 5 / 1) + std::chrono::hours(23);
    // The counter's clock reads this variable by reference, so moving it on moves the counter's
    // day. It starts at 23:00 UTC, one hour short of the next day.
    std::chrono::system_clock::time_point at = now;
    RefusalCounter counter(
        [&seen](std::vector<Refusal> batch) {
            seen.insert(seen.end(), batch.begin(), batch.end());
        },
        [&at] { return at; });
    counter.count("a", kRateLimitReason);
    counter.count("a", kRateLimitReason);
    counter.count("a", kNewDeviceLimitReason);
    counter.count("b", kRateLimitReason);
    at += std::chrono::hours(1);  // the next UTC day
    counter.count("a", kRateLimitReason);
    // Has to come before seen is read: stopping hands over whatever is still counted.
    counter.stop();
    const std::int64_t day =
        std::chrono::sys_days(std::chrono::year(2026) / 5 / 1).time_since_epoch().count();
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::int64_t> counts;
    for (const auto& r : seen) {
        // Adds up rather than assigns, so the totals are the same whether a key arrives in one
        // batch or is split over several.
        counts[{r.bundleId.value_or("(none)"), r.day, r.reason}] += r.refused;
    }
    // The two refusals of "a" for the same reason on the first day merge into one count of 2,
    // while the one after midnight stands under day + 1.
    const std::map<std::tuple<std::string, std::int64_t, std::string>, std::int64_t> expected = {
        {{"a", day, "rate_limit"}, 2},
        {{"a", day, "new_device_limit"}, 1},
        {{"b", day, "rate_limit"}, 1},
        {{"a", day + 1, "rate_limit"}, 1},
    };
    EXPECT_EQ(counts, expected);
}

}  // namespace
}  // namespace quillfern::service::limits
