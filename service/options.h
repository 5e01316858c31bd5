// The command line of quillfern-service.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/limits.h"

namespace quillfern::service {

struct Options {
    boost::asio::ip::tcp::endpoint listen;
    std::string tlsCert;
    std::string tlsKey;
    std::string database = "sqlite:quillfern-service.db";
    boost::asio::ip::tcp::endpoint adminListen;
    std::optional<std::string> adminTokenFile;
    bool keepDeviceNames = false;
    // How long a kept-alive connection may wait for its next request.
    std::chrono::seconds idleTimeout = limits::kIdleTimeout;
    // Open connections, both listeners together; more wait to be accepted.
    int maxConnections = limits::kDefaultMaxConnections;
    bool help = false;
    bool version = false;
};

// Thrown for a command line that cannot run; its message is the one line
// to print (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name.
Options parseOptions(const std::vector<std::string>& args);

// "ADDR:PORT" (an IPv6 address in brackets); throws UsageError.
boost::asio::ip::tcp::endpoint parseEndpoint(const std::string& option, const std::string& text);

std::string usageText();

}  // namespace quillfern::service
