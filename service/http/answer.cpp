// Common answers: JSON errors and the 503 that asks the client to come back.
#include "http/answer.h"

#include <nlohmann/json.hpp>

#include "http/limits.h"

namespace quillfern::service::http {

// Relies on Answer's default content type, application/json, and does not check that body is JSON.
Answer jsonAnswer(beast_http::status status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// Bytes in message that are not valid UTF-8 become the replacement character; nlohmann's default
// would throw while an error is being reported.
Answer errorAnswer(beast_http::status status, std::string_view message) {
    const nlohmann::json body = {{"error", message}};
    return jsonAnswer(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer unavailableAnswer(std::string_view message) {
    Answer answer = errorAnswer(beast_http::status::service_unavailable, message);
    answer.headers.emplace_back("Retry-After", std::to_string(limits::kRetryAfterSeconds));
    return answer;
}

Answer methodNotAllowed(std::string_view allow) {
    Answer answer = errorAnswer(beast_http::status::method_not_allowed, "method not allowed");
    answer.headers.emplace_back("Allow", std::string(allow));
    return answer;
}

// Without a '?' find gives npos and substr returns the whole target. The result is a view into the
// caller's text and must not outlive it.
std::string_view targetPath(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// "/a?x=1" gives "x=1"; "/a?" and "/a" both give an empty view.
std::string_view targetQuery(std::string_view target) {
    const auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

}  // namespace quillfern::service::http
