// Fuzz target: the tracking service's report parser, on any body.
//
// Invariants: an accepted report has six members of valid UTF-8 without
// U+0000, each at most 1024 bytes, and ModelNumber only when device names are
// kept, and a DeviceId that is "Default Device ID" or 8-4-4-4-12 upper-case
// hexadecimal digits; a second, independent reading (nlohmann/json's DOM
// parser) accepts the body as an object holding exactly those six strings
// (DeviceId up to the case of its letters); a body that reading rejects is
// never accepted; a refusal always says why.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "report/report_parser.h"

namespace {

using quillfern::service::Report;
using quillfern::service::report::kMaxMemberBytes;
using quillfern::service::report::ParseError;
using quillfern::service::report::parseReport;

// "Default Device ID", or the upper-case form of `sent` when `sent` is
// 8-4-4-4-12 hexadecimal digits in either case; nothing otherwise.
std::optional<std::string> expectedDeviceId(const std::string& sent) {
    if (sent == "Default Device ID") {
        return sent;
    }
    static const std::regex form("[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}");
    if (!std::regex_match(sent, form)) {
        return std::nullopt;
    }
    std::string upper = sent;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

bool validUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const nlohmann::json dom = nlohmann::json::parse(body, nullptr, false);
    for (const bool keepNames : {false, true}) {
        const auto parsed = parseReport(body, keepNames);
        if (const auto* error = std::get_if<ParseError>(&parsed)) {
            FUZZ_CHECK(!error->message.empty());
            continue;
        }
        const Report& report = std::get<Report>(parsed);
        FUZZ_CHECK(!dom.is_discarded());
        FUZZ_CHECK(dom.is_object());
        const std::pair<const char*, const std::string*> members[] = {
            {"BundleId", &report.bundleId},         {"AppName", &report.appName},
            {"BuildVersion", &report.buildVersion}, {"DeviceId", &report.deviceId},
            {"ModelNumber", &report.modelNumber},   {"osVersion", &report.osVersion}};
        for (const auto& [name, value] : members) {
            FUZZ_CHECK(dom.contains(name) && dom[name].is_string());
            const std::string& expected = dom[name].get_ref<const std::string&>();
            FUZZ_CHECK(expected.size() <= kMaxMemberBytes);
            FUZZ_CHECK(expected.find('\0') == std::string::npos);
            if (std::string_view(name) == "DeviceId") {
                const auto id = expectedDeviceId(expected);
                FUZZ_CHECK(id && *value == *id);
            } else if (std::string_view(name) == "ModelNumber" && !keepNames) {
                FUZZ_CHECK(value->empty());
            } else {
                FUZZ_CHECK(*value == expected);
            }
            FUZZ_CHECK(validUtf8(*value));
        }
    }
    return 0;
}
