// The KEY=value parser of os-release and machine-info, on any bytes.
//
// Invariants:
// - every key follows the key grammar and every value stays on one line;
// - the file is read line by line: parsing each line on its own and letting
//   later lines win gives the same entries;
// - what was read can be written back, double-quoted with the four escapes,
//   or single-quoted where the value allows it, and reads back the same.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/key_value_file.h"

namespace {

using quillfern::platform::linux_impl::parseKeyValueText;

bool isKey(const std::string& key) {
    if (key.empty()) {
        return false;
    }
    auto start = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!start(key.front())) {
        return false;
    }
    for (char c : key) {
        if (!start(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

std::string doubleQuoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::map<std::string, std::string> entries = parseKeyValueText(text);

    for (const auto& [key, value] : entries) {
        FUZZ_CHECK(isKey(key));
        FUZZ_CHECK(value.find('\n') == std::string::npos);
        FUZZ_CHECK(text.find(key) != std::string_view::npos);
    }

    std::map<std::string, std::string> lineByLine;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        for (auto& [key, value] : parseKeyValueText(rest.substr(0, end))) {
            lineByLine.insert_or_assign(key, std::move(value));
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    FUZZ_CHECK(lineByLine == entries);

    std::string written;
    std::string singleWritten;
    for (const auto& [key, value] : entries) {
        written += key + "=" + doubleQuoted(value) + "\n";
        if (value.find('\'') == std::string::npos) {
            singleWritten += "  " + key + " = '" + value + "'\t\n";
        } else {
            singleWritten += key + "=" + doubleQuoted(value) + "\n";
        }
    }
    FUZZ_CHECK(parseKeyValueText(written) == entries);
    FUZZ_CHECK(parseKeyValueText(singleWritten) == entries);
    return 0;
}
