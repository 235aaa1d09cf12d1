/*
 * Does the arithmetic for storage budgets, expiry times and byte ranges. It keeps no state:
 * reserve() returns a new reserved total and settle() moves bytes from reserved to used, so the
 * caller must store the results. Refusals are thrown as StorageError with a code and an HTTP
 * status.
 */
#include "zav_contracts/quota.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zav_api {
namespace {

constexpr std::int64_t MAX_BYTES = std::numeric_limits<std::int64_t>::max();

// A run of ASCII digits, saturated at the largest int64 (a larger number
// behaves the same against any asset size); nothing when the run is empty.
std::optional<std::int64_t> digits_value(std::string_view run) {
    if (run.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : run) {
        const int digit = c - '0';
        // Tests before multiplying, so the product cannot overflow; once saturated, the value
        // stays so. Callers must pass digits only.
        value = value > (MAX_BYTES - digit) / 10 ? MAX_BYTES : value * 10 + digit;
    }
    return value;
}

bool all_digits(std::string_view run) {
    return std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] void unsatisfiable() { throw StorageError("range_not_satisfiable", 416); }

}  // namespace

std::int64_t reserve(std::int64_t used, std::int64_t reserved, std::int64_t amount, std::int64_t limit) {
    if (used < 0 || reserved < 0 || amount < 0 || limit <= 0) {
        throw StorageError("invalid_budget", 422);
    }
    // used + reserved + amount > limit, without overflowing.
    if (used > limit || reserved > limit - used || amount > limit - used - reserved) {
        throw StorageError("quota_exceeded", 413);
    }
    return reserved + amount;
}

std::pair<std::int64_t, std::int64_t> settle(std::int64_t used, std::int64_t reserved, std::int64_t amount) {
    if (used < 0 || reserved < 0 || amount < 0 || amount > reserved || amount > MAX_BYTES - used) {
        throw StorageError("storage_inconsistent", 503);
    }
    return {used + amount, reserved - amount};
}

double expiry(double now, std::span<const double> input_expiries) {
    double earliest = now + static_cast<double>(RETENTION_SECONDS);
    for (double input : input_expiries) {
        // std::min would silently skip a NaN, so it is refused explicitly.
        if (std::isnan(input)) {
            throw StorageError("asset_expired", 410);
        }
        earliest = std::min(earliest, input);
    }
    if (!(earliest > now)) {
        throw StorageError("asset_expired", 410);
    }
    return earliest;
}

ContentRange content_range(std::optional<std::string_view> header, std::int64_t size) {
    if (!header) {
        return {0, size, false};
    }
    constexpr std::string_view unit = "bytes=";
    if (size <= 0 || !header->starts_with(unit)) {
        unsatisfiable();
    }
    const std::string_view spec = header->substr(unit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
        unsatisfiable();
    }
    const std::string_view first_run = spec.substr(0, dash);
    const std::string_view last_run = spec.substr(dash + 1);
    // An empty run passes here and becomes a missing bound below. A list such as "0-1,4-5" fails
    // on its comma.
    if (!all_digits(first_run) || !all_digits(last_run)) {
        unsatisfiable();
    }
    const auto first = digits_value(first_run);
    const auto last = digits_value(last_run);
    if (!first) {
        if (!last || *last == 0) {
            unsatisfiable();
        }
        // A missing first number asks for the last bytes: "-200" of 1000 gives 800 to 1000, and a
        // longer suffix gives everything.
        return {std::max<std::int64_t>(0, size - *last), size, true};
    }
    // The header's last byte is inclusive and the returned end exclusive, so "0-99" gives 0 to
    // 100. A saturated value skips the increment, which would overflow.
    const std::int64_t end = last ? std::min(size, *last == MAX_BYTES ? MAX_BYTES : *last + 1) : size;
    if (*first >= size || end <= *first) {
        unsatisfiable();
    }
    return {*first, end, true};
}

}  // namespace zav_api
