#pragma once
// Helpers shared by the parts of the desktop's local file store
// (local_acoustic_files.h and the local_acoustic_*.cpp files beside it): the
// typed reads of the state file's records, the comparison and copy of
// states, and the file steps every part takes (status, digest, reads at an
// offset). Nothing outside the local file store includes this.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/local_acoustic_files.h"

namespace zav_worker::local_files {

[[noreturn]] void refuse(std::string code, int status);

// ---- Records

// The record's text field, empty when absent or not text.
std::string text_of(const Json& record, const char* key);
// A whole number of the record, 0 when absent or not a whole number; a value
// past the signed 64-bit range counts as its largest value.
std::int64_t count_of(const Json& record, const char* key);
// Sums and differences of byte counts that come from the state file: they
// stop at the ends of the 64-bit range instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
bool has_job(const Json& record);
bool sealed(const Json& record);
// A new "uploading" record without a job.
Json new_record(const std::string& id, const std::string& name, const Json& role, std::string_view kind,
                const Json& sha256, std::int64_t expected);

// Whether two values have the same canonical text and read back the same:
// the same types (an integer 1 is not the float 1.0, nor signed 5 unsigned
// 5), floats bit for bit (0.0 is not -0.0), members in the same order.
bool identical(const Json& a, const Json& b);
// Makes `target` identical to `source`, copying only the parts that differ.
void assign_changed(Json& target, const Json& source);
// assign_changed for the members of two objects from `ti` and `si` on (the
// members before them already agree).
void assign_members(Json::object_t& t, Json::object_t::iterator ti, const Json::object_t& s,
                    Json::object_t::const_iterator si);

// ---- Files

// A descriptor of `path` (never through a link at its last component).
int open_file(const std::filesystem::path& path, int flags);
// The status of the path itself (a link is not followed); nothing when absent.
std::optional<struct stat> lstat_of(const std::filesystem::path& path);
// The SHA-256 of a file, read in blocks of `block` bytes.
std::string file_sha256(const std::filesystem::path& path, std::size_t block);
// Up to `size` bytes of the file from `offset`.
std::vector<std::uint8_t> read_at(const std::filesystem::path& path, std::int64_t offset, std::int64_t size);

// What identifies one version of a file: inode, size, modification and
// status-change times. Rewriting the bytes changes the modification time;
// setting that back changes the status-change time, which no unprivileged
// writer can set.
struct FileIdentity {
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

    Json to_json() const {
        return Json{{"inode", inode}, {"size", size}, {"mtime_ns", mtime_ns}, {"ctime_ns", ctime_ns}};
    }
    // The identity a record stored, or nothing when it has none (or a
    // malformed one).
    static std::optional<FileIdentity> of_record(const Json& record) {
        const auto it = record.find(CONTENT_IDENTITY);
        if (it == record.end() || !it->is_object()) return std::nullopt;
        FileIdentity out;
        for (const auto& [key, field] : {std::pair{"inode", &out.inode}, std::pair{"size", &out.size},
                                         std::pair{"mtime_ns", &out.mtime_ns}, std::pair{"ctime_ns", &out.ctime_ns}}) {
            const auto value = it->find(key);
            if (value == it->end() || !value->is_number_integer()) return std::nullopt;
            *field = count_of(*it, key);
        }
        return out;
    }
};

FileIdentity identity_of(const struct stat& st);
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

}  // namespace zav_worker::local_files
