// The session's limit on an answer's body: 16 MiB after content decoding.
// Bodies past it, announced, chunked without end or inflating from a few
// kilobytes, end the exchange with NSURLErrorDataLengthExceedsMaximum as soon
// as they pass the limit, and the host's memory never holds much more.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/curl/session_fetch.h"
#include "platform/error.h"
#include "support/cases.h"
#include "support/encoded_bodies.h"

namespace quillfern::session_tests {
namespace {

using testing::PrintTo;

using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::TrackingService;

constexpr std::size_t kMebibyte = std::size_t{1} << 20;
constexpr std::size_t kLimit = 16 * kMebibyte;
// How far the host's peak resident size may grow during one exchange.
constexpr std::size_t kMemoryAllowance = 64 * kMebibyte;
// Streamed bodies stop here whatever happens, so that a session without a
// limit fails the test instead of filling the machine.
constexpr std::size_t kStreamBound = 256 * kMebibyte;
constexpr std::size_t kPiece = 64 * 1024;

// Bytes the service's streamed bodies have handed out.
std::atomic<std::size_t> streamedBytes{0};

// `total` bytes of 'z' in 64 KiB pieces (the last one shorter).
std::function<std::optional<std::string>()> pieces(std::size_t total) {
    auto left = std::make_shared<std::size_t>(std::min(total, kStreamBound));
    return [left]() -> std::optional<std::string> {
        if (*left == 0) {
            return std::nullopt;
        }
        const std::size_t size = std::min(*left, kPiece);
        *left -= size;
        streamedBytes += size;
        return std::string(size, 'z');
    };
}

ScriptedAnswer announced(std::size_t bytes) {
    ScriptedAnswer answer = ScriptedAnswer::text(200, "", "application/octet-stream");
    answer.headerFields.emplace_back("Content-Length", std::to_string(bytes));
    answer.streamedBody = pieces(bytes);
    return answer;
}

ScriptedAnswer chunked(std::size_t bytes) {
    ScriptedAnswer answer = ScriptedAnswer::text(200, "", "application/octet-stream");
    answer.streamedBody = pieces(bytes);
    return answer;
}

ScriptedAnswer encoded(const char* coding, std::string body) {
    ScriptedAnswer answer = ScriptedAnswer::text(200, std::move(body), "application/json");
    answer.headerFields.emplace_back("Content-Encoding", coding);
    return answer;
}

struct LimitCase {
    const char* name;
    std::function<ScriptedAnswer()> answer;
    // The body the host gets, of this many bytes of `fill`; nothing: the
    // exchange fails with NSURLErrorDataLengthExceedsMaximum.
    std::optional<std::size_t> delivered;
    char fill = 'z';
};

std::optional<std::size_t> statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(std::string(field).size()));
        }
    }
    return std::nullopt;
}

// Restarts the count of the peak resident size at the current size.
bool resetPeakResidentSize() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

class BodyLimitTest : public ::testing::TestWithParam<LimitCase> {
  protected:
    void SetUp() override { clearProxyVariables(); }
};

