#include "zav_api/feedback_admin.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <openssl/rand.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "zav_api/auth.h"
#include "zav_worker/io/state_file.h"

namespace zav_api {

namespace {

// Keeps pairing digests apart from device-token digests.
constexpr std::string_view PAIRING_LABEL = "zav-feedback-pairing:";
constexpr std::size_t DEVICE_ID_BYTES = 18;
constexpr std::size_t DEVICE_TOKEN_BYTES = 32;
constexpr std::uint32_t PAIRING_CODE_RANGE = 100'000'000;
// The store is tiny (8 devices, one hour of pairing starts, one flag per
// owner); a file far beyond that is not ours.
constexpr std::uintmax_t MAX_STORE_BYTES = 16 * 1024 * 1024;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t a = 0, b = text.size();
    while (a < b && blank(text[a])) ++a;
    while (b > a && blank(text[b - 1])) --b;
    return std::string(text.substr(a, b - a));
}

// One lock per resolved file path, shared by every store of the process.
// `depth` and `file` belong to the thread that holds `mutex`: only the
// outermost transaction of that thread takes and releases the file lock,
// since a second descriptor of the same thread would wait for itself.
struct PathLock {
    std::recursive_mutex mutex;
    int depth = 0;
#ifdef _WIN32
    HANDLE file = INVALID_HANDLE_VALUE;
#else
    int file = -1;
#endif
};

std::shared_ptr<PathLock> lock_for(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<PathLock>> registry;
    const std::string key = std::filesystem::weakly_canonical(path).string();
    std::lock_guard guard(registry_mutex);
    auto& lock = registry[key];
    if (!lock) lock = std::make_shared<PathLock>();
    return lock;
}

void take_file_lock(PathLock& lock, const std::filesystem::path& lock_path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(lock_path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("Manager-device lock unavailable");
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        CloseHandle(h);
        throw std::runtime_error("Manager-device lock unavailable");
    }
    lock.file = h;
#else
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Manager-device lock unavailable");
    ::fchmod(fd, 0600);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "Manager-device lock unavailable");
        }
    }
    lock.file = fd;
#endif
}

void release_file_lock(PathLock& lock) noexcept {
#ifdef _WIN32
    if (lock.file != INVALID_HANDLE_VALUE) {
        OVERLAPPED at{};
        UnlockFileEx(lock.file, 0, 1, 0, &at);
        CloseHandle(lock.file);
        lock.file = INVALID_HANDLE_VALUE;
    }
#else
    if (lock.file >= 0) {
        ::close(lock.file);  // closing the descriptor ends its flock
        lock.file = -1;
    }
#endif
}

AdminState empty_state() {
    AdminState state = AdminState::object();
    state["version"] = 1;
    state["devices"] = AdminState::array();
    state["pairing"] = nullptr;
    state["pairingStarts"] = AdminState::array();
    return state;
}

AdminState read_state(const std::filesystem::path& path) {
    const auto text = zav_worker::io::read_state_file(path, MAX_STORE_BYTES);
    if (!text) return empty_state();
    AdminState state;
    try {
        state = AdminState::parse(*text);
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error(std::string(UNKNOWN_DEVICE_STORE));
    }
    if (!state.is_object() || !state.contains("version") || !state["version"].is_number_integer() ||
        state["version"].get<std::int64_t>() != 1 || !state.contains("devices") || !state["devices"].is_array()) {
        throw std::runtime_error(std::string(UNKNOWN_DEVICE_STORE));
    }
    if (!state.contains("pairing")) state["pairing"] = nullptr;
    if (!state.contains("pairingStarts") || !state["pairingStarts"].is_array()) {
        state["pairingStarts"] = AdminState::array();
    }
    return state;
}

std::string pairing_code() {
    // Uniform below 10^8: draws above the largest multiple of the range are
    // thrown away rather than folded in.
    constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % PAIRING_CODE_RANGE);
    for (;;) {
        std::uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
            throw std::runtime_error("Random generator failed");
        }
        if (value >= limit) continue;
        std::string code = std::to_string(value % PAIRING_CODE_RANGE);
        return std::string(8 - code.size(), '0') + code;
    }
}

}  // namespace

AdminDevices::AdminDevices(std::filesystem::path path, std::string secret, Clock clock, Raise raise)
    : path_(std::move(path)), secret_(std::move(secret)), clock_(std::move(clock)), raise_(std::move(raise)) {}

std::string AdminDevices::digest(std::string_view text) const { return hex(hmac_sha256(secret_, text)); }

std::string AdminDevices::pairing_digest(std::string_view code) const {
    return digest(std::string(PAIRING_LABEL) + std::string(code));
}

void AdminDevices::fail(const std::string& code, int status) const {
    raise_(code, status);
    throw std::logic_error("failure kind returned");
}

