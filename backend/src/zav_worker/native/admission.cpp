/*
 * Lets one bounded run at a time through a lane shared by processes, using two file locks and a
 * JSON journal in one private folder. Queue and holder change only inside a journal transaction,
 * which locks, parses, lets a callback edit, then replaces the file by rename. acquire queues a
 * ticket, polls until it heads the queue and the lane lock is free, runs the caller's body with
 * the lane descriptor, then settles the journal. Tickets of processes that have gone are dropped
 * on arrival and at each poll, so a dead waiter cannot hold up those behind it.
 */
#include "zav_worker/native/admission.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>

#include "zav_worker/io/limits.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/process_group.h"
#include "zav_worker/native/runtime_folder.h"

namespace zav_worker::native {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr JsonStyle JOURNAL_JSON{.sort_keys = false, .ensure_ascii = true};

// Owns one descriptor and closes it at scope end. An flock belongs to the open file description,
// so closing releases the lock unless a duplicate of the descriptor is still open elsewhere, as
// with a lane descriptor handed on to another process.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int open_lane_file(const fs::path& root, std::string_view name) {
    const int fd = open_private_file(root / name);
    if (fd < 0) throw io::FormatError(std::string(ADMISSION_UNSAFE));
    return fd;
}

// Stops as soon as the text is longer than the limit, so a longer result is the caller's sign of
// an oversized file. With a limit of 131072, sixteen full reads of 8192 reach it exactly, and one
// more read decides between end of file and too long.
std::string read_bounded(int fd, std::size_t limit) {
    std::string text;
    char buffer[8192];
    while (text.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read journal");
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write journal");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The start time is compared as well as the pid, because the kernel reuses pids and an unrelated
// process may now have this one. A ticket with a missing or mistyped field throws and counts as
// dead.
bool alive(const ordered_json& ticket) {
    try {
        const auto identity = process_identity(ticket.at("pid").get<pid_t>());
        return identity && *identity == ticket.at("start").get<std::string>();
    } catch (const std::exception&) {
        return false;
    }
}

// The survivors keep their order, which is what keeps the queue first come, first served. The
// active entry is left alone even if its process is dead, since its unit must first be retired in
// acquire.
void drop_dead(ordered_json& journal) {
    auto& queue = journal["queue"];
    ordered_json kept = ordered_json::array();
    for (const auto& ticket : queue) {
        if (alive(ticket)) kept.push_back(ticket);
    }
    queue = std::move(kept);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


// 32 lower-case hexadecimal digits straight from the kernel's generator,
// so that processes forked from one parent never share an id.
std::string random_hex32() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        filled += static_cast<std::size_t>(n);
    }
    // The two masks fix 6 of the 128 bits and leave 122 random. A byte 6 of 0xff becomes 0x4f, so
    // digit 13 is 4, and a byte 8 of 0xff becomes 0xbf, so digit 17 is one of 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 15]);
    }
    return text;
}

}  // namespace

bool owned_unit_name(std::string_view name) {
    // The exact length, 8 + 32 + 8 = 48, comes first, so that the prefix and suffix cannot overlap
    // and the substring below is the whole middle part.
    if (name.size() != UNIT_PREFIX.size() + UNIT_HEX_DIGITS + UNIT_SUFFIX.size()) return false;
    if (!name.starts_with(UNIT_PREFIX) || !name.ends_with(UNIT_SUFFIX)) return false;
    const auto hex = name.substr(UNIT_PREFIX.size(), UNIT_HEX_DIGITS);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_unit_name() {
    return std::string(UNIT_PREFIX) + random_hex32() + std::string(UNIT_SUFFIX);
}

std::optional<std::string> process_identity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    // The second field is the program name in parentheses and may itself hold spaces or brackets,
    // so the split starts after the last closing one. The first field after it is number 3, the
    // state, which puts field 22 at index 19.
    const auto close = text->rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text->substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.empty() || fields[0] == "Z" || fields.size() < 20) return std::nullopt;
    return fields[19];
}

