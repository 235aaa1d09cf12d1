// Helpers shared by the parts of the desktop's local file store
// (local_acoustic_support.h).
#include "zav_worker/local_acoustic_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "phonetic_core/models/audio_bounds.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/wav_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::local_files {

namespace {

namespace fs = std::filesystem;

using io::FileDescriptor;

}  // namespace

[[noreturn]] void refuse(std::string code, int status) { throw JobError(std::move(code), status); }

std::string text_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number of the record, 0 when absent or not a whole number; a value
// past the signed 64-bit range counts as its largest value.
std::int64_t count_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return 0;
    if (it->is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    }
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Sums and differences of byte counts that come from the state file: they
// stop at the ends of the 64-bit range instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

bool has_job(const Json& record) { return record.contains("job_id") && record["job_id"].is_string(); }

bool sealed(const Json& record) { return record.contains("sha256") && record["sha256"].is_string(); }

Json new_record(const std::string& id, const std::string& name, const Json& role, std::string_view kind,
                const Json& sha256, std::int64_t expected) {
    Json record = Json::object();
    record["id"] = id;
    record["name"] = name;
    record["role"] = role;
    record["kind"] = kind;
    record["state"] = ASSET_UPLOADING;
    record["sha256"] = sha256;
    record["size_bytes"] = 0;
    record["expected_bytes"] = expected;
    record["reserved_bytes"] = expected;
    record["job_id"] = nullptr;
    record["generation"] = 0;
    return record;
}

bool identical(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& m, const auto& n) {
                       return m.first == n.first && identical(m.second, n.second);
                   });
        }
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), identical);
        }
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case Json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case Json::value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        case Json::value_t::null: return true;
        default: return a == b;
    }
}

// Makes `target` identical to `source`, copying only the parts that differ:
// members under the same keys are matched and compared in place, so a state
// that changed in one record costs a comparison of the others, not a copy.
void assign_changed(Json& target, const Json& source);

// assign_changed for the members of two objects from `ti` and `si` on (the
// members before them already agree).
void assign_members(Json::object_t& t, Json::object_t::iterator ti, const Json::object_t& s,
                    Json::object_t::const_iterator si) {
    for (; ti != t.end() && si != s.end() && ti->first == si->first; ++ti, ++si) assign_changed(ti->second, si->second);
    if (si == s.end() && ti == t.end()) return;
    using Members = Json::object_t::Container;
    if (ti == t.end()) {
        // Members added at the end (a new record).
        for (; si != s.end(); ++si) t.Members::emplace_back(si->first, si->second);
        return;
    }
    // From the first difference on, the members are rebuilt in the
    // source's order, each keeping its old value where its key was there.
    const auto kept = static_cast<std::size_t>(ti - t.begin());
    std::unordered_map<std::string_view, Json*> old_values;
    old_values.reserve(t.size() - kept);
    for (auto it = ti; it != t.end(); ++it) old_values.emplace(it->first, &it->second);
    std::vector<std::pair<std::string, Json>> rest;
    rest.reserve(static_cast<std::size_t>(s.end() - si));
    for (; si != s.end(); ++si) {
        const auto old = old_values.find(si->first);
        if (old == old_values.end()) {
            rest.emplace_back(si->first, si->second);
        } else {
            rest.emplace_back(si->first, std::move(*old->second));
            assign_changed(rest.back().second, si->second);
        }
    }
    old_values.clear();
    while (t.size() > kept) t.Members::pop_back();
    for (auto& [key, value] : rest) t.Members::emplace_back(std::move(key), std::move(value));
}

void assign_changed(Json& target, const Json& source) {
    if (target.type() != source.type()) {
        target = source;
        return;
    }
    if (source.is_object()) {
        auto& t = target.get_ref<Json::object_t&>();
        const auto& s = source.get_ref<const Json::object_t&>();
        assign_members(t, t.begin(), s, s.begin());
        return;
    }
    if (source.is_array()) {
        auto& t = target.get_ref<Json::array_t&>();
        const auto& s = source.get_ref<const Json::array_t&>();
        if (t.size() == s.size()) {
            for (std::size_t i = 0; i < s.size(); ++i) assign_changed(t[i], s[i]);
            return;
        }
        target = source;
        return;
    }
    if (!identical(target, source)) target = source;
}

// A descriptor of `path` (never through a link at its last component).
int open_file(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) io::raise_os_error("file open", path, errno);
    return fd;
}

std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        io::raise_os_error("file status", path, errno);
    }
    return st;
}

// The SHA-256 of a file, read in blocks of `block` bytes.
std::string file_sha256(const fs::path& path, std::size_t block) {
    const FileDescriptor fd(open_file(path, O_RDONLY));
    std::vector<std::uint8_t> buffer(block);
    Sha256 sha;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) io::raise_os_error("file read", path, errno);
        if (n == 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return sha.hex();
}

std::vector<std::uint8_t> read_at(const fs::path& path, std::int64_t offset, std::int64_t size) {
    const FileDescriptor fd(open_file(path, O_RDONLY));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) io::raise_os_error("file read", path, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

std::int64_t nanoseconds(const struct timespec& t) {
    return saturating_add(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000, t.tv_nsec);
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                        nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
    const auto st = lstat_of(path);
    if (!st) return std::nullopt;
    return identity_of(*st);
}

}  // namespace zav_worker::local_files