TEST_P(BodyLimitTest, EndsTheExchangeAtTheLimit) {
    const LimitCase& c = GetParam();
    const ScriptedAnswer answer = c.answer();
    TrackingService service;
    service.setHandler([&](const RecordedRequest& request) {
        return request.path == "/api/api/download-check" ? answer : ScriptedAnswer::text(200, "{}");
    });
    auto session = mappedSession(service);
    const std::string url = service.baseURL() + "/api/api/download-check";
    // One exchange first, so that the session's own start-up is not counted.
    fetch(*session, getRequest(service.baseURL() + "/warm-up"));
    streamedBytes = 0;
    const bool measured = resetPeakResidentSize();
    const auto before = statusKilobytes("VmRSS:");

    Outcome outcome = fetch(*session, getRequest(url));

    const auto peak = statusKilobytes("VmHWM:");
    if (c.delivered) {
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        ASSERT_NE(outcome.body, nullptr);
        EXPECT_EQ(outcome.body->size(), *c.delivered);
        EXPECT_TRUE(std::all_of(outcome.body->begin(), outcome.body->end(),
                                [&](std::uint8_t byte) { return byte == std::uint8_t(c.fill); }));
    } else {
        EXPECT_EQ(outcome.body, nullptr);
        EXPECT_EQ(outcome.response, nullptr);
        ASSERT_NE(outcome.error, nullptr);
        EXPECT_EQ(outcome.error->domain(), platform::NSURLErrorDomain);
        EXPECT_EQ(outcome.error->code(), platform::NSURLErrorDataLengthExceedsMaximum);
        EXPECT_EQ(outcome.error->localizedDescription(), "The resource exceeds the maximum size.");
        auto failing =
            outcome.error->userInfo().find(std::string(platform::NSErrorFailingURLStringKey));
        ASSERT_NE(failing, outcome.error->userInfo().end());
        EXPECT_EQ(std::any_cast<std::string>(failing->second), url);
        // The session stopped reading at the limit: the service got only as
        // far as the connection's buffers let it.
        EXPECT_LT(streamedBytes.load(), kLimit + 48 * kMebibyte);
    }
    outcome = {};
    // The sanitizers' allocators keep freed memory and their own shadow of
    // it, so only the plain build can judge the resident size.
#if !QUILLFERN_SANITIZED
    ASSERT_TRUE(measured && before && peak) << "no resident size in /proc/self/status";
    EXPECT_LT(*peak * 1024, *before * 1024 + kMemoryAllowance)
        << "peak " << *peak << " kB, before " << *before << " kB";
#else
    static_cast<void>(measured);
    static_cast<void>(before);
    static_cast<void>(peak);
#endif
    // The connection the session gave up is not needed for the next exchange.
    Outcome next = fetch(*session, getRequest(service.baseURL() + "/after"));
    EXPECT_EQ(next.error, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyLimitTest,
    ::testing::Values(
        LimitCase{.name = "ExactlyTheLimit",
                  .answer = [] { return announced(kLimit); },
                  .delivered = kLimit},
        LimitCase{.name = "OneByteOverTheLimit",
                  .answer = [] { return announced(kLimit + 1); },
                  .delivered = std::nullopt},
        LimitCase{.name = "GigabyteAnnounced",
                  .answer = [] { return announced(1024 * kMebibyte); },
                  .delivered = std::nullopt},
        LimitCase{.name = "ChunkedWithinTheLimit",
                  .answer = [] { return chunked(kLimit - 1); },
                  .delivered = kLimit - 1},
        LimitCase{.name = "ChunkedWithoutEnd",
                  .answer = [] { return chunked(kStreamBound); },
                  .delivered = std::nullopt},
        LimitCase{.name = "GzipDecodingToTheLimit",
                  .answer = [] { return encoded("gzip", testing::gzipBomb("", '\0', 16)); },
                  .delivered = kLimit,
                  .fill = '\0'},
        LimitCase{.name = "GzipDecodingPastTheLimit",
                  .answer = [] { return encoded("gzip", testing::gzipBomb("", '\0', 17)); },
                  .delivered = std::nullopt},
        LimitCase{.name = "GzipBomb",
                  .answer = [] { return encoded("gzip", testing::gzipBomb("", '\0', 1024)); },
                  .delivered = std::nullopt},
        LimitCase{.name = "DeflateBomb",
                  .answer = [] { return encoded("deflate", testing::deflateBomb("", '\0', 1024)); },
                  .delivered = std::nullopt},
        LimitCase{.name = "ZstdBomb",
                  .answer = [] { return encoded("zstd", testing::zstdBomb("", '\0', 2048)); },
                  .delivered = std::nullopt},
        LimitCase{.name = "BrotliBomb",
                  .answer = [] { return encoded("br", testing::brotliBomb("", '\0', 1024)); },
                  .delivered = std::nullopt}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::session_tests
