#pragma once
// The base of every failure that reaches a public boundary: a snake_case
// public code and an HTTP status. The HTTP layer maps these to replies in one
// place; the message is internal and never shown to users.
#include <stdexcept>
#include <string>

namespace zav_worker {

// The HTTP statuses of replies and of public failures.
namespace http_status {
inline constexpr int OK = 200;
inline constexpr int CREATED = 201;
inline constexpr int NO_CONTENT = 204;
inline constexpr int PARTIAL_CONTENT = 206;
inline constexpr int UNAUTHORIZED = 401;
inline constexpr int FORBIDDEN = 403;
inline constexpr int NOT_FOUND = 404;
inline constexpr int CONFLICT = 409;
inline constexpr int GONE = 410;
inline constexpr int PAYLOAD_TOO_LARGE = 413;
inline constexpr int RANGE_NOT_SATISFIABLE = 416;
inline constexpr int UNPROCESSABLE = 422;
inline constexpr int TOO_MANY_REQUESTS = 429;
inline constexpr int UNAVAILABLE = 503;
inline constexpr int INSUFFICIENT_STORAGE = 507;
}  // namespace http_status

class CodedError : public std::runtime_error {
public:
    CodedError(std::string code, int status, const std::string& message = {})
        : std::runtime_error(message.empty() ? code : message), code_(std::move(code)), status_(status) {}

    const std::string& code() const { return code_; }
    int status() const { return status_; }

private:
    std::string code_;
    int status_;
};

}  // namespace zav_worker
