#pragma once
// Byte and time arithmetic of the private file store: its failure type, the
// block size, quota reservations, result expiry and HTTP byte ranges. Every
// amount is a whole number of bytes and every time a number of seconds since
// the epoch (read from the database clock).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zav_contracts/storage_policy.h"
#include "zav_contracts/coded_error.h"

namespace zav_api {

// A storage or quota failure: a public snake_case code and an HTTP status
// (409 unless given); its text is the code. Answered as {"detail": code}.
class StorageError : public zav_worker::CodedError {
public:
    explicit StorageError(std::string code, int status = DEFAULT_STATUS) : CodedError(std::move(code), status) {}
    static constexpr int DEFAULT_STATUS = 409;
};

// The largest block one append to, or one read from, a stored asset moves.
inline constexpr std::int64_t CHUNK_BYTES = 262'144;

// Reserves `amount` more bytes for an owner and returns the new reserved
// amount (reserved + amount). All values must be 0 or more and `limit` not 0,
// else StorageError invalid_budget (422); used + reserved + amount above
// `limit` is StorageError quota_exceeded (413).
std::int64_t reserve(std::int64_t used, std::int64_t reserved, std::int64_t amount,
                     std::int64_t limit = QUOTA_BYTES);

// Moves `amount` bytes from reserved to used and returns (used, reserved)
// after the move. All values must be 0 or more and `amount` at most
// `reserved`, else StorageError storage_inconsistent (503).
std::pair<std::int64_t, std::int64_t> settle(std::int64_t used, std::int64_t reserved, std::int64_t amount);

// The expiry of a new result: the smallest of now + RETENTION_SECONDS and the
// inputs' expiries. When that is not after `now` (or an expiry is NaN), the
// result would be born expired: StorageError asset_expired (410).
double expiry(double now, std::span<const double> input_expiries = {});

// One byte range of an asset; `end` is exclusive.
struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool partial = false;

    bool operator==(const ContentRange&) const = default;
};

// Parses an HTTP Range header against an asset of `size` bytes:
//   no header                  -> (0, size, false)
//   "bytes=-n", n > 0          -> the last n bytes (all of them when n >= size)
//   "bytes=a-" / "bytes=a-b"   -> from a to size, or to min(size, b + 1)
// Anything else is StorageError range_not_satisfiable (416): another unit,
// spaces, two ranges, "bytes=-" and "bytes=-0", a start at or past the end,
// an end before the start, and any header on an empty asset.
ContentRange content_range(std::optional<std::string_view> header, std::int64_t size);

}  // namespace zav_api
