#pragma once
// The feedback service's manager devices: up to MAX_DEVICES paired devices,
// each signing in with its own revocable token, the one pending pairing and
// the per-owner mail-notification preferences, all in one small JSON file
// (feedback-admin-devices.json) beside the feedback database.
//
// Neither a device token nor a pairing code is ever stored: the file keeps
// their HMAC-SHA-256 digests under the service secret, and every comparison
// is constant-time. Access goes through transaction(): a per-file re-entrant
// lock inside the process, then an exclusive lock on the file
// feedback-admin-devices.lock across processes (flock on POSIX, LockFileEx
// on Windows), then the whole file read; a writing transaction saves the
// state through a synced temporary sibling renamed over the file, and only
// when its body ends normally.
//
// Callers that also use the feedback database take this store first and the
// database second, never the other way round.
//
//     AdminDevices devices(folder / "feedback-admin-devices.json", secret, clock, raise);
//     auto pairing = devices.start_pairing();     // {"code": "01234567", "expiresIn": 300}
//     auto device = devices.complete_pairing(code, "tablet");   // {"token", "deviceId"}
//     devices.authenticate(device["token"]);      // true until revoked
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_api {

inline constexpr std::string_view ADMIN_DEVICES_FILE = "feedback-admin-devices.json";
inline constexpr std::string_view ADMIN_DEVICES_LOCK_FILE = "feedback-admin-devices.lock";
inline constexpr std::size_t MAX_DEVICES = 8;
inline constexpr double PAIRING_SECONDS = 300;
inline constexpr int PAIRING_ATTEMPTS = 5;
inline constexpr std::size_t PAIRING_STARTS_PER_HOUR = 10;
inline constexpr double PAIRING_WINDOW_SECONDS = 3600;
inline constexpr std::size_t DEVICE_TOKEN_MIN_CHARS = 32;
inline constexpr std::size_t DEVICE_TOKEN_MAX_CHARS = 128;
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "安卓管理端";
inline constexpr std::string_view UNKNOWN_DEVICE_STORE = "Unknown manager-device store";

using AdminState = nlohmann::ordered_json;

class AdminDevices {
public:
    using Clock = std::function<double()>;
    // Raises the caller's failure kind for a public code and status.
    using Raise = std::function<void(const std::string& code, int status)>;

    AdminDevices(std::filesystem::path path, std::string secret, Clock clock, Raise raise);

    const std::filesystem::path& path() const { return path_; }
    // HMAC-SHA-256 of `text` under the secret, 64 lower-case hex digits.
    std::string digest(std::string_view text) const;

    // Runs body(state) under both locks; a writing transaction saves the
    // state when the body returns normally. A file that cannot be read, or
    // has another version, fails with std::runtime_error(UNKNOWN_DEVICE_STORE)
    // (or the read error) before the body runs.
    void transaction(const std::function<void(AdminState&)>& body, bool write = false);
    void save(const AdminState& state);

    bool authenticate(std::string_view credential);
    nlohmann::json start_pairing();
    nlohmann::json complete_pairing(std::string_view code, std::string_view name);
    nlohmann::json list_devices();
    nlohmann::json revoke(std::string_view device_id);

private:
    std::string pairing_digest(std::string_view code) const;
    [[noreturn]] void fail(const std::string& code, int status) const;

    std::filesystem::path path_;
    std::string secret_;
    Clock clock_;
    Raise raise_;
};

}  // namespace zav_api
