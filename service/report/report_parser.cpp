// The report parser reads the body with nlohmann/json's event (SAX) interface:
// it keeps only the six members it needs, so a large or deeply nested body of
// other members costs no memory, and it stops at the first fault. The JSON
// reader checks the UTF-8 of every string, escapes included.
#include "report/report_parser.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace quillfern::service::report {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> kMembers = {"BundleId", "AppName",     "BuildVersion",
                                                      "DeviceId", "ModelNumber", "osVersion"};

// A member's name in quotes, for messages. Built by appending: GCC 12 warns
// falsely (-Wrestrict) about "literal" + std::string at -O3.
std::string quoted(std::size_t member) {
    std::string text = "\"";
    text.append(kMembers[member]);
    text += '"';
    return text;
}

class ReportReader : public nlohmann::json_sax<json> {
  public:
    std::array<std::optional<std::string>, kMembers.size()> values;
    std::optional<std::string> fault;

    bool null() override { return scalar("null"); }
    bool boolean(bool /*value*/) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t /*value*/) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t /*value*/) override { return scalar("a number"); }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
        return scalar("a number");
    }
    bool binary(binary_t& /*value*/) override { return scalar("binary"); }

    bool string(string_t& value) override {
        if (depth_ == 0) {
            return fail("the body is not a JSON object");
        }
        if (depth_ == 1 && member_) {
            if (value.size() > kMaxMemberBytes) {
                return fail(quoted(*member_) + " is longer than " +
                            std::to_string(kMaxMemberBytes) + " bytes");
            }
            // PostgreSQL's text cannot hold U+0000, and a C string would end
            // there: refused alike with every store.
            if (value.find('\0') != string_t::npos) {
                return fail(quoted(*member_) + " holds U+0000");
            }
            values[*member_] = std::move(value);
        }
        return true;
    }

    bool start_object(std::size_t /*elements*/) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(false); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        member_.reset();
        if (depth_ == 1) {
            for (std::size_t i = 0; i < kMembers.size(); ++i) {
                if (name == kMembers[i]) {
                    member_ = i;
                }
            }
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) override {
        if (!fault) {
            const std::string_view what = error.what();
            const bool text = what.find("UTF-8") != std::string_view::npos ||
                              what.find("surrogate") != std::string_view::npos;
            fault = std::string(text ? "a string in the body is not valid UTF-8"
                                     : "the body is not valid JSON") +
                    " (at byte " + std::to_string(position) + ")";
        }
        return false;
    }

  private:
    bool scalar(const char* kind) {
        if (depth_ == 0) {
            return fail("the body is not a JSON object");
        }
        if (depth_ == 1 && member_) {
            return fail(quoted(*member_) + " is " + kind + ", not a string");
        }
        return true;
    }

    bool open(bool object) {
        if (depth_ == 0 && !object) {
            return fail("the body is not a JSON object");
        }
        if (depth_ == 1 && member_) {
            return fail(quoted(*member_) + " is " + (object ? "an object" : "an array") +
                        ", not a string");
        }
        ++depth_;
        member_.reset();
        return true;
    }

    bool close() {
        --depth_;
        member_.reset();
        return true;
    }

    bool fail(std::string message) {
        fault = std::move(message);
        return false;
    }

    std::uint64_t depth_ = 0;
    std::optional<std::size_t> member_;
};

}  // namespace

// What the library sends when it cannot make an id; passed on as it is.
constexpr std::string_view kUnidentifiedDevice = "Default Device ID";

bool normaliseDeviceId(std::string& id) {
    if (id == kUnidentifiedDevice) {
        return true;
    }
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (c >= 'a' && c <= 'f') {
            id[i] = static_cast<char>(c - 'a' + 'A');
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::variant<Report, ParseError> parseReport(std::string_view body, bool keepDeviceNames) {
    ReportReader reader;
    const bool read = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
    if (!read || reader.fault) {
        return ParseError{reader.fault.value_or("the body is not valid JSON")};
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (!reader.values[i]) {
            return ParseError{"the member \"" + std::string(kMembers[i]) + "\" is missing"};
        }
    }
    auto take = [&](std::size_t i) { return std::move(*reader.values[i]); };
    Report report{take(0), take(1), take(2), take(3), take(4), take(5)};
    if (!normaliseDeviceId(report.deviceId)) {
        return ParseError{
            "the member \"DeviceId\" is not a device id (8-4-4-4-12 hexadecimal digits, or "
            "\"Default Device ID\")"};
    }
    if (!keepDeviceNames) {
        report.modelNumber.clear();
    }
    return report;
}

}  // namespace quillfern::service::report
