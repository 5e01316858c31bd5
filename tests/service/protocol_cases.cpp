// The answer table of the public listener and the checks of one answer.
#include "service/protocol_cases.h"

#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quillfern::testing {

using nlohmann::json;

namespace {

// Builds the text of a valid report and lets `change` edit it as a JSON value before it is written
// out again. Working on the parsed value lets a case erase a member, add one or give it another
// type, which ReportFields is not used for here. `device` tags the case: two accepted cases with
// one tag would share a DeviceId, and the second would no longer get "first":true.
std::string reportWith(const std::string& device, const std::function<void(json&)>& change = {}) {
    json body = json::parse(reportJson(ReportFields{.deviceId = deviceIdOf(device)}));
    // An empty std::function throws when called, so the default `{}` must be tested for.
    if (change) {
        change(body);
    }
    // dump() writes no whitespace and throws on a string that is not valid UTF-8, so malformed
    // bytes have to go in through rawAppName().
    return body.dump();
}

// The body of a valid report with the raw bytes `value` as its AppName.
std::string rawAppName(const std::string& device, const std::string& value) {
    // The placeholder is put in as ordinary JSON and then overwritten in the text, which keeps
    // dump() from escaping or rejecting the bytes under test. The 4 covers both quotes and both @
    // signs, so `value` must bring its own quotes.
    std::string body = reportWith(device, [](json& j) { j["AppName"] = "@@"; });
    body.replace(body.find("\"@@\""), 4, value);
    return body;
}

// Compared byte for byte with the answer, so member order and spacing count. This and kMembers are
// set up during static initialization; protocolCases() must not run before that. GoogleTest calls
// it from InitGoogleTest, which is late enough.
const std::string kFirst = R"({"status":"tracked","first":true})";
// The loops in protocolCases() put these names into test names, so they must stay letters, digits
// or underscores. Their order also decides which member gets which wrong type.
const std::vector<std::string> kMembers = {"BundleId", "AppName",     "BuildVersion",
                                           "DeviceId", "ModelNumber", "osVersion"};

}  // namespace

