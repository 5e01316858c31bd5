// The options table and what reads it: the command line, the environment
// and the usage text.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>

extern char** environ;

namespace quillfern::service {

namespace asio = boost::asio;

const std::vector<OptionRow>& optionTable() {
    static const std::vector<OptionRow> table = {
        OptionRow("--listen", "ADDR:PORT", &Options::listen,
                  "the public HTTPS listener (port 0: any free port)")
            .mandatory()
            .alsoFrom("QUILLFERN_LISTEN"),
        OptionRow("--tls-cert", "FILE", &Options::tlsCert,
                  "PEM certificate chain for both listeners")
            .mandatory(),
        OptionRow("--tls-key", "FILE", &Options::tlsKey, "PEM private key of the certificate")
            .mandatory(),
        OptionRow("--database", "URL", &Options::database,
                  "sqlite:PATH (default sqlite:quillfern-service.db)\n"
                  "or postgresql://... (several hosts with\n"
                  "target_session_attrs=read-write follow the primary)"),
        OptionRow("--read-database", "URL", &Options::readDatabase,
                  "postgresql://... where stats and exports read, such\n"
                  "as a hot standby (default: the --database)"),
        OptionRow("--admin-listen", "ADDR:PORT", &Options::adminListen,
                  "the admin listener (default 127.0.0.1 on the public\n"
                  "port + 1); must be loopback without a token file"),
        OptionRow("--admin-token-file", "FILE", &Options::adminTokenFile,
                  "admin requests need one of its tokens (one a line,\n"
                  "\"read TOKEN\", \"admin TOKEN\" or the token alone), as\n"
                  "\"Authorization: Bearer TOKEN\" or Basic password;\n"
                  "-FILE: only when FILE exists at start"),
        OptionRow("--keep-device-names", "", &Options::keepDeviceNames,
                  "store ModelNumber (the device's name); by default it\n"
                  "is stored empty"),
        OptionRow("--idle-timeout", "SECONDS", &Options::idleTimeout,
                  "close a kept-alive connection that sends no request\n"
                  "for this long (1-3600, default 30)")
            .range(1, 3600),
        OptionRow("--handshake-timeout", "SECONDS", &Options::handshakeTimeout,
                  "close a connection whose TLS handshake takes longer\n"
                  "(1-3600, default 10)")
            .range(1, 3600),
        OptionRow("--max-connections", "N", &Options::maxConnections,
                  "open connections of the public listener at most,\n"
                  "handshakes included; more wait to be accepted\n"
                  "(1-100000, default 1024)")
            .range(1, 100000),
        OptionRow("--max-admin-connections", "N", &Options::maxAdminConnections,
                  "the same for the admin listener\n"
                  "(1-100000, default 64)")
            .range(1, 100000),
        OptionRow("--max-connections-per-address", "N", &Options::maxConnectionsPerAddress,
                  "open connections from one address on one listener at\n"
                  "most; more are closed at once (0-100000, 0: no limit,\n"
                  "default 32)")
            .range(0, 100000),
        OptionRow("--shutdown-grace", "SECONDS", &Options::shutdownGrace,
                  "on SIGTERM, how long requests in flight may take to\n"
                  "finish before their connections are closed\n"
                  "(0-3600, default 20)")
            .range(0, 3600),
        OptionRow("--rate-limit", "PER_SECOND[:BURST]", &Options::rateLimit,
                  "reports per source address (IPv6: per /64) per\n"
                  "second, with bursts of BURST (default 10:100;\n"
                  "0: off); more get 429"),
        OptionRow("--new-device-limit", "PER_HOUR", &Options::newDeviceLimit,
                  "new devices per app and source network (IPv4 /24,\n"
                  "IPv6 /48) per hour (default 1000; 0: off); more\n"
                  "get 429")
            .range(0, 1'000'000'000),
        OptionRow("--trust-proxy", "CIDR[,CIDR...]", &Options::trustProxy,
                  "peers in these ranges are proxies: the client is the\n"
                  "rightmost X-Forwarded-For address not in them"),
        OptionRow("--proxy-protocol", "", &Options::proxyProtocol,
                  "trusted peers may send a PROXY protocol (v1 or v2)\n"
                  "header before the TLS handshake"),
        OptionRow("--retain-days", "N", &Options::retainDays,
                  "delete devices last seen more than N days ago, at\n"
                  "start and hourly (1-36500; default: kept); the\n"
                  "figures of past days stay")
            .range(1, 36500),
        OptionRow("--log-format", "text|json", &Options::logFormat,
                  "standard error's lines: logfmt text (the default)\n"
                  "or one JSON object a line"),
        OptionRow("--check-config", "", &Options::checkConfig,
                  "check the files, the key, the database and the\n"
                  "descriptor limit, print one line per problem and\n"
                  "exit (0: none, 1: some), without listening")
            .commandLineOnly(),
        OptionRow("--help", "", &Options::help, "show this and exit")
            .commandLineOnly()
            .stopsParsing(),
        OptionRow("--version", "", &Options::version, "show the version and exit")
            .commandLineOnly()
            .stopsParsing(),
    };
    return table;
}

std::string environmentVariable(std::string_view flag) {
    std::string name = "QUILLFERN_SERVICE_";
    for (const char c : flag.substr(flag.find_first_not_of('-'))) {
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

Environment processEnvironment() {
    Environment variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (text.starts_with("QUILLFERN_") && eq != std::string_view::npos) {
            variables.emplace(text.substr(0, eq), text.substr(eq + 1));
        }
    }
    return variables;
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

// The variable the packaged unit splits into further arguments; not an option.
constexpr std::string_view kExtraArgumentsVariable = "QUILLFERN_SERVICE_OPTIONS";
constexpr std::size_t kHelpColumn = 27;
constexpr std::size_t kUsageWidth = 80;

// A whole number from `min` to `max`; throws UsageError.
int parseCount(const std::string& source, const std::string& text, int min, int max) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        throw UsageError(source + " " + text + ": expected a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
}

// "PER_SECOND[:BURST]": a rate of 0 to 1000000 a second (0: off), a burst
// of 1 to 1000000000; throws UsageError.
limits::RateLimit parseRateLimit(const std::string& source, const std::string& text) {
    const auto colon = text.find(':');
    const std::string rate = text.substr(0, colon);
    limits::RateLimit limit;
    const auto [end, error] = std::from_chars(rate.data(), rate.data() + rate.size(),
                                              limit.perSecond, std::chars_format::fixed);
    if (rate.empty() || error != std::errc() || end != rate.data() + rate.size() ||
        !(limit.perSecond >= 0 && limit.perSecond <= 1e6)) {
        throw UsageError(source + " " + text +
                         ": expected PER_SECOND[:BURST], PER_SECOND a number from 0 to 1000000");
    }
    if (colon != std::string::npos) {
        limit.burst = parseCount(source + " burst", text.substr(colon + 1), 1, 1'000'000'000);
    }
    return limit;
}

bool parseBoolean(const std::string& source, const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "1" || lower == "true" || lower == "yes") {
        return true;
    }
    if (lower == "0" || lower == "false" || lower == "no") {
        return false;
    }
    throw UsageError(source + " " + text + ": expected 1, true, yes, 0, false or no");
}

// Sets the row's field from `text`, given by `source` (the flag or the
// variable, for the message); throws UsageError.
void apply(const OptionRow& row, Options& options, const std::string& source,
           const std::string& text) {
    std::visit(
        [&](auto field) {
            using Field = std::remove_reference_t<decltype(options.*field)>;
            if constexpr (std::is_same_v<Field, bool>) {
                options.*field = parseBoolean(source, text);
            } else if constexpr (std::is_same_v<Field, std::string> ||
                                 std::is_same_v<Field, std::optional<std::string>>) {
                options.*field = text;
            } else if constexpr (std::is_same_v<Field, asio::ip::tcp::endpoint>) {
                options.*field = parseEndpoint(source, text);
            } else if constexpr (std::is_same_v<Field, int>) {
                options.*field = parseCount(source, text, row.min, row.max);
            } else if constexpr (std::is_same_v<Field, limits::RateLimit>) {
                options.*field = parseRateLimit(source, text);
            } else if constexpr (std::is_same_v<Field, std::vector<limits::AddressRange>>) {
                std::string fault;
                auto ranges = limits::parseRanges(text, &fault);
                if (!ranges) {
                    throw UsageError(source + " " + text + ": " + fault);
                }
                options.*field = std::move(*ranges);
            } else {
                options.*field = std::chrono::seconds(parseCount(source, text, row.min, row.max));
            }
        },
        row.field);
}

bool isBoolean(const OptionRow& row) {
    return std::holds_alternative<bool Options::*>(row.field);
}

const OptionRow* findRow(std::string_view flag) {
    for (const auto& row : optionTable()) {
        if (row.flag == flag) {
            return &row;
        }
    }
    return nullptr;
}

// "[--name VALUE]" or "--name VALUE" for the synopsis.
std::string synopsisWord(const OptionRow& row) {
    std::string word(row.flag);
    if (!row.valueName.empty()) {
        word += " ";
        word += row.valueName;
    }
    return row.required ? word : "[" + word + "]";
}

}  // namespace

std::string usageText() {
    const std::string program = "usage: quillfern-service";
    const std::string indent(program.size(), ' ');
    std::string text = program;
    std::size_t lineLength = text.size();
    for (const auto& row : optionTable()) {
        if (row.stops) {
            continue;
        }
        const std::string word = synopsisWord(row);
        if (lineLength + 1 + word.size() > kUsageWidth) {
            text += "\n" + indent;
            lineLength = indent.size();
        }
        text += " " + word;
        lineLength += 1 + word.size();
    }
    text += "\n       quillfern-service --help | --version\n";
    text +=
        "\n"
        "Receives download reports on https://ADDR:PORT/api/api/download-check and stores\n"
        "each (BundleId, DeviceId) once. Stats and a CSV export are served on the admin\n"
        "listener.\n"
        "\n";
    for (const auto& row : optionTable()) {
        std::string left = "  " + std::string(row.flag);
        if (!row.valueName.empty()) {
            left += " " + std::string(row.valueName);
        }
        std::string_view help = row.help;
        // A flag that reaches the help column gets a line of its own.
        if (left.size() >= kHelpColumn) {
            text += left + "\n";
            left.clear();
        }
        bool first = true;
        while (!help.empty() || first) {
            const auto newline = help.find('\n');
            const std::string_view line = help.substr(0, newline);
            help =
                newline == std::string_view::npos ? std::string_view() : help.substr(newline + 1);
            std::string out = first ? left : std::string();
            out += std::string(out.size() < kHelpColumn ? kHelpColumn - out.size() : 1, ' ');
            text += out + std::string(line) + "\n";
            first = false;
        }
    }
    text +=
        "\n"
        "Each option but --check-config, --help and --version can also be set by an\n"
        "environment variable: QUILLFERN_SERVICE_ and the option's name in capitals,\n"
        "dashes as underscores (--tls-cert: QUILLFERN_SERVICE_TLS_CERT). An option on\n"
        "the command line wins over its variable; an empty variable counts as unset;\n"
        "booleans take 1, true or yes and 0, false or no. QUILLFERN_LISTEN is read for\n"
        "--listen when QUILLFERN_SERVICE_LISTEN is not set.\n";
    return text;
}

Options parseOptions(const std::vector<std::string>& args, const Environment& environment) {
    Options options;
    std::set<std::string_view> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionRow* row = findRow(name == "-h" ? "--help" : name);
        if (row == nullptr) {
            throw UsageError("unknown argument " + name + " (see --help)");
        }
        if (isBoolean(*row)) {
            // A boolean given again sets it again.
            apply(*row, options, name, value.value_or("1"));
            given.insert(row->flag);
            if (row->stops) {
                return options;
            }
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                throw UsageError(name + " needs a value");
            }
            value = args[++i];
        }
        if (!given.insert(row->flag).second) {
            throw UsageError(name + " is given twice");
        }
        apply(*row, options, name, *value);
    }

    for (const auto& entry : environment) {
        const std::string& variable = entry.first;
        if (!variable.starts_with("QUILLFERN_SERVICE_") || variable == kExtraArgumentsVariable) {
            continue;
        }
        const auto known = std::find_if(
            optionTable().begin(), optionTable().end(), [&variable](const OptionRow& row) {
                return row.fromEnvironment && environmentVariable(row.flag) == variable;
            });
        if (known == optionTable().end()) {
            throw UsageError("unknown variable " + variable + " (see --help)");
        }
    }
    const auto lookUp = [&environment](const std::string& variable) -> const std::string* {
        const auto it = environment.find(variable);
        return it == environment.end() || it->second.empty() ? nullptr : &it->second;
    };
    for (const auto& row : optionTable()) {
        if (given.contains(row.flag) || !row.fromEnvironment) {
            continue;
        }
        std::string variable = environmentVariable(row.flag);
        const std::string* value = lookUp(variable);
        if (value == nullptr && !row.legacyVariable.empty()) {
            variable = row.legacyVariable;
            value = lookUp(variable);
        }
        if (value != nullptr) {
            apply(row, options, variable, *value);
            given.insert(row.flag);
        }
    }

    for (const auto& row : optionTable()) {
        if (row.required && !given.contains(row.flag)) {
            throw UsageError(std::string(row.flag) + " is required (or " +
                             environmentVariable(row.flag) + "; see --help)");
        }
    }
    options.maxConnectionsGiven = given.contains("--max-connections");
    if (options.logFormat != "text" && options.logFormat != "json") {
        throw UsageError("--log-format " + options.logFormat + ": expected text or json");
    }
    if (!given.contains("--admin-listen")) {
        // Port 0 (any free port) for the public listener means any for the
        // admin listener too.
        const unsigned port = options.listen.port();
        if (port == 65535) {
            throw UsageError("--listen uses port 65535: give --admin-listen");
        }
        options.adminListen = {asio::ip::address_v4::loopback(),
                               static_cast<unsigned short>(port == 0 ? 0 : port + 1)};
    }
    if (options.proxyProtocol && options.trustProxy.empty()) {
        throw UsageError(
            "--proxy-protocol needs --trust-proxy: the header is taken from trusted peers only");
    }
    // "-FILE": the token file when it exists at start, none otherwise (as
    // systemd's EnvironmentFile=-FILE), for the packaged unit's default.
    if (options.adminTokenFile && options.adminTokenFile->starts_with('-')) {
        const std::string path = options.adminTokenFile->substr(1);
        std::error_code ec;
        options.adminTokenFile =
            std::filesystem::exists(path, ec) ? std::optional<std::string>(path) : std::nullopt;
    }
    if (!options.adminTokenFile && !options.adminListen.address().is_loopback()) {
        throw UsageError("--admin-listen " + options.adminListen.address().to_string() +
                         " is not a loopback address: give --admin-token-file to protect it");
    }
    return options;
}

}  // namespace quillfern::service
