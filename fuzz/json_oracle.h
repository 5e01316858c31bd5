// A second, independent reading of what a JSON body must be to count as an
// answer: an RFC 8259 text (after an optional UTF-8 byte order mark) whose top
// level is an object or an array, with well-formed UTF-8 and paired surrogate
// escapes in its strings, nested at most `maxDepth` deep. Written for clarity,
// not speed; the fuzz target compares the library's reader with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillfern::fuzz {

enum class JsonTop { Object, Array };

// A recursive descent parser over one cursor, at_: each rule moves it past what it accepts. A rule
// that fails may leave it part-way, which does no harm because every failure ends the whole
// reading. The cursor is not rewound, so an object serves for one read().
class JsonOracle {
  public:
    JsonOracle(std::span<const std::uint8_t> bytes, std::size_t maxDepth)
        : bytes_(bytes), maxDepth_(maxDepth) {}

    // The kind of the top-level value of an accepted text; nothing otherwise.
    std::optional<JsonTop> read() {
        if (bytes_.size() >= 3 && bytes_[0] == 0xEF && bytes_[1] == 0xBB && bytes_[2] == 0xBF) {
            at_ = 3;
        }
        skipWhitespace();
        std::optional<JsonTop> top;
        if (peek() == '{') {
            top = JsonTop::Object;
        } else if (peek() == '[') {
            top = JsonTop::Array;
        } else {
            return std::nullopt;
        }
        // The kind was only peeked at, so value() still sees the opening bracket. Depth 0 means no
        // container is open yet: with maxDepth 1, [] passes and [[]] fails.
        if (!value(0)) {
            return std::nullopt;
        }
        skipWhitespace();
        // Anything but whitespace after the top-level value refuses the text, as in "{} x".
        return at_ == bytes_.size() ? top : std::nullopt;
    }

  private:
    // The result is an int so that -1 for the end of input differs from every byte, 0xFF and NUL
    // included.
    int peek() const { return at_ < bytes_.size() ? bytes_[at_] : -1; }

    bool take(char c) {
        if (peek() == static_cast<unsigned char>(c)) {
            ++at_;
            return true;
        }
        return false;
    }

    void skipWhitespace() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
            ++at_;
        }
    }

    bool literal(const char* word) {
        for (const char* p = word; *p != '\0'; ++p) {
            if (!take(*p)) {
                return false;
            }
        }
        return true;
    }

    bool digits() {
        if (peek() < '0' || peek() > '9') {
            return false;
        }
        while (peek() >= '0' && peek() <= '9') {
            ++at_;
        }
        return true;
    }

    // A leading zero stands alone: in "01" the 0 is taken as the whole number, and the 1 left over
    // fails in the caller, which expects a comma, a closing bracket or whitespace. A point or an
    // exponent needs at least one digit after it.
    bool number() {
        take('-');
        if (!take('0') && !digits()) {
            return false;
        }
        if (take('.') && !digits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            return digits();
        }
        return true;
    }

    // Reads exactly four hex digits of either case, most significant first: "00e9" gives 14 * 16 +
    // 9 = 233.
    std::optional<std::uint32_t> hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            value = value * 16 + digit;
            ++at_;
        }
        return value;
    }

    // One UTF-8 encoded character of at least two bytes.
    bool multiByteCharacter() {
        const std::uint8_t lead = bytes_[at_];
        std::size_t length = 0;
        std::uint32_t code = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (bytes_.size() - at_ < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((bytes_[at_ + i] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (bytes_[at_ + i] & 0x3Fu);
        }
        // Smallest code that needs each length, indexed by that length. It refuses overlong forms:
        // C0 80 decodes to 0, below 0x80. The same test refuses encoded surrogates (ED A0 80 is
        // 0xD800) and codes past 0x10FFFF.
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        at_ += length;
        return true;
    }

    bool string() {
        if (!take('"')) {
            return false;
        }
        for (;;) {
            const int c = peek();
            if (c < 0x20) {  // the end of input, or an unescaped control character
                return false;
            }
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c >= 0x80) {
                if (!multiByteCharacter()) {
                    return false;
                }
                continue;
            }
            ++at_;
            if (c != '\\') {
                continue;
            }
            const int escaped = peek();
            // After a backslash at the very end this steps past the input, but escaped is then -1
            // and the default case returns before at_ is used again.
            ++at_;
            switch (escaped) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
                        return false;
                    }
                    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                        if (!take('\\') || !take('u')) {
                            return false;
                        }
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                            return false;
                        }
                    }
                    break;
                }
                default:
                    return false;
            }
        }
    }

    // Here depth counts the containers already open around this value; only an object or array
    // adds one.
    bool value(std::size_t depth) {
        skipWhitespace();
        switch (peek()) {
            case '{':
                return container(depth + 1, '}', true);
            case '[':
                return container(depth + 1, ']', false);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            // Also reached by stray characters and the end of input, which number() refuses for
            // want of a digit.
            default:
                return number();
        }
    }

    bool container(std::size_t depth, char close, bool keyed) {
        // Checked before going deeper, so maxDepth also bounds the recursion.
        if (depth > maxDepth_) {
            return false;
        }
        ++at_;  // the opening bracket
        skipWhitespace();
        // An empty container is accepted only here. After a comma the loop demands another member,
        // so "[1,]" fails when value() meets the bracket.
        if (take(close)) {
            return true;
        }
        for (;;) {
            if (keyed) {
                skipWhitespace();
                // Keys are checked for form but not compared, so an object with duplicate keys is
                // accepted.
                if (!string()) {
                    return false;
                }
                skipWhitespace();
                if (!take(':')) {
                    return false;
                }
            }
            if (!value(depth)) {
                return false;
            }
            skipWhitespace();
            if (take(close)) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    // A view, not a copy: the caller's bytes must outlive the reading.
    std::span<const std::uint8_t> bytes_;
    std::size_t maxDepth_;
    std::size_t at_ = 0;
};

}  // namespace quillfern::fuzz
