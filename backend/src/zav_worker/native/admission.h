#pragma once
// The shared execution lane: under the resource profile server-small every
// bounded child of the host user waits here, first come first served, so
// that at most one runs at a time across every process of the user.
//
// The lane needs no daemon: a journal file (state.json, guarded by the file
// lock on journal.lock) holds the queue of tickets and the active holder, and
// the lane lock on active.lock is held for as long as the holder's child
// runs. The holder hands its lane descriptor to the guard process of its
// child (process_group.h), so a killed holder keeps the lane closed until its
// child has ended; a unit left behind by a dead holder is retired through
// `recover` before the lane is used again.
//
//   Admission lane({.recover = recover_abandoned_unit});
//   lane.acquire(unit, [&](int lane_fd) { ... run the unit guarded by lane_fd ... },
//                stop, &evidence);
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_worker/resource_profiles.h"

namespace zav_worker::native {

inline constexpr std::string_view ADMISSION_FOLDER = "zav-resource-admission-v1";
inline constexpr std::string_view JOURNAL_LOCK_FILE = "journal.lock";
inline constexpr std::string_view LANE_LOCK_FILE = "active.lock";
inline constexpr std::string_view JOURNAL_FILE = "state.json";
inline constexpr std::string_view NEXT_JOURNAL_FILE = "state.next";
inline constexpr std::size_t MAX_JOURNAL_BYTES = 131'072;
inline constexpr double ADMISSION_POLL_SECONDS = 0.05;
// "zav-p11-" + 32 lower-case hex digits + ".service".
inline constexpr std::string_view UNIT_PREFIX = "zav-p11-";
inline constexpr std::string_view UNIT_SUFFIX = ".service";
inline constexpr std::size_t UNIT_HEX_DIGITS = 32;

inline constexpr std::string_view ADMISSION_UNSAFE = "resource_admission_unsafe";
inline constexpr std::string_view ADMISSION_CORRUPT = "resource_admission_corrupt";
inline constexpr std::string_view QUEUE_FULL = "resource_queue_full";
inline constexpr std::string_view QUEUE_TIMEOUT = "resource_queue_timeout";
inline constexpr std::string_view CLEANUP_REQUIRED = "resource_cleanup_required";
inline constexpr std::string_view OWNED_UNIT_REQUIRED = "Owned unit required";

// Evidence record of a bounded run: a JSON object the runner fills, also on
// failure.
using Evidence = nlohmann::ordered_json;
using StopTest = std::function<bool()>;

// Whether `name` matches the unit pattern.
bool owned_unit_name(std::string_view name);
// A fresh unit name.
std::string new_unit_name();

// The start time of a live process (field 22 of its /proc stat file), or
// nothing for a missing process or a zombie.
std::optional<std::string> process_identity(pid_t pid);

// The lane folder of the current user (inside user_runtime_folder()).
std::filesystem::path default_admission_root();

class Admission {
public:
    struct Settings {
        std::optional<std::filesystem::path> root{};  // default_admission_root() when empty
        std::int64_t queue_limit = DEFAULT_QUEUE_LIMIT;
        double queue_seconds = DEFAULT_QUEUE_SECONDS;
        std::function<void(const std::string& unit)> recover{};
    };

    // Creates (mode 0700) and checks the folder: FormatError
    // "resource_admission_unsafe" when it is a link, not a folder, owned by
    // another user or open to group or others.
    explicit Admission(Settings settings);

    // One journal transaction: the journal ({"queue": [...], "active": ...})
    // is handed to `body`; when the body returns it is written back through
    // state.next, synced and renamed; when it throws nothing is written.
    // FormatError "resource_admission_corrupt" for a journal over
    // MAX_JOURNAL_BYTES, malformed, or holding more tickets than the limit.
    void journal(const std::function<void(nlohmann::ordered_json&)>& body) const;

    // Waits for the lane (FIFO), then runs `body` with the lane lock's
    // descriptor and settles the journal when it ends, in every case.
    // Failures: std::invalid_argument "Owned unit required", LimitError
    // "resource_queue_full" / "resource_queue_timeout", Cancelled,
    // FormatError "resource_cleanup_required" (a leftover unit that cannot
    // be retired), and those of recover and of the body. Evidence keys:
    // cleaned (false on entry), queue_depth_on_arrival,
    // recovered_previous_unit, queue_wait_seconds, admission_profile.
    void acquire(const std::string& unit, const std::function<void(int lane_fd)>& body, const StopTest& stop = {},
                 Evidence* evidence = nullptr) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    Settings settings_;
};

}  // namespace zav_worker::native
