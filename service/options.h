// The options of quillfern-service: one table gives the command line, the
// usage text and the environment variables.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/limits.h"
#include "limits/address_range.h"
#include "limits/source_limiter.h"

namespace quillfern::service {

struct Options {
    boost::asio::ip::tcp::endpoint listen;
    std::string tlsCert;
    std::string tlsKey;
    std::string database = "sqlite:quillfern-service.db";
    // Where stats and exports read (a hot standby); none: from `database`.
    std::optional<std::string> readDatabase;
    boost::asio::ip::tcp::endpoint adminListen;
    std::optional<std::string> adminTokenFile;
    bool keepDeviceNames = false;
    // How long a kept-alive connection may wait for its next request.
    std::chrono::seconds idleTimeout = limits::kIdleTimeout;
    // Open connections of the public and of the admin listener, handshakes
    // included; more wait to be accepted.
    int maxConnections = limits::kDefaultMaxConnections;
    // Reports per source address (perSecond 0: no limit).
    limits::RateLimit rateLimit;
    // New devices per app and source network per hour (0: no limit).
    int newDeviceLimit = limits::kDefaultNewDevicesPerHour;
    // Peers whose X-Forwarded-For (and, with proxyProtocol, PROXY protocol
    // header) names the client.
    std::vector<limits::AddressRange> trustProxy;
    bool proxyProtocol = false;
    // Devices last seen more than this many days ago are deleted (0: kept).
    int retainDays = 0;
    int maxAdminConnections = limits::kDefaultMaxAdminConnections;
    // Open connections from one source address on one listener; 0: no limit.
    int maxConnectionsPerAddress = limits::kDefaultMaxConnectionsPerAddress;
    std::chrono::seconds handshakeTimeout = limits::kDefaultHandshakeTimeout;
    // How long requests in flight may take to finish after SIGTERM.
    std::chrono::seconds shutdownGrace = limits::kDefaultShutdownGrace;
    // --max-connections was given (on the command line or in the
    // environment), not left at its default.
    bool maxConnectionsGiven = false;
    // "text" or "json": the form of the lines on standard error.
    std::string logFormat = "text";
    bool checkConfig = false;
    bool help = false;
    bool version = false;
};

// Thrown for a command line (or environment) that cannot run; its message
// is the one line to print (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The field an option sets. Its type gives the option's value kind: a bool
// is a boolean (no value on the command line; 1/true/yes or 0/false/no in
// the environment or after "="), a string a text, an endpoint ADDR:PORT, an
// int or seconds a whole number in the row's range, a rate PER_SECOND[:BURST]
// and address ranges CIDR[,CIDR...].
using OptionField =
    std::variant<bool Options::*, std::string Options::*, std::optional<std::string> Options::*,
                 boost::asio::ip::tcp::endpoint Options::*, int Options::*,
                 std::chrono::seconds Options::*, limits::RateLimit Options::*,
                 std::vector<limits::AddressRange> Options::*>;

// One option: its flag, the name of its value in the usage text (empty for a
// boolean), its help (lines separated by '\n') and the field it sets.
struct OptionRow {
    OptionRow(std::string_view flag, std::string_view valueName, OptionField field,
              std::string_view help)
        : flag(flag), valueName(valueName), field(field), help(help) {}

    // Modifiers, for the table's rows.
    OptionRow& range(int low, int high) {
        min = low;
        max = high;
        return *this;
    }
    OptionRow& mandatory() {
        required = true;
        return *this;
    }
    // Read from the command line only (an action, not configuration).
    OptionRow& commandLineOnly() {
        fromEnvironment = false;
        return *this;
    }
    // Ends parsing when given (--help, --version).
    OptionRow& stopsParsing() {
        stops = true;
        return *this;
    }
    // An older variable, read when the option's own is not set.
    OptionRow& alsoFrom(std::string_view variable) {
        legacyVariable = variable;
        return *this;
    }

    std::string_view flag;
    std::string_view valueName;
    OptionField field;
    std::string_view help;
    int min = 0;
    int max = 0;
    bool required = false;
    bool fromEnvironment = true;
    bool stops = false;
    std::string_view legacyVariable;
};

const std::vector<OptionRow>& optionTable();

// QUILLFERN_SERVICE_ and the flag in capitals, dashes as underscores:
// --tls-cert gives QUILLFERN_SERVICE_TLS_CERT.
std::string environmentVariable(std::string_view flag);

// Variable name to value.
using Environment = std::map<std::string, std::string>;

// The process's variables whose names start with QUILLFERN_.
Environment processEnvironment();

// Reads the arguments after the program name, then the environment for each
// option not given there (a flag wins over its variable; an empty variable
// counts as unset). Throws UsageError.
Options parseOptions(const std::vector<std::string>& args, const Environment& environment = {});

// "ADDR:PORT" (an IPv6 address in brackets); throws UsageError.
boost::asio::ip::tcp::endpoint parseEndpoint(const std::string& option, const std::string& text);

std::string usageText();

}  // namespace quillfern::service
