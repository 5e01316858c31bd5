// Fuzz target: the tracking service's report parser, on any body.
//
// Invariants: an accepted report has six members of valid UTF-8 without
// U+0000, each at most 1024 bytes, and ModelNumber only when device names are
// kept; a second,
// independent reading (nlohmann/json's DOM parser) accepts the body as an
// object holding exactly those six strings; a body that reading rejects is
// never accepted; a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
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
            if (std::string_view(name) == "ModelNumber" && !keepNames) {
                FUZZ_CHECK(value->empty());
            } else {
                FUZZ_CHECK(*value == expected);
            }
            FUZZ_CHECK(validUtf8(*value));
        }
    }
    return 0;
}
