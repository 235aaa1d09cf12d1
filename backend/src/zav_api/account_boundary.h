#pragma once
// The account request boundary: in front of every route of the private API
// it checks the Host against the account origin (server only) and reads a
// request body whole, up to the limit of its path, before any route runs: a
// body passing its limit is refused with 413 {"detail": "request_too_large"}
// at the first byte over it (a declared length over it before any byte is
// read). The streamed routes, which bound their own bodies, pass unread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_api/http/message.h"
#include "zav_contracts/quota.h"

namespace zav_api {

inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 16'384;
// One upload block: the file store's own block.
inline constexpr std::uint64_t UPLOAD_BLOCK_BODY_LIMIT = CHUNK_BYTES;
inline constexpr std::uint64_t BATCH_BODY_LIMIT = 1'000'000;
inline constexpr std::uint64_t WEB_FEEDBACK_BODY_LIMIT = 14'000'000;
inline constexpr std::uint64_t FEEDBACK_BODY_LIMIT = 14'000'000;
inline constexpr std::uint64_t VOCAL_SESSION_BODY_LIMIT = 9'000'000;
inline constexpr std::uint64_t PAPERS_BODY_LIMIT = 1'000'000;
inline constexpr std::uint64_t PREFERENCES_BODY_LIMIT = 131'072;

inline constexpr std::array<std::string_view, 14> BOUNDED_PATH_PREFIXES{
    "/api/v1/web-feedback", "/api/v1/_ops/",   "/api/v1/auth/",   "/api/v1/preferences", "/api/v1/workspaces/",
    "/api/v1/projects",     "/api/v1/jobs",    "/api/v1/storage", "/api/v1/assets",      "/api/v1/uploads",
    "/api/v1/preview",      "/api/v1/vocal/",  "/api/v1/papers/", "/api/v1/feedback/",
};

// POST paths whose routes read and bound their bodies themselves (besides
// the raw rows of the module route table, module_routes.h).
inline constexpr std::array<std::string_view, 7> STREAMED_POST_PATHS{
    "/api/v1/jobs/m16/live-preview",  "/api/v1/jobs/local-inputs", "/api/v1/jobs/local-inputs/stream",
    "/api/v1/jobs/local-lip-conversion", "/api/v1/preview/egg",    "/api/v1/preview/spectrogram",
    "/api/v1/preview/parameters",
};

// Whether the boundary looks at requests to `path`.
bool bounded_path(std::string_view path);
// Whether `text` is 36 characters of hexadecimal digits (either case) and hyphens.
bool identifier_segment(std::string_view text);
// The body limit of a POST, PATCH or PUT to `path`; the module routes'
// bounds come from their table (module_routes.h).
std::uint64_t body_limit(std::string_view method, std::string_view path);

// Runs the boundary for one request: nothing when it may go on (its body
// then buffered where the boundary reads it), else the refusal, which
// carries Cache-Control "no-store". `account_host` is the host part of the
// account origin, or none (the local service).
asio::awaitable<std::optional<http::Response>> account_boundary(http::Request& request,
                                                                const std::optional<std::string>& account_host);

}  // namespace zav_api
