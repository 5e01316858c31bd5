// Command-line parsing and its checks.
#include "options.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace quillfern::service {

namespace asio = boost::asio;

// Turns the command line into an Options value in two passes: parseOptions first gathers the
// valued options as strings by name, then converts and checks them once the whole line is read.
// Addresses go through parseEndpoint and counts through parseCount, and a bad value leaves as a
// UsageError that names its option. Order matters for the admin listener: its default derives from
// the public endpoint parsed before it, and the loopback rule is checked last, on whichever
// address resulted. The usage text repeats names, defaults and ranges that the code sets
// elsewhere, so a change to one needs the other.
std::string usageText() {
    return "usage: quillfern-service --listen ADDR:PORT --tls-cert FILE --tls-key FILE\n"
           "                         [--database URL] [--admin-listen ADDR:PORT]\n"
           "                         [--admin-token-file FILE] [--keep-device-names]\n"
           "                         [--idle-timeout SECONDS] [--max-connections N]\n"
           "\n"
           "Receives download reports on https://ADDR:PORT/api/api/download-check and stores\n"
           "each (BundleId, DeviceId) once. Stats and a CSV export are served on the admin\n"
           "listener.\n"
           "\n"
           "  --listen ADDR:PORT       the public HTTPS listener (port 0: any free port)\n"
           "  --tls-cert FILE          PEM certificate chain for both listeners\n"
           "  --tls-key FILE           PEM private key of the certificate\n"
           "  --database URL           sqlite:PATH (default sqlite:quillfern-service.db)\n"
           "                           or postgresql://...\n"
           "  --admin-listen ADDR:PORT the admin listener (default 127.0.0.1 on the public\n"
           "                           port + 1); must be loopback without a token file\n"
           "  --admin-token-file FILE  admin requests need this token (first line of FILE),\n"
           "                           as \"Authorization: Bearer TOKEN\" or Basic password\n"
           "  --keep-device-names      store ModelNumber (the device's name); by default it\n"
           "                           is stored empty\n"
           "  --idle-timeout SECONDS   close a kept-alive connection that sends no request\n"
           "                           for this long (1-3600, default 30)\n"
           "  --max-connections N      open connections at most, both listeners together;\n"
           "                           more wait to be accepted (1-100000, default 1024)\n"
           "  --help, --version\n";
}

// Splits the text into host and port, then accepts it only if both halves parse to their last
// character. No name is looked up, and `option` serves the messages alone.
asio::ip::tcp::endpoint parseEndpoint(const std::string& option, const std::string& text) {
    std::string host;
    std::string port;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            throw UsageError(option + " " + text + ": expected [IPv6]:PORT");
        }
        // `close` is the index of the bracket: in "[::1]:8443" it is 4, so the host is the 3
        // characters from index 1, "::1", and the port starts at index 6, past "]:".
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets, where the port cannot be told
        // from the last group: "::1:8443" is refused here.
        if (colon == std::string::npos || text.find(':') != colon) {
            throw UsageError(option + " " + text + ": expected ADDR:PORT");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // make_address reads numeric addresses only, so this one name is mapped by hand, and to IPv4
    // alone.
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec || (address.is_v6() && !text.starts_with('['))) {
        throw UsageError(option + " " + text + ": " + host + " is not an IP address");
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit and still reports success, so "80x"
    // is caught only by comparing `end`. 65536 fits an unsigned and needs the range check, which
    // also keeps the cast below from losing bits.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
        throw UsageError(option + " " + text + ": the port must be 0-65535");
    }
    return {address, static_cast<unsigned short>(value)};
}

namespace {

// A whole number from 1 to `max`; throws UsageError.
int parseCount(const std::string& option, const std::string& text, int max) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A minus sign is accepted for an int, so "-5" parses and falls to the lower bound; "30s"
    // leaves `end` short of the text, and a number too large for an int sets `error`.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > max) {
        throw UsageError(option + " " + text + ": expected a whole number from 1 to " +
                         std::to_string(max));
    }
    return value;
}

}  // namespace

// Arguments are read left to right, so --help or --version returns before the required options are
// looked for, but a fault earlier on the line is still thrown first.
Options parseOptions(const std::vector<std::string>& args) {
    Options options;
    std::map<std::string, std::string> values;
    const std::vector<std::string> valued = {
        "--listen",       "--tls-cert",         "--tls-key",      "--database",
        "--admin-listen", "--admin-token-file", "--idle-timeout", "--max-connections"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--help" || name == "-h") {
            // The other fields are unchecked at this point and the endpoints unset, so a caller
            // must test help and version before it uses the rest.
            options.help = true;
            return options;
        }
        if (name == "--version") {
            options.version = true;
            return options;
        }
        // A value given to this flag, as in "--keep-device-names=yes", falls through to the
        // unknown argument error.
        if (name == "--keep-device-names" && !value) {
            options.keepDeviceNames = true;
            continue;
        }
        if (std::find(valued.begin(), valued.end(), name) == valued.end()) {
            throw UsageError("unknown argument " + name + " (see --help)");
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                throw UsageError(name + " needs a value");
            }
            // The next argument is taken whatever it looks like, even with leading dashes;
            // advancing `i` keeps the loop from reading it again as an option.
            value = args[++i];
        }
        // emplace leaves an existing entry alone and returns false, so a repeat is an error
        // instead of one value silently winning.
        if (!values.emplace(name, *value).second) {
            throw UsageError(name + " is given twice");
        }
    }
    for (const char* required : {"--listen", "--tls-cert", "--tls-key"}) {
        if (!values.contains(required)) {
            throw UsageError(std::string(required) + " is required (see --help)");
        }
    }
    options.listen = parseEndpoint("--listen", values["--listen"]);
    options.tlsCert = values["--tls-cert"];
    options.tlsKey = values["--tls-key"];
    if (values.contains("--database")) {
        options.database = values["--database"];
    }
    if (values.contains("--admin-token-file")) {
        options.adminTokenFile = values["--admin-token-file"];
    }
    if (values.contains("--idle-timeout")) {
        options.idleTimeout =
            std::chrono::seconds(parseCount("--idle-timeout", values["--idle-timeout"], 3600));
    }
    if (values.contains("--max-connections")) {
        options.maxConnections =
            parseCount("--max-connections", values["--max-connections"], 100000);
    }
    if (values.contains("--admin-listen")) {
        options.adminListen = parseEndpoint("--admin-listen", values["--admin-listen"]);
    } else {
        // Port 0 (any free port) for the public listener means any for the
        // admin listener too.
        const unsigned port = options.listen.port();
        // The next port would be 65536, which the cast to unsigned short would wrap to 0 and so
        // turn into any free port.
        if (port == 65535) {
            throw UsageError("--listen uses port 65535: give --admin-listen");
        }
        options.adminListen = {asio::ip::address_v4::loopback(),
                               static_cast<unsigned short>(port == 0 ? 0 : port + 1)};
    }
    if (!options.adminTokenFile && !options.adminListen.address().is_loopback()) {
        throw UsageError("--admin-listen " + options.adminListen.address().to_string() +
                         " is not a loopback address: give --admin-token-file to protect it");
    }
    return options;
}

}  // namespace quillfern::service
