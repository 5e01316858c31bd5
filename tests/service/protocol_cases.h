// The public listener's answer table, shared by the test programs that run
// it against a service on SQLite and on PostgreSQL: each request and the
// answer it must get.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/service_harness.h"

namespace quillfern::testing {

struct ProtocolCase {
    std::string name;
    std::string method = "POST";
    std::string path = "/api/api/download-check";
    std::optional<std::string> body;
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    long status = 200;
    // The whole answer body; empty: a JSON object with a string "error".
    std::string answer;
    // The Allow header a 405 names.
    std::string allow;
    // Words the "error" must hold, to tell one refusal from another.
    std::string errorHas;
};

// Cases show as their names in test logs.
inline void PrintTo(const ProtocolCase& c, std::ostream* out) {
    *out << c.name;
}

// Every case; each report case has a DeviceId of its own, so that the cases
// run in any order against one service.
std::vector<ProtocolCase> protocolCases();

// Sends the case's request to `service` over a new connection and checks the
// answer (status, JSON content type and body, Allow, Retry-After on 503).
void expectProtocolAnswer(const ProtocolCase& c, const ServiceProcess& service,
                          const std::string& caFile);

// Quotes, SQL and CSV metacharacters, control characters and non-ASCII text
// in every member, each member telling which it is.
ReportFields trickyFields();

}  // namespace quillfern::testing