// A row states only what differs from the defaults in ProtocolCase: a POST to the report path,
// form content type, status 200. A row without `answer` is checked as an error object instead.
// Names become GoogleTest parameter names, so each must be unique and hold only letters, digits
// and underscores. The designated initializers must follow the declaration order of the struct.
std::vector<ProtocolCase> protocolCases() {
    std::vector<ProtocolCase> cases = {
        {.name = "form_content_type", .body = reportWith("form"), .answer = kFirst},
        {.name = "json_content_type",
         .body = reportWith("json-type"),
         .headers = {"Content-Type: application/json"},
         .answer = kFirst},
        {.name = "no_content_type",
         .body = reportWith("no-type"),
         .headers = {"Content-Type:"},
         .answer = kFirst},
        {.name = "extra_members",
         .body = reportWith("extra",
                            [](json& j) {
                                // Differs from "BundleId" only in case and is not a string: it
                                // must be ignored, not taken for the real member.
                                j["bundleid"] = 5;
                                // Becomes {"BundleId":7,"list":[1,[2]]}; the inner BundleId must
                                // not stand in for the top-level one.
                                j["Nested"] = {{"BundleId", 7}, {"list", {1, json::array({2})}}};
                                j["Flag"] = nullptr;
                            }),
         .answer = kFirst},
        {.name = "member_at_1024_bytes",
         .body = reportWith("len-1024", [](json& j) { j["AppName"] = std::string(1024, 'a'); }),
         .answer = kFirst},
        // 341 three-byte characters and one byte: 1024 bytes, 342 characters.
        {.name = "multibyte_member_at_1024_bytes",
         .body = reportWith("utf8-1024",
                            [](json& j) {
                                std::string name;
                                for (int i = 0; i < 341; ++i) {
                                    name += "\u20ac";
                                }
                                j["AppName"] = name + "a";
                            }),
         .answer = kFirst},
        {.name = "escaped_character",
         .body = rawAppName("escape", "\"caf\\u00e9\""),
         .answer = kFirst},
        {.name = "body_at_64_KiB",
         .body =
             [] {
                 std::string body = reportWith("body-64k");
                 // Spaces right after the opening brace are legal JSON whitespace, so the report
                 // stays valid and only its size changes, to exactly 65536 bytes. The body must be
                 // shorter than that beforehand, or the unsigned subtraction wraps.
                 body.insert(1, 65536 - body.size(), ' ');
                 return body;
             }(),
         .answer = kFirst},

        {.name = "form_encoded_body", .body = "BundleId=a&AppName=b", .status = 400},
        {.name = "empty_body", .body = "", .status = 400},
        {.name = "array_body",
         .body = "[" + reportWith("array") + "]",
         .status = 400,
         .errorHas = "not a JSON object"},
        {.name = "string_body", .body = "\"report\"", .status = 400},
        {.name = "trailing_garbage", .body = reportWith("trailing") + " x", .status = 400},
        {.name = "two_objects", .body = reportWith("two") + reportWith("two"), .status = 400},
        {.name = "truncated_object", .body = reportWith("cut").substr(0, 40), .status = 400},
        {.name = "invalid_utf8_byte",
         .body = rawAppName("bad-ff",
                            "\"a\xff"
                            "b\""),
         .status = 400,
         .errorHas = "UTF-8"},
        {.name = "overlong_utf8",
         .body = rawAppName("bad-overlong", "\"\xc0\xaf\""),
         .status = 400,
         .errorHas = "UTF-8"},
        {.name = "lone_surrogate_escape",
         .body = rawAppName("bad-surrogate", "\"\\ud800\""),
         .status = 400,
         .errorHas = "UTF-8"},
        // PostgreSQL's text cannot hold U+0000: refused with every store,
        // unless it is in a member the service does not read.
        {.name = "nul_escape_in_other_member",
         .body = reportWith("nul-other", [](json& j) { j["Note"] = std::string("a\0b", 3); }),
         .answer = kFirst},
        {.name = "nul_escape_in_member_name",
         .body = reportWith("nul-key", [](json& j) { j[std::string("AppName\0", 8)] = "x"; }),
         .answer = kFirst},
        {.name = "raw_nul_byte_in_a_string",
         .body = rawAppName("nul-raw", std::string("\"a\0b\"", 5)),
         .status = 400},
        {.name = "multibyte_member_at_1025_bytes",
         .body = reportWith("utf8-1025",
                            [](json& j) {
                                std::string name;
                                for (int i = 0; i < 341; ++i) {
                                    name += "\u20ac";
                                }
                                // 341 * 3 + 2 = 1025 bytes but only 343 characters: a limit
                                // counted in characters would let this through.
                                j["AppName"] = name + "ab";
                            }),
         .status = 400},
        {.name = "body_over_64_KiB",
         .body =
             [] {
                 std::string body = reportWith("body-64k-1");
                 // One byte more than body_at_64_KiB and otherwise just as valid, so the size
                 // alone must cause the 413.
                 body.insert(1, 65537 - body.size(), ' ');
                 return body;
             }(),
         .status = 413},
        {.name = "body_of_10_MB", .body = std::string(10'000'000, '{'), .status = 413},
        // Without "Expect: 100-continue" the client sends the body at once;
        // the 413 still reaches it.
        {.name = "body_of_10_MB_sent_at_once",
         .body = std::string(10'000'000, '{'),
         .headers = {"Expect:"},
         .status = 413},

        {.name = "header_over_16_KiB",
         .method = "GET",
         .path = "/healthz",
         .headers = {"X-Padding: " + std::string(17 * 1024, 'p')},
         .status = 431},
        {.name = "get_report_path", .method = "GET", .status = 405, .allow = "POST"},
        {.name = "put_report_path",
         .method = "PUT",
         .body = reportWith("put"),
         .status = 405,
         .allow = "POST"},
        {.name = "post_healthz", .path = "/healthz", .body = "{}", .status = 405, .allow = "GET"},
        {.name = "unknown_path", .method = "GET", .path = "/api/api/download", .status = 404},
        {.name = "report_path_with_suffix",
         .path = "/api/api/download-check/x",
         .body = reportWith("suffix"),
         .status = 404},
        {.name = "admin_stats_on_public", .method = "GET", .path = "/api/stats", .status = 404},
        {.name = "admin_export_on_public",
         .method = "GET",
         .path = "/api/installs.csv",
         .status = 404},
        {.name = "healthz", .method = "GET", .path = "/healthz", .answer = R"({"status":"ok"})"},
    };
    // Adds three refusals for each member, 18 in all, such as missing_BundleId. The lambdas may
    // capture by reference because reportWith() runs them before it returns.
    for (const auto& member : kMembers) {
        cases.push_back({.name = "missing_" + member,
                         .body = reportWith("missing-" + member, [&](json& j) { j.erase(member); }),
                         .status = 400,
                         .errorHas = member});
        // The explicit length 2 keeps the NUL, where a plain C string would end. The quote in
        // `errorHas` closes the quoted member name in the message. For DeviceId the value is no
        // device id either, so the U+0000 refusal has to come before the one for its form.
        cases.push_back(
            {.name = "nul_in_" + member,
             .body = reportWith("nul-" + member,
                                [&](json& j) { j[member] = std::string("x\0", 2) + member; }),
             .status = 400,
             .errorHas = member + "\" holds U+0000"});
        // One byte over the limit that member_at_1024_bytes reaches. For DeviceId the value also
        // has a wrong form; either refusal passes, as only the member's name is looked for.
        cases.push_back({.name = "too_long_" + member,
                         .body = reportWith("long-" + member,
                                            [&](json& j) { j[member] = std::string(1025, 'x'); }),
                         .status = 400,
                         .errorHas = member});
    }
    const std::vector<std::pair<std::string, json>> notStrings = {{"number", 12},
                                                                  {"null", nullptr},
                                                                  {"bool", true},
                                                                  {"object", json::object()},
                                                                  {"array", json::array({"a"})}};
    for (std::size_t i = 0; i < notStrings.size(); ++i) {
        const auto& [kind, value] = notStrings[i];
        // Spreads the kinds over the members instead of testing every pair: number goes to
        // BundleId, null to AppName, bool to BuildVersion, object to DeviceId, array to
        // ModelNumber. The modulo keeps the index in range if more kinds than members are listed.
        const std::string member = kMembers[i % kMembers.size()];
        cases.push_back(
            {.name = member + "_is_" + kind,
             .body = reportWith("not-string-" + kind, [&](json& j) { j[member] = value; }),
             .status = 400,
             .errorHas = member});
    }
    return cases;
}

