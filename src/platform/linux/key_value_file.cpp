/*
 * Turns KEY=value text into a map, one line at a time. parseKeyValueText cuts off a line, checks
 * its key and picks one of three value readers by the first character after the blanks that follow
 * '='. The quoted readers return nothing for a malformed value, which drops the line, while the
 * unquoted reader accepts any text.
 */
#include "platform/linux/key_value_file.h"

#include <optional>

namespace quillfern::platform::linux_impl {
namespace {

// Counting the carriage return as a blank makes lines ending in CR LF parse like those ending in
// LF alone.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool isKeyStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isKeyChar(char c) {
    return isKeyStart(c) || (c >= '0' && c <= '9');
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    return s;
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The value after the closing quote must be blanks only.
bool onlyBlanks(std::string_view rest) {
    return trimLeft(rest).empty();
}

// `s` starts just after the opening quote. The text a\"b" gives a"b, while \n stays a backslash
// and an n.
std::optional<std::string> doubleQuoted(std::string_view s) {
    std::string value;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            if (!onlyBlanks(s.substr(i + 1))) {
                return std::nullopt;
            }
            return value;
        }
        if (c == '\\' && i + 1 < s.size()) {
            const char next = s[i + 1];
            if (next == '$' || next == '"' || next == '\\' || next == '`') {
                value.push_back(next);
                ++i;
                continue;
            }
        }
        value.push_back(c);
    }
    return std::nullopt;  // no closing quote
}

// A backslash has no meaning here, so the first single quote closes the value.
std::optional<std::string> singleQuoted(std::string_view s) {
    const std::size_t close = s.find('\'');
    if (close == std::string_view::npos || !onlyBlanks(s.substr(close + 1))) {
        return std::nullopt;
    }
    return std::string(s.substr(0, close));
}

std::string unquoted(std::string_view s) {
    s = trimRight(s);
    std::string value;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
        }
        value.push_back(s[i]);
    }
    return value;
}

}  // namespace

std::map<std::string, std::string> parseKeyValueText(std::string_view text) {
    std::map<std::string, std::string> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a line feed the rest of the text was the last line, and removing all of it ends
        // the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        line = trimLeft(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Splitting at the first '=' lets a value contain more of them.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimRight(line.substr(0, equals));
        if (key.empty() || !isKeyStart(key.front())) {
            continue;
        }
        bool validKey = true;
        for (char c : key) {
            validKey = validKey && isKeyChar(c);
        }
        if (!validKey) {
            continue;
        }

        const std::string_view raw = trimLeft(line.substr(equals + 1));
        std::optional<std::string> value;
        if (!raw.empty() && raw.front() == '"') {
            value = doubleQuoted(raw.substr(1));
        } else if (!raw.empty() && raw.front() == '\'') {
            value = singleQuoted(raw.substr(1));
        } else {
            // An empty value lands here too: KEY= stores an empty string and replaces an earlier
            // value.
            value = unquoted(raw);
        }
        // A malformed later assignment leaves an earlier value of the same key in place.
        if (value) {
            entries.insert_or_assign(std::string(key), std::move(*value));
        }
    }
    return entries;
}

}  // namespace quillfern::platform::linux_impl
