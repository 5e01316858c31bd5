// Who may use the admin listener.
#pragma once

#include <optional>
#include <string>

#include "http/answer.h"

namespace quillfern::service::admin {

// The token is the file's first line without trailing white space. Throws
// std::runtime_error when the file cannot be read or gives an empty token.
std::string readTokenFile(const std::string& path);

class AdminAuth {
  public:
    // No token: every request is let in (the listener is on loopback then).
    explicit AdminAuth(std::optional<std::string> token);

    // "Authorization: Bearer TOKEN", or Basic with TOKEN as the password (any
    // user name). The token is compared in constant time.
    bool allows(const http::Request& request) const;

    // 401 with a JSON error and the challenges a browser answers.
    static http::Answer refusal();

  private:
    bool matches(const std::string& candidate) const;

    std::optional<std::string> token_;
};

}  // namespace quillfern::service::admin