fs::path default_admission_root() {
    const auto folder = user_runtime_folder();
    if (!folder) throw io::FormatError(std::string(ADMISSION_UNSAFE));
    return *folder / ADMISSION_FOLDER;
}

Admission::Admission(Settings settings) : settings_(std::move(settings)) {
    // Set in the body because root_ is declared before settings_: a member initialiser for it
    // would read settings_ before that is constructed.
    root_ = settings_.root ? *settings_.root : default_admission_root();
    if (!ensure_private_folder(root_)) throw io::FormatError(std::string(ADMISSION_UNSAFE));
}

void Admission::journal(const std::function<void(ordered_json&)>& body) const {
    // The lock has a file of its own because the rename below puts a new file under the journal's
    // name, and a lock on the old one would no longer exclude newcomers. The body must not start
    // another transaction: its flock on a second descriptor would wait for this one forever.
    const Descriptor lock(open_lane_file(root_, JOURNAL_LOCK_FILE));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock journal");
    }
    // The lock goes with the descriptor in every case.
    ordered_json journal;
    {
        const Descriptor state(open_lane_file(root_, JOURNAL_FILE));
        const std::string text = read_bounded(state.get(), MAX_JOURNAL_BYTES);
        if (text.size() > MAX_JOURNAL_BYTES) throw io::FormatError(std::string(ADMISSION_CORRUPT));
        // An empty file is a new journal with no tickets and no holder, not a corrupt one.
        if (text.empty()) {
            journal = ordered_json::object();
            journal["queue"] = ordered_json::array();
            journal["active"] = nullptr;
        } else {
            try {
                journal = ordered_json::parse(text);
            } catch (const std::exception&) {
                throw io::FormatError(std::string(ADMISSION_CORRUPT));
            }
            // A queue exactly at the limit is valid. The limit is this process's own setting, so a
            // queue written under a higher one reads as corrupt here.
            if (!journal.is_object() || !journal.contains("queue") || !journal["queue"].is_array() ||
                static_cast<std::int64_t>(journal["queue"].size()) > settings_.queue_limit) {
                throw io::FormatError(std::string(ADMISSION_CORRUPT));
            }
            if (!journal.contains("active")) journal["active"] = nullptr;
        }
    }
    body(journal);
    // Only these two keys are carried over; anything else in the old file or added by the body is
    // dropped.
    ordered_json written = ordered_json::object();
    written["queue"] = journal["queue"];
    written["active"] = journal["active"];
    const std::string text = write_json(written, JOURNAL_JSON);
    {
        const Descriptor next(open_lane_file(root_, NEXT_JOURNAL_FILE));
        // An attempt that failed before the rename can leave text here, and its tail would
        // otherwise follow a shorter new journal.
        if (::ftruncate(next.get(), 0) != 0) throw std::system_error(errno, std::generic_category(), "truncate");
        write_whole(next.get(), text);
        // Synced before the rename, so that after a crash the journal's name does not lead to
        // contents that never reached the disk.
        if (::fsync(next.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync journal");
    }
    if (::rename((root_ / NEXT_JOURNAL_FILE).c_str(), (root_ / JOURNAL_FILE).c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "rename journal");
    }
}

void Admission::acquire(const std::string& unit, const std::function<void(int)>& body, const StopTest& stop,
                        Evidence* evidence) const {
    if (!owned_unit_name(unit)) throw std::invalid_argument(std::string(OWNED_UNIT_REQUIRED));
    Evidence local;
    Evidence& record = evidence != nullptr ? *evidence : local;
    record["cleaned"] = false;
    const auto start_identity = process_identity(::getpid());
    const std::string id = random_hex32();
    ordered_json ticket = ordered_json::object();
    ticket["id"] = id;
    ticket["pid"] = ::getpid();
    ticket["start"] = start_identity.value_or("");
    ticket["unit"] = unit;

    // Opened once and kept to the end of the call, so the lock taken in admit is still held while
    // the journal is settled, and the next in line cannot enter before that.
    const Descriptor lane(open_lane_file(root_, LANE_LOCK_FILE));
    const auto began = std::chrono::steady_clock::now();
    bool admitted = false;
    // One step of the wait, inside a journal transaction: the head of the
    // queue takes the lane when its lock is free, after retiring the unit of
    // an unconfirmed previous holder.
    auto admit = [&](ordered_json& state) {
        auto& queue = state["queue"];
        if (queue.empty() || !queue[0].is_object() || queue[0].value("id", "") != id) return;
        // This must not block, because the journal lock is held here. The holder needs that lock
        // to settle before it lets go of the lane, so a blocking wait would leave both stuck.
        if (::flock(lane.get(), LOCK_EX | LOCK_NB) != 0) return;
        const ordered_json previous = state["active"];
        // A free lane with an active entry means that the last holder ended without its cleanup
        // being confirmed.
        if (!previous.is_null()) {
            const std::string previous_unit = previous.is_object() && previous.contains("unit") &&
                                                      previous["unit"].is_string()
                                                  ? previous["unit"].get<std::string>()
                                                  : std::string();
            // The name comes from a file, so recover is given it only if it fits the unit pattern.
            // The lane is unlocked by hand before throwing, as its descriptor outlives this step.
            if (!owned_unit_name(previous_unit) || !settings_.recover) {
                ::flock(lane.get(), LOCK_UN);
                throw io::FormatError(std::string(CLEANUP_REQUIRED));
            }
            try {
                settings_.recover(previous_unit);
            } catch (...) {
                ::flock(lane.get(), LOCK_UN);
                throw;
            }
            record["recovered_previous_unit"] = previous_unit;
        }
        queue.erase(queue.begin());
        state["active"] = ticket;
        admitted = true;
    };
    // Arrival. A ticket that arrives at the head of the queue with the lane
    // free is admitted in the same transaction: no other participant can see
    // the journal between the two steps, so writing both at once spares one
    // forced journal write per run and changes nothing anyone can observe.
    // (Should that admission fail, nothing is written, exactly as when a
    // failed wait removes its ticket.)
    journal([&](ordered_json& state) {
        // Dead tickets go before the count, so they take up no place. The depth recorded below
        // includes the new ticket: arriving at an empty queue gives 1.
        drop_dead(state);
        if (static_cast<std::int64_t>(state["queue"].size()) >= settings_.queue_limit) {
            throw io::LimitError(std::string(QUEUE_FULL));
        }
        state["queue"].push_back(ticket);
        record["queue_depth_on_arrival"] = state["queue"].size();
        // With a stop already requested the ticket stays in the queue, and the loop below throws
        // Cancelled and has it removed.
        if (!(stop && stop())) admit(state);
    });

    auto settle = [&] {
        journal([&](ordered_json& state) {
            auto& queue = state["queue"];
            ordered_json kept = ordered_json::array();
            for (const auto& item : queue) {
                if (!(item.is_object() && item.value("id", "") == id)) kept.push_back(item);
            }
            queue = std::move(kept);
            // The active entry is cleared only if the body set cleaned to true and the entry is
            // still this ticket. Otherwise it stays, and the next head of the queue has to recover
            // the unit first.
            if (admitted && record.value("cleaned", false) && state["active"] == ticket) state["active"] = nullptr;
        });
    };
    try {
        while (!admitted) {
            if (stop && stop()) throw io::Cancelled();
            // Tested before each further attempt but not before the one on arrival, so a queue
            // time of 0 still lets a run in when the lane is free at once.
            if (seconds_since(began) >= settings_.queue_seconds) throw io::LimitError(std::string(QUEUE_TIMEOUT));
            journal([&](ordered_json& state) {
                drop_dead(state);
                admit(state);
            });
            if (!admitted) std::this_thread::sleep_for(std::chrono::duration<double>(ADMISSION_POLL_SECONDS));
        }
        record["queue_wait_seconds"] = seconds_since(began);
        record["admission_profile"] = std::string(SERVER_SMALL);
        body(lane.get());
    } catch (...) {
        // A failure to settle is swallowed here so that the caller gets the original error. After
        // a successful body, the settle at the end does let its errors out.
        try {
            settle();
        } catch (...) {
        }
        throw;
    }
    settle();
}

}  // namespace zav_worker::native
