// Version 1 is one text line of at most 107 bytes: "PROXY TCP4|TCP6|UNKNOWN
// SRC DST SPORT DPORT\r\n". Version 2 is a 12-byte signature, a version and
// command byte, a family byte, a 2-byte length and that many bytes, of which
// the addresses come first.
#include "http/proxy_protocol.h"

#include <array>
#include <charconv>
#include <vector>

namespace quillfern::service::http {

namespace ip = boost::asio::ip;

namespace {

// Decides from the bytes received so far whether a connection opens with a PROXY header, and if so
// finds its length and the client's endpoint. parseProxyHeader picks the version by the opening
// bytes and hands over to parseV1 or parseV2, which answer Incomplete until enough bytes are
// there. Nothing is kept between calls, so the caller passes the connection's bytes from the very
// start each time, not just the new ones.
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::size_t kV1MaxBytes = 107;
// The explicit length is needed: the signature holds a zero byte, and a view made from the bare
// literal would end after 4 bytes.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::size_t kV2FixedBytes = 16;

ProxyHeader invalid(std::string fault) {
    return {ProxyHeader::State::Invalid, 0, std::nullopt, std::move(fault)};
}

// Takes plain decimal digits only: from_chars reads no sign into an unsigned, and the end check
// refuses trailing characters. "0" passes, "080" and "65536" do not.
std::optional<unsigned short> port(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535 ||
        (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

ProxyHeader parseV1(std::string_view bytes) {
    const auto end = bytes.find("\r\n");
    if (end == std::string_view::npos) {
        // With 107 bytes and no line end among them, no further input can make the header valid,
        // so waiting for more stops here.
        if (bytes.size() >= kV1MaxBytes) {
            return invalid("a version 1 header without its end in 107 bytes");
        }
        return {};
    }
    if (end + 2 > kV1MaxBytes) {
        return invalid("a version 1 header longer than 107 bytes");
    }
    std::vector<std::string_view> words;
    // Splits at every single space, so two in a row give an empty word, which fails the count or
    // the field checks of a TCP4 or TCP6 line.
    for (std::string_view line = bytes.substr(0, end);;) {
        const auto space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos) {
            break;
        }
        line.remove_prefix(space + 1);
    }
    ProxyHeader complete{ProxyHeader::State::Complete, end + 2, std::nullopt, {}};
    // Settled before the word count: whatever follows UNKNOWN is skipped unread, but still counts
    // towards the header's length.
    if (words.size() >= 2 && words[1] == "UNKNOWN") {
        return complete;
    }
    if (words.size() != 6 || (words[1] != "TCP4" && words[1] != "TCP6")) {
        return invalid("a version 1 header that is not PROXY TCP4|TCP6 SRC DST SPORT DPORT");
    }
    boost::system::error_code ec;
    const ip::address source = ip::make_address(std::string(words[2]), ec);
    // A code of its own, since a destination that parses would clear the error left by a source
    // that did not.
    boost::system::error_code ecDestination;
    const ip::address destination = ip::make_address(std::string(words[3]), ecDestination);
    const bool v4 = words[1] == "TCP4";
    if (ec || ecDestination || source.is_v4() != v4 || destination.is_v4() != v4) {
        return invalid("a version 1 header whose addresses are not " + std::string(words[1]));
    }
    const auto sourcePort = port(words[4]);
    // The destination is checked but not kept; only the source goes into the result.
    if (!sourcePort || !port(words[5])) {
        return invalid("a version 1 header with a port that is not 0-65535");
    }
    ProxyHeader header = complete;
    header.source = ip::tcp::endpoint(source, *sourcePort);
    return header;
}

// Goes through unsigned char because plain char may be signed: 0xF0 could otherwise widen to a
// huge value and spoil the shifts and masks.
unsigned byteAt(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

ProxyHeader parseV2(std::string_view bytes) {
    if (bytes.size() < kV2FixedBytes) {
        return {};
    }
    const unsigned versionCommand = byteAt(bytes, 12);
    if (versionCommand >> 4 != 2) {
        return invalid("a version 2 signature with version " + std::to_string(versionCommand >> 4));
    }
    const unsigned command = versionCommand & 0x0f;
    if (command > 1) {
        return invalid("a version 2 header with command " + std::to_string(command));
    }
    const unsigned family = byteAt(bytes, 13) >> 4;
    const unsigned transport = byteAt(bytes, 13) & 0x0f;
    // Big-endian, and without the 16 fixed bytes: 0x01 0x02 gives 258, so a header of 274 bytes.
    const std::size_t length = byteAt(bytes, 14) << 8 | byteAt(bytes, 15);
    // Refused before the body is waited for, so the reader never collects an oversized header. A
    // length of 2048 passes, 2049 does not.
    if (kV2FixedBytes + length > kMaxProxyHeaderBytes) {
        return invalid("a version 2 header of " + std::to_string(kV2FixedBytes + length) +
                       " bytes");
    }
    if (family > 3 || transport > 2) {
        return invalid("a version 2 header with an unknown address family");
    }
    if (bytes.size() < kV2FixedBytes + length) {
        return {};
    }
    ProxyHeader header{ProxyHeader::State::Complete, kV2FixedBytes + length, std::nullopt, {}};
    // LOCAL (the proxy's own connection, a health check) and families
    // without IP addresses name no client.
    if (command == 0 || (family != 1 && family != 2) || transport == 0) {
        return header;
    }
    const std::string_view body = bytes.substr(kV2FixedBytes, length);
    auto portAt = [&body](std::size_t i) {
        return static_cast<unsigned short>(byteAt(body, i) << 8 | byteAt(body, i + 1));
    };
    if (family == 1) {
        // Two 4-byte addresses and two 2-byte ports make 12 bytes, with the source port at offset
        // 8. Bytes beyond them are skipped as part of the header's length.
        if (length < 12) {
            return invalid("a version 2 IPv4 header shorter than its addresses");
        }
        const ip::address_v4 source(ip::address_v4::bytes_type{
            static_cast<unsigned char>(body[0]), static_cast<unsigned char>(body[1]),
            static_cast<unsigned char>(body[2]), static_cast<unsigned char>(body[3])});
        header.source = ip::tcp::endpoint(source, portAt(8));
        return header;
    }
    // Here the addresses take 16 bytes each, so the source port is at offset 32 and 36 bytes are
    // the least.
    if (length < 36) {
        return invalid("a version 2 IPv6 header shorter than its addresses");
    }
    ip::address_v6::bytes_type source{};
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<unsigned char>(body[i]);
    }
    header.source = ip::tcp::endpoint(ip::address_v6(source), portAt(32));
    return header;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
    // Compares only the bytes that have arrived: "P" may still become a header and is Incomplete,
    // "PO" is Absent at once. Empty input matches too and is Incomplete.
    const std::size_t v1 = std::min(bytes.size(), kV1Prefix.size());
    if (bytes.substr(0, v1) == kV1Prefix.substr(0, v1)) {
        return bytes.size() < kV1Prefix.size() ? ProxyHeader{} : parseV1(bytes);
    }
    const std::size_t v2 = std::min(bytes.size(), kV2Signature.size());
    if (bytes.substr(0, v2) == kV2Signature.substr(0, v2)) {
        return bytes.size() < kV2Signature.size() ? ProxyHeader{} : parseV2(bytes);
    }
    return {ProxyHeader::State::Absent, 0, std::nullopt, {}};
}

}  // namespace quillfern::service::http