void expectProtocolAnswer(const ProtocolCase& c, const ServiceProcess& service,
                          const std::string& caFile) {
    // A client for each case, so that a connection left half-read or closed by a refused request
    // cannot affect the next case.
    HttpsClient client(caFile);
    const HttpAnswer answer =
        client.request(c.method, service.publicUrl(c.path), c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Holds for refusals too, including 404, 413 and 431, and allows no charset parameter.
    EXPECT_EQ(answer.header("content-type"), "application/json");
    if (!c.answer.empty()) {
        EXPECT_EQ(answer.body, c.answer);
    } else {
        // With exceptions off, malformed text gives a discarded value, which fails is_object()
        // below and prints the body instead of throwing.
        const json body = json::parse(answer.body, nullptr, false);
        // The two ASSERTs return from the function, because operator[] on a const json must not be
        // used for a missing key. The Allow check is then skipped as well.
        ASSERT_TRUE(body.is_object()) << answer.body;
        ASSERT_TRUE(body.contains("error")) << answer.body;
        EXPECT_TRUE(body["error"].is_string());
        EXPECT_FALSE(body["error"].get<std::string>().empty());
        // An empty `errorHas` is found at position 0, so rows that name no words pass here.
        EXPECT_NE(body["error"].get<std::string>().find(c.errorHas), std::string::npos)
            << answer.body;
    }
    // Compared for every case: as `allow` is empty by default, an answer other than the listed
    // 405s must not carry an Allow value.
    EXPECT_EQ(answer.header("allow"), c.allow);
    if (c.status == 503) {
        EXPECT_FALSE(answer.header("retry-after").empty());
    }
}

ReportFields trickyFields() {
    auto tricky = [](const std::string& tag) {
        // The tag in front makes two swapped members show up when rows are compared. The text ends
        // in characters of two, three and four UTF-8 bytes. It has control characters but no
        // U+0000, which the service refuses.
        return tag + "'); DROP TABLE installs; -- \" ' \\ %_ * ; , =1+2 \n\t" +
               "\x01\x1f\x7f \u00e9\u4e2d\U0001f600";
    };
    // A DeviceId has one form only.
    return ReportFields{tricky("bundle"), tricky("app"),
                        tricky("build"),  "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                        tricky("model"),  tricky("os")};
}

// The first of each pair is only the label printed when a check fails; the second is the id to
// send.
std::vector<std::pair<std::string, std::string>> badDeviceIds() {
    // A well-formed id that most entries alter in one way. expectDeviceIdForms() later sends this
    // same id and expects "first":true, so a service that trimmed the braces or the space and
    // stored the result would be noticed.
    const std::string id = "9F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F";
    // Some entries defeat a check of length alone: "hyphens out of place" groups its digits
    // 7-5-4-4-12 and still has 36 characters, and "a letter past F" differs only in its final G.
    // The non-ASCII digit makes 36 characters but 38 bytes.
    return {
        {"empty", ""},
        {"a word", "not-a-uuid"},
        {"one digit short", id.substr(1)},
        {"one digit more", id + "0"},
        {"no hyphens", "9F1C2D3E4A5B4C6D8E7F0A1B2C3D4E5F"},
        {"hyphens out of place", "9F1C2D3-E4A5B-4C6D-8E7F-0A1B2C3D4E5F"},
        {"a letter past F", "9F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5G"},
        {"braces", "{" + id + "}"},
        {"a URN", "urn:uuid:" + id},
        {"leading space", " " + id},
        {"trailing newline", id + "\n"},
        {"a non-ASCII digit", "9F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5\uFF10"},
        {"the unidentified text in another case", "default device id"},
        {"the unidentified text with a space", "Default Device ID "},
    };
}

}  // namespace quillfern::testing