void AdminDevices::transaction(const std::function<void(AdminState&)>& body, bool write) {
    const auto lock = lock_for(path_);
    std::lock_guard guard(lock->mutex);
    const bool outermost = lock->depth == 0;
    struct Depth {
        PathLock& lock;
        bool outermost;
        ~Depth() {
            --lock.depth;
            if (outermost) release_file_lock(lock);
        }
    };
    ++lock->depth;
    Depth depth{*lock, outermost};
    if (outermost && (write || std::filesystem::exists(path_))) {
        take_file_lock(*lock, path_.parent_path() / ADMIN_DEVICES_LOCK_FILE);
    }
    AdminState state = read_state(path_);
    body(state);
    if (write) save(state);
}

void AdminDevices::save(const AdminState& state) {
    const std::filesystem::path folder = path_.parent_path();
    const std::filesystem::path next = folder / (".feedback-admin-" + random_token(12) + ".tmp");
    const std::string text = state.dump();
    try {
#ifndef _WIN32
        // Created owner-only before anything is written into it.
        const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "Manager-device store not written");
        ::close(fd);
#endif
        zav_worker::io::replace_file(next, path_, text);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(next, ignored);
        throw;
    }
}

bool AdminDevices::authenticate(std::string_view credential) {
    if (credential.size() < DEVICE_TOKEN_MIN_CHARS || credential.size() > DEVICE_TOKEN_MAX_CHARS) return false;
    const std::string presented = digest(credential);
    bool found = false;
    transaction([&](AdminState& state) {
        for (const auto& device : state["devices"]) {
            if (!device.is_object() || !device.contains("hash") || !device["hash"].is_string()) continue;
            // Every device is compared, so the time does not tell which matched.
            if (same_bytes(presented, device["hash"].get_ref<const std::string&>())) found = true;
        }
    });
    return found;
}

nlohmann::json AdminDevices::start_pairing() {
    const std::string code = pairing_code();
    transaction(
        [&](AdminState& state) {
            const double now = clock_();
            AdminState recent = AdminState::array();
            for (const auto& start : state["pairingStarts"]) {
                if (start.is_number() && start.get<double>() > now - PAIRING_WINDOW_SECONDS) recent.push_back(start);
            }
            if (recent.size() >= PAIRING_STARTS_PER_HOUR) fail("pairing_rate_limited", 429);
            if (state["devices"].size() >= MAX_DEVICES) fail("device_limit", 409);
            recent.push_back(now);
            state["pairingStarts"] = std::move(recent);
            AdminState pairing = AdminState::object();
            pairing["hash"] = pairing_digest(code);
            pairing["expires"] = now + PAIRING_SECONDS;
            pairing["attempts"] = 0;
            state["pairing"] = std::move(pairing);
        },
        true);
    return {{"code", code}, {"expiresIn", static_cast<int>(PAIRING_SECONDS)}};
}

nlohmann::json AdminDevices::complete_pairing(std::string_view code, std::string_view name) {
    const std::string presented = pairing_digest(code);
    std::string token;
    std::string device_id;
    transaction(
        [&](AdminState& state) {
            auto& pairing = state["pairing"];
            if (!pairing.is_object() || !pairing.contains("expires") || !pairing["expires"].is_number() ||
                !pairing.contains("attempts") || !pairing["attempts"].is_number_integer() ||
                !pairing.contains("hash") || !pairing["hash"].is_string()) {
                return;
            }
            const double now = clock_();
            const auto attempts = pairing["attempts"].get<std::int64_t>();
            if (!(pairing["expires"].get<double>() > now) || attempts >= PAIRING_ATTEMPTS) return;
            pairing["attempts"] = attempts + 1;
            if (!same_bytes(presented, pairing["hash"].get_ref<const std::string&>()) ||
                state["devices"].size() >= MAX_DEVICES) {
                return;
            }
            token = random_token(DEVICE_TOKEN_BYTES);
            device_id = random_token(DEVICE_ID_BYTES);
            std::string label = trim(name);
            if (label.empty()) label = std::string(DEFAULT_DEVICE_NAME);
            AdminState device = AdminState::object();
            device["id"] = device_id;
            device["name"] = label;
            device["hash"] = digest(token);
            device["created"] = now;
            state["devices"].push_back(std::move(device));
            state["pairing"] = nullptr;
        },
        true);
    if (token.empty()) fail("pairing_invalid", 401);
    return {{"token", token}, {"deviceId", device_id}};
}

nlohmann::json AdminDevices::list_devices() {
    nlohmann::json devices = nlohmann::json::array();
    transaction([&](AdminState& state) {
        for (const auto& device : state["devices"]) {
            devices.push_back({{"id", device.value("id", "")},
                               {"name", device.value("name", "")},
                               {"created", device.value("created", 0.0)}});
        }
    });
    return {{"devices", devices}};
}

nlohmann::json AdminDevices::revoke(std::string_view device_id) {
    transaction(
        [&](AdminState& state) {
            auto& devices = state["devices"];
            for (auto it = devices.begin(); it != devices.end(); ++it) {
                if (it->is_object() && it->value("id", "") == device_id) {
                    devices.erase(it);
                    return;
                }
            }
            fail("device_unavailable", 404);
        },
        true);
    return {{"ok", true}};
}

}  // namespace zav_api
