/*
 * Answers JSON requests, picked by their "op" field, for lip analysis of videos. It moves media in
 * blocks between granted files, the local service and a user's output folder, and runs the media
 * and capture work in child processes. Longer work is split into a begin call, block calls and a
 * finish or abort call, tied together by an id whose session is kept in the bridge. Uploads,
 * exports, captures and the manifest cache are shared under mutex_, which is let go during service
 * requests. Data is checked by size and SHA-256 on the way, and refusals leave as exceptions.
 */
#include "zav_desktop/m05_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <openssl/rand.h>

#include "zav_desktop/file_access.h"
#include "zav_desktop/loopback_http.h"
#include "zav_desktop/m05_capture.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/m05_media_child.h"
#include "zav_worker/m05_media_export.h"
#include "zav_worker/m05_video.h"

namespace zav_desktop {

namespace {

using Json = nlohmann::json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

namespace fs = std::filesystem;

// Turns 16 random bytes into 32 lowercase hex characters, high half first, so the byte 0x3f is
// written as "3f". The result names sessions, playbacks and captures, and a failing generator
// throws instead of giving a token that could repeat.
std::string random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Random generator failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

// A new private folder in the system's temporary folder.
fs::path scratch_directory(std::string_view prefix) {
    // canonical resolves links in the temporary folder's path and throws if the folder does not
    // exist.
    const fs::path base = fs::canonical(fs::temp_directory_path());
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters inside the string itself, so pattern holds the real
    // path afterwards. The folder is open to the current user only, and the caller must remove it.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

std::int64_t free_bytes(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
    // f_bavail counts the blocks that an ordinary process may still use, in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4,096,000. Both are widened first so that the product is
    // formed in 64 bits.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// A whole number (never a truth value) in [0, size), else the refusal `key`.
std::int64_t checked_offset_in(const Json& envelope, std::int64_t size, std::string_view key) {
    const auto found = envelope.find("offset");
    if (found == envelope.end() || !found->is_number_integer()) refuse(key);
    const auto offset = found->get<std::int64_t>();
    // With a size of 10, offsets 0 to 9 pass and 10 is refused, so a caller has at least one byte
    // to read. A size of 0 refuses every offset.
    if (offset < 0 || offset >= size) refuse(key);
    return offset;
}

// The record of a stored file: a whole positive size within `limit`.
std::int64_t record_size(const Json& record, std::int64_t limit, std::string_view key) {
    const auto size = record.find("size_bytes");
    if (size == record.end() || !size->is_number_integer()) refuse(key);
    const auto value = size->get<std::int64_t>();
    // Zero is refused along with negative sizes, so the loops that fetch a stored file have a
    // fixed end and at least one byte to get.
    if (value <= 0 || value > limit) refuse(key);
    return value;
}

// One line (without its end) from `fd`, read a byte at a time so that what
// follows stays in the pipe; what came before the end of the stream or
// `wait` running out.
std::string read_line(int fd, std::chrono::milliseconds wait) {
    constexpr std::size_t LINE_MAX_BYTES = 1 << 16;
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string line;
    while (line.size() < LINE_MAX_BYTES) {
        // The end time is fixed once and each poll gets only what is left of it, so a child that
        // sends one character now and then cannot stretch the wait. After 2 of 5 seconds the next
        // poll may take 3.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // End of stream, an error, a newline and the time running out all end the loop alike. The
        // caller cannot tell them apart and has to judge the text, as native_capture_start does by
        // parsing it.
        if (got <= 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

// The catalogue key of a native capture's refusal `code`, if it has one.
std::optional<std::string_view> capture_key(std::string_view code) {
    for (const auto& [known, key] : NATIVE_CAPTURE_TEXTS) {
        if (known == code) return key;
    }
    return std::nullopt;
}

// The catalogue's text for a native capture's refusal `code`.
[[noreturn]] void refuse_capture(std::string_view code) {
    // A code that the table does not list gets the general failure text instead of being shown
    // raw.
    refuse(capture_key(code).value_or(NATIVE_CAPTURE_FAILED));
}

// Lets refuse throw, adds the display key to that same exception and passes it on with a bare
// throw, which keeps its type. A key "x" is displayed under "native.x" with no values to fill in.
[[noreturn]] void refuse_with_key(std::string_view key) {
    try {
        refuse(key);
    } catch (NativeError& e) {
        e.set_display(Json{{"key", "native." + std::string(key)}, {"values", Json::object()}});
        throw;
    }
}

// Creates `path` new (no link followed, never replacing) for writing.
int create_new(const fs::path& path, mode_t mode) {
    // With O_EXCL an existing entry of any kind, even a link that leads nowhere, makes this fail.
    // The process umask may take away bits of the mode, and the caller owns the descriptor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.string());
    return fd;
}

void write_whole(int fd, std::string_view bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than offered, so the loop goes on from done. A result of 0
        // counts as a failure, because trying again might never move forward.
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "short write " + path.string());
        done += static_cast<std::size_t>(n);
    }
}

// SHA-256 of a regular file's bytes (a link is not followed).
std::string file_hash(const fs::path& path) {
    const zav_worker::io::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    zav_worker::Sha256 digest;
    // Reading in blocks of a fixed size keeps memory use the same for a short manifest and a long
    // video.
    std::string buffer(M05_BLOCK_BYTES, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return digest.hex();
}

// Walks arrays and objects down to their numbers. The JSON library writes NaN and infinity as
// null, so without this check such a value would vanish from the saved file unnoticed. Integers,
// strings, booleans and null pass.
bool finite_everywhere(const nlohmann::ordered_json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!finite_everywhere(item)) return false;
        }
    }
    return true;
}

// A bare file name: no separator, drive mark or NUL, and its own last component.
bool bare_name(const std::string& name) {
    // The length 4 is given because the set ends in a NUL, at which a plain literal would stop.
    // "clip.mp4" passes, while "../clip.mp4", "C:clip.mp4" and ".." do not, so a name that passes
    // stays inside the folder it is joined to.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos &&
           fs::path(name).filename().string() == name;
}

// A file of our own scratch or result folder, whole (a link is not followed).
std::string read_text(const fs::path& path) {
    const zav_worker::io::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::string text;
    char buffer[65'536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The limit is tested after each append, so the text can pass it by at most one buffer
        // before the throw. A file of exactly the limit is accepted.
        if (text.size() > static_cast<std::size_t>(M05_METADATA_MAX_BYTES)) throw std::length_error("file too large");
    }
    return text;
}

// Eight hex digits keep apart the names of several saves of one job. Should two still be equal,
// creating the file or folder fails instead of replacing the older one.
std::string random_hex8() { return random_token().substr(0, 8); }

// A lip-to-audio offset in seconds: a finite number (never a truth value)
// within -2..2.
double checked_offset(const Json& envelope) {
    const auto found = envelope.find("offset");
    if (found == envelope.end() || !found->is_number()) refuse(M05_OFFSET_INVALID);
    const double offset = found->get<double>();
    // Both ends are allowed: -2.0 and 2.0 pass, 2.01 does not. A JSON true or false has already
    // been refused, since it is not a number.
    if (!std::isfinite(offset) || offset < -2.0 || offset > 2.0) refuse(M05_OFFSET_INVALID);
    return offset;
}

// The record of the result file `name` of a job view, or nullptr.
const Json* result_file(const Json& view, std::string_view name) {
    // Each level is tested before it is indexed, because operator[] with a missing key on a const
    // value is undefined. The returned pointer leads into view, so view must outlive it.
    if (!view.is_object() || !view.contains("result_manifest")) return nullptr;
    const Json& manifest = view["result_manifest"];
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) return nullptr;
    for (const Json& file : manifest["files"]) {
        // The names are compared as JSON values, so an entry whose name is a number or is missing
        // simply does not match, where reading it as a string would throw.
        if (file.is_object() && file.value("name", Json()) == Json(std::string(name))) return &file;
    }
    return nullptr;
}

// A succeeded lip job's view fetched by its canonical id, else `refusal`.
bool succeeded_lip(const Json& view) {
    return view.value("operation", std::string()) == M05_OPERATION && view.value("state", std::string()) == "succeeded";
}

bool video_name(const std::string& name) {
    // Folding the name gives CLIP.MOV and clip.mov the same answer. Only the ending is judged
    // here, not what the file contains.
    const std::string folded = lower(name);
    return std::any_of(std::begin(M05_VIDEO_SUFFIXES), std::end(M05_VIDEO_SUFFIXES),
                       [&](std::string_view suffix) { return folded.ends_with(suffix); });
}

}  // namespace

// Files and folders an action created, removed again when it fails, each
// only while it is still the entry that was created (same device and inode).
struct M05Bridge::Created {
    struct Entry {
        fs::path path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool folder = false;
    };
    std::vector<Entry> entries;
    // Stays false until the action has succeeded. An exception before that runs the destructor,
    // which removes what was listed.
    bool kept = false;

    void add(const fs::path& path, bool folder = false) {
        // lstat records the entry itself, not what a link leads to. Call this right after creating
        // the entry: what was made but not added is unknown to undo and stays behind.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "lstat");
        entries.push_back({path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), folder});
    }
    void undo() {
        // Goes backwards so that a folder, added before its files, comes last: after adding
        // folder, a and b, the order is b, a, folder. rmdir would fail while files remain. Errors
        // are passed over, since this also runs from the destructor.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            struct stat st {};
            if (::lstat(it->path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != it->device ||
                static_cast<std::uint64_t>(st.st_ino) != it->inode) {
                continue;
            }
            if (it->folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) {
                if (it->folder) ::rmdir(it->path.c_str());  // only when emptied
                else ::unlink(it->path.c_str());
            }
        }
        entries.clear();
    }
    ~Created() {
        if (!kept) undo();
    }
};

namespace {

// Writes `value` as UTF-8 JSON to a new file and syncs it (non-finite
// numbers refused).
void write_json(const fs::path& path, const nlohmann::ordered_json& value, mode_t mode = 0600) {
    // The check and the conversion to text both come before the file is made, so a value that
    // cannot be written leaves no empty file behind.
    if (!finite_everywhere(value)) throw std::domain_error("non-finite value in " + path.string());
    const std::string text = value.dump(2) + "\n";
    const zav_worker::io::FileDescriptor out(create_new(path, mode));
    write_whole(out.get(), text, path);
    if (::fsync(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
}

// Copies a staged file into a user's folder: created new, synced, and read
// back against the staged copy's digest.
void publish_copy(const fs::path& staged, const fs::path& target, const std::string& sha256,
                  M05Bridge::Created& created);

}  // namespace

M05Bridge::M05Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service)
    : tasks_(tasks), provider_(provider), service_(service) {}

M05Bridge::~M05Bridge() {
    // SIGINT asks the capture child to stop, closing the read end drops the pipe, and waitpid
    // collects the child so that it does not linger as a zombie. Destruction blocks here until the
    // child has ended.
    for (const auto& [id, capture] : captures_) {
        ::kill(capture.pid, SIGINT);
        ::close(capture.out);
        int status = 0;
        ::waitpid(capture.pid, &status, 0);
    }
    // The error_code form keeps remove_all from throwing, which a destructor must not let happen.
    // Sessions without a scratch folder have an empty path and are skipped.
    std::error_code ignored;
    for (const auto& [token, playback] : playbacks_) fs::remove_all(playback.scratch, ignored);
    for (const auto& [id, session] : writes_) {
        if (!session->scratch.empty()) fs::remove_all(session->scratch, ignored);
    }
}

Json M05Bridge::invoke(const Json& envelope) {
    // A missing "op" becomes an empty name, which matches no branch and ends in the refusal at the
    // bottom. Names are compared whole, so the order of the branches has no effect, and a new
    // operation must be added here to be reachable.
    const std::string op = envelope.value("op", std::string());
    if (op == "m05_catalog") return catalog();
    if (op == "m05_upload_begin") return upload_begin(envelope);
    if (op == "m05_upload_block") return upload_block(envelope);
    if (op == "m05_upload_finish") return upload_finish(envelope);
    if (op == "m05_upload_abort") return upload_abort(envelope);
    if (op == "m05_create") return create(envelope);
    if (op == "m05_history") return history();
    if (op == "m05_events") return events(envelope);
    if (op == "m05_source_info") return source_info(envelope);
    if (op == "m05_source_block") return source_block(envelope);
    if (op == "m05_playback_info") return playback_info(envelope);
    if (op == "m05_playback_block") return playback_block(envelope);
    if (op == "m05_playback_release") return playback_release(envelope);
    if (op == "m05_repeat") return repeat(envelope);
    if (op == "m05_replay") return replay(envelope);
    if (op == "m05_audio_preview") return audio_preview(envelope);
    if (op == "m05_inspect_begin") return inspect_begin(envelope);
    if (op == "m05_save_begin") return save_begin(envelope);
    if (op == "m05_save_block") return save_block(envelope);
    if (op == "m05_save_finish") return save_finish(envelope);
    if (op == "m05_save_abort") return save_abort(envelope);
    if (op == "m05_recording_input") return recording_input(envelope);
    if (op == "m05_save") return save_result(envelope);
    if (op == "m05_export_animation") return export_animation(envelope);
    if (op == "m05_cancel_export") return cancel_export(envelope);
    if (op == "m05_native_capture_start") return native_capture_start(envelope);
    if (op == "m05_native_capture_stop") return native_capture_stop(envelope);
    refuse(M05_UNSUPPORTED);
}

Json M05Bridge::catalog() { return service_.get("/api/v1/jobs/m05/catalog"); }

Json M05Bridge::upload_begin(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    // The size to announce comes from the fingerprint, so an entry without one is treated like a
    // grant that has run out.
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) tasks::file_grant_expired();
    if (!video_name(entry->name)) refuse(M05_VIDEO_TYPE);
    const std::uint64_t size = entry->fingerprint->size;
    if (size == 0 || size > M05_MAX_VIDEO_BYTES) refuse(M05_VIDEO_SIZE);
    {
        // The lock covers only the count. Holding it over the catalogue request below would make
        // the other methods that need mutex_ wait for the service.
        std::lock_guard lock(mutex_);
        if (uploads_.size() >= M05_MAX_OPEN_UPLOADS) refuse(M05_UPLOAD_EXPIRED);
    }
    // A catalogue reply without the field counts as not available.
    if (catalog().value("available", false) != true) refuse(M05_UNAVAILABLE);
    // The file as granted, checked once before the service reserves room.
    provider_.read_range(file_id, 0, 0);
    const Json begun =
        service_.request("/api/v1/jobs/m05/uploads", "POST", Json{{"name", entry->name}, {"size", size}});
    // The service chooses the id. It passes through lower_uuid here and again in each later upload
    // call, so that the map is asked with the same spelling it was filled with.
    const std::string upload = lower_uuid(begun.at("id").get<std::string>());
    std::lock_guard lock(mutex_);
    Upload& open = uploads_[upload];
    open.file_id = file_id;
    open.name = entry->name;
    open.size = size;
    // The digest starts empty and is fed block by block in upload_block, so upload_finish can
    // compare without reading the file again.
    open.digest = std::make_unique<zav_worker::Sha256>();
    return Json{{"upload", upload}, {"name", entry->name}, {"size", size}, {"sent", 0}};
}

Json M05Bridge::upload_block(const Json& envelope) {
    const std::string upload = lower_uuid(text_field(envelope, "upload"));
    std::string file_id;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = uploads_.find(upload);
        if (found == uploads_.end() || found->second.busy) refuse(M05_UPLOAD_EXPIRED);
        // busy admits one block at a time for each upload. The lock is dropped while the file is
        // read and the block is sent, and meanwhile a second block or a finish for the same upload
        // is refused, which keeps the digest in file order.
        found->second.busy = true;
        file_id = found->second.file_id;
        offset = found->second.sent;
        size = found->second.size;
    }
    // Clears busy on each way out, exceptions included, so a failed block can be tried again. It
    // looks the upload up anew because an abort may have removed the entry in the meantime.
    struct Release {
        M05Bridge& self;
        const std::string& upload;
        ~Release() {
            std::lock_guard lock(self.mutex_);
            if (const auto found = self.uploads_.find(upload); found != self.uploads_.end()) found->second.busy = false;
        }
    } release{*this, upload};
    // An upload that is already complete answers with its counts and sends nothing, so an extra
    // call does no harm.
    if (offset >= size) return Json{{"sent", offset}, {"size", size}};
    // The last block is cut to what is left: were a block 4 bytes, a file of 10 would go out as 4,
    // 4 and 2.
    const std::string bytes = provider_.read_range(file_id, offset, std::min(M05_BLOCK_BYTES, size - offset));
    if (bytes.empty()) refuse(M05_VIDEO_CHANGED);
    const Json written = service_.request("/api/v1/jobs/m05/uploads/" + upload, "PUT",
                                          Json{{"offset", offset}, {"base64", base64_standard(bytes)}});
    const std::uint64_t sent = written.at("size").get<std::uint64_t>();
    // The service must confirm the exact end of this block. The digest and sent change only
    // afterwards, so after a failed request the next call starts from the same offset with the
    // digest still matching.
    if (sent != offset + bytes.size()) refuse(M05_VIDEO_CHANGED);
    // This lock is declared after release and so is destroyed first. The other way round, the
    // destructor of release would lock a mutex that its own thread still holds.
    std::lock_guard lock(mutex_);
    // at throws if the upload was aborted while the block was on its way, instead of creating an
    // empty entry as operator[] would.
    Upload& open = uploads_.at(upload);
    open.digest->update(bytes);
    open.sent = sent;
    return Json{{"sent", sent}, {"size", size}};
}

Json M05Bridge::upload_finish(const Json& envelope) {
    const std::string upload = lower_uuid(text_field(envelope, "upload"));
    std::string expected;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        const auto found = uploads_.find(upload);
        if (found == uploads_.end() || found->second.busy) refuse(M05_UPLOAD_EXPIRED);
        if (found->second.sent != found->second.size) refuse(M05_VIDEO_CHANGED);
        // The digest belongs to the entry, so its text is taken before the erase. With the entry
        // gone before the service is asked, a second finish for the same upload is refused.
        expected = found->second.digest->hex();
        name = found->second.name;
        uploads_.erase(found);
    }
    const Json done = service_.request("/api/v1/jobs/m05/uploads/" + upload + "/finalize", "POST");
    // The stored bytes must be the ones read from the granted file.
    if (done.value("sha256", std::string()) != expected) refuse(M05_VIDEO_CHANGED);
    return Json{{"asset_id", done.at("asset_id")}, {"sha256", done.at("sha256")}, {"name", name}};
}

Json M05Bridge::upload_abort(const Json& envelope) {
    const std::string upload = lower_uuid(text_field(envelope, "upload"));
    {
        std::lock_guard lock(mutex_);
        // Erasing an id that is not in the map does nothing. The service is asked either way, so
        // an upload that only the service still knows can be given up too.
        uploads_.erase(upload);
    }
    return service_.request("/api/v1/jobs/m05/uploads/" + upload + "/abort", "POST");
}

Json M05Bridge::create(const Json& envelope) {
    const auto body = envelope.find("body");
    if (body == envelope.end() || !body->is_object()) throw std::invalid_argument("A lip analysis request is required");
    // Compared as a JSON value, so a missing project id or one of another type counts as a
    // mismatch and does not raise a type error.
    if (body->value("project_id", Json()) != Json(std::string(PROJECT))) refuse(M05_PROJECT_MISMATCH);
    return service_.request("/api/v1/jobs/m05/create", "POST", *body);
}

Json M05Bridge::checked_job(const std::string& job_id) {
    const Json view = service_.get("/api/v1/jobs/" + lower_uuid(job_id));
    if (view.value("operation", std::string()) != M05_OPERATION || view.value("state", std::string()) != "succeeded") {
        refuse(M05_RESULT_UNAVAILABLE);
    }
    return view;
}

// Finds the record of manifest.json in the job's view, answers from the cache if it can, and
// otherwise fetches the file in blocks, checks it against the record and parses it. Methods that
// need the source video's record go through here.
Json M05Bridge::result_metadata(const Json& view) {
    const Json* record = nullptr;
    // value gives back a copy, and binding it to a const reference keeps that copy alive to the
    // end of the method. record points into it.
    const Json& manifest = view.value("result_manifest", Json());
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& file : manifest["files"]) {
            if (file.is_object() && file.value("name", std::string()) == "manifest.json") record = &file;
        }
    }
    if (record == nullptr || !record->value("sha256", Json()).is_string() || !record->value("id", Json()).is_string()) {
        refuse(M05_METADATA_INCOMPLETE);
    }
    const std::int64_t size = record_size(*record, M05_METADATA_MAX_BYTES, M05_METADATA_INCOMPLETE);
    const std::string sha = (*record)["sha256"].get<std::string>();
    // The key holds the digest as well as the job id, so a manifest with other contents is fetched
    // anew and never answered from an older entry.
    const std::string key = view.at("id").get<std::string>() + "|" + sha;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [cached, value] : metadata_) {
            if (cached == key) return value;
        }
    }
    const std::string asset = lower_uuid((*record)["id"].get<std::string>());
    std::string bytes;
    zav_worker::Sha256 digest;
    while (static_cast<std::int64_t>(bytes.size()) < size) {
        const std::string piece = service_.binary("/api/v1/jobs/local-results/" + asset + "?offset=" +
                                                  std::to_string(bytes.size()) + "&size=" +
                                                  std::to_string(M05_BLOCK_BYTES));
        // Each request asks for a full block, even near the end. An empty piece ends the loop
        // early, and the size test below then refuses a result that is too short or too long.
        if (piece.empty()) break;
        bytes += piece;
        digest.update(piece);
    }
    // Parsing comes only after size and digest agree, so damaged bytes are refused as a mismatch
    // and neither parsed nor cached.
    if (static_cast<std::int64_t>(bytes.size()) != size || digest.hex() != sha) refuse(M05_METADATA_MISMATCH);
    Json parsed = Json::parse(bytes);
    std::lock_guard lock(mutex_);
    // At its limit the cache drops the entry that was added first, whether or not it was used
    // lately.
    if (metadata_.size() >= M05_METADATA_CACHE) metadata_.pop_front();
    metadata_.emplace_back(key, parsed);
    return parsed;
}

Json M05Bridge::history() {
    const Json reply = service_.get("/api/v1/jobs?" + form_encode({{"project_id", std::string(PROJECT)}}));
    Json listed = Json::array();
    for (const Json& job : reply.value("jobs", Json::array())) {
        // The limit counts the jobs that were listed. Jobs passed over, for their operation, their
        // state or an unreadable manifest, use up none of it.
        if (listed.size() >= M05_HISTORY_MAX) break;
        if (!job.is_object() || job.value("operation", std::string()) != M05_OPERATION ||
            job.value("state", std::string()) != "succeeded" || !job.value("id", Json()).is_string()) {
            continue;
        }
        const std::string id = job["id"].get<std::string>();
        std::string name;
        try {
            const Json metadata = result_metadata(job);
            const Json input = metadata.value("input_name", Json());
            if (input.is_string()) name = input.get<std::string>();
        } catch (const FileAccessError&) {
            continue;  // a result whose manifest cannot be trusted is left out
        } catch (const ServiceHttpError&) {
            continue;
        }
        // Without a usable input name the first eight characters of the id stand in: an id that
        // begins with 1b2c3d4e is listed as "视频 1b2c3d4e".
        if (name.empty()) name = "视频 " + id.substr(0, 8);
        listed.push_back(Json{{"id", id}, {"name", name}});
    }
    return listed;
}

Json M05Bridge::source_asset(const Json& envelope) {
    // Three steps in one: the job must be a succeeded one of this kind, its manifest must pass its
    // checks, and the manifest must name the input asset. The id is known to be a string from here
    // on, which source_block relies on.
    const Json metadata = result_metadata(checked_job(text_field(envelope, "job")));
    const Json asset = metadata.value("input_asset", Json());
    if (!asset.is_object() || !asset.value("id", Json()).is_string()) refuse(M05_SOURCE_MISSING);
    return asset;
}

Json M05Bridge::source_info(const Json& envelope) { return source_asset(envelope); }

Json M05Bridge::source_block(const Json& envelope) {
    const Json asset = source_asset(envelope);
    const std::int64_t size = record_size(asset, M05_MEDIA_READ_MAX_BYTES, M05_SOURCE_RANGE);
    const std::int64_t offset = checked_offset_in(envelope, size, M05_SOURCE_RANGE);
    // Cuts the last block to what remains. The caller walks through the file by raising the
    // offset, and each call asks for the job again while the manifest usually comes from the
    // cache.
    const std::int64_t want = std::min<std::int64_t>(M05_BLOCK_BYTES, size - offset);
    const std::string bytes = service_.binary("/api/v1/jobs/local-results/" + lower_uuid(asset["id"].get<std::string>()) +
                                              "?offset=" + std::to_string(offset) + "&size=" + std::to_string(want));
    return Json{{"base64", base64_standard(bytes)}};
}

// Fetches one stored file into a new file at target. With created the target lies in a user's
// folder, so it gets the wider mode and is listed for removal on failure. Without it the file is
// private and goes away with the caller's scratch folder.
void M05Bridge::download_file(const Json& record, const fs::path& target, Created* created) {
    const std::int64_t size = record_size(record, M05_MEDIA_READ_MAX_BYTES, M05_MEDIA_BUDGET);
    const auto sha = record.find("sha256");
    const auto id = record.find("id");
    if (sha == record.end() || !sha->is_string() || id == record.end() || !id->is_string()) refuse(M05_MEDIA_MISMATCH);
    const std::string asset = lower_uuid(id->get<std::string>());
    checked_path(target.parent_path());
    const zav_worker::io::FileDescriptor out(create_new(target, created ? 0644 : 0600));
    // Listed before the first byte arrives, so a download that breaks off leaves no partial file
    // in the user's folder.
    if (created) created->add(target);
    zav_worker::Sha256 digest;
    std::int64_t done = 0;
    while (done < size) {
        const std::string piece = service_.binary("/api/v1/jobs/local-results/" + asset + "?offset=" +
                                                  std::to_string(done) + "&size=" + std::to_string(M05_BLOCK_BYTES));
        // A piece that would run past the recorded size is not written. The loop stops instead,
        // and the missing bytes lead to the refusal at the end, as they do after an empty piece.
        if (piece.empty() || done + static_cast<std::int64_t>(piece.size()) > size) break;
        std::size_t written = 0;
        while (written < piece.size()) {
            const ssize_t n = ::write(out.get(), piece.data() + written, piece.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(errno, std::generic_category(), "short write " + target.string());
            written += static_cast<std::size_t>(n);
        }
        digest.update(piece);
        done += static_cast<std::int64_t>(piece.size());
    }
    if (::fsync(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    // The digest was built from the bytes as they arrived. Since the file exists before this test,
    // a mismatch must leave by exception so that the caller's cleanup removes it.
    if (done != size || digest.hex() != sha->get<std::string>()) refuse(M05_MEDIA_MISMATCH);
}

Json M05Bridge::playback_info(const Json& envelope) {
    const Json asset = source_asset(envelope);
    if (playbacks_.size() >= M05_MAX_PLAYBACKS) refuse(M05_PLAYBACK_BUSY);
    // The downloaded source and the playable file made from it both lie in the temporary folder,
    // so its room is checked before anything is fetched.
    if (free_bytes(fs::canonical(fs::temp_directory_path())) < M05_PLAYBACK_RESERVE_BYTES) refuse(M05_PLAYBACK_DISK);
    const fs::path scratch = scratch_directory("zav-m05-playback-");
    try {
        const fs::path source = scratch / "source.media";
        download_file(asset, source);
        const Json info = export_recording(source, "playback", std::nullopt, nullptr, Json::object());
        const std::string name = info.at("name").get<std::string>();
        // The name comes from the child's answer and is joined to the scratch path, so one with
        // folders in it is refused. playback_block opens the joined path later without looking at
        // the name again.
        if (name.empty() || fs::path(name).filename() != name) refuse_with_key(M05_PLAYBACK_INCOMPLETE);
        const std::string token = random_token();
        // From here the playback entry owns the scratch folder, which stays until playback_release
        // or the bridge's destructor removes it.
        playbacks_[token] = Playback{scratch, scratch / name, info};
        Json reply{{"token", token}};
        reply.update(info);
        return reply;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        throw;
    }
}

Json M05Bridge::playback_block(const Json& envelope) {
    const auto found = playbacks_.find(text_field(envelope, "token"));
    if (found == playbacks_.end()) refuse(M05_PLAYBACK_RANGE);
    // A missing size counts as 0, for which the offset check refuses every offset.
    const std::int64_t size = found->second.info.value("size_bytes", std::int64_t{0});
    const std::int64_t offset = checked_offset_in(envelope, size, M05_PLAYBACK_RANGE);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(M05_BLOCK_BYTES, size - offset));
    // The file is opened for each block, so no descriptor stays open between calls.
    const zav_worker::io::FileDescriptor in(::open(found->second.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "open playback");
    std::string bytes(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        // pread takes its position from the arguments and may return less than asked, so the loop
        // adds up pieces until the block is full. A file that ends before its recorded size throws
        // instead of giving zero bytes as media.
        const ssize_t n = ::pread(in.get(), bytes.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("The playback file ended early");
        got += static_cast<std::size_t>(n);
    }
    return Json{{"base64", base64_standard(bytes)}};
}

Json M05Bridge::playback_release(const Json& envelope) {
    const auto found = playbacks_.find(text_field(envelope, "token"));
    // An unknown token is answered, not refused, so releasing the same playback twice is no error.
    if (found == playbacks_.end()) return Json{{"released", false}};
    std::error_code ignored;
    fs::remove_all(found->second.scratch, ignored);
    playbacks_.erase(found);
    return Json{{"released", true}};
}

Json M05Bridge::events(const Json& envelope) {
    const std::string id = lower_uuid(text_field(envelope, "id"));
    const auto after = envelope.find("after");
    std::int64_t from = 0;
    // A missing, negative or non-integer "after" leaves the start at 0, which asks for the events
    // from the beginning.
    if (after != envelope.end() && after->is_number_integer() && after->get<std::int64_t>() > 0) from = after->get<std::int64_t>();
    return service_.get("/api/v1/jobs/" + id + "/events?after=" + std::to_string(from));
}

namespace {

void publish_copy(const fs::path& staged, const fs::path& target, const std::string& sha256,
                  M05Bridge::Created& created) {
    checked_path(target.parent_path());
    {
        // The surrounding block closes both descriptors before the target is opened again for its
        // digest.
        const zav_worker::io::FileDescriptor in(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + staged.string());
        const zav_worker::io::FileDescriptor out(create_new(target, 0644));
        created.add(target);
        std::string buffer(M05_BLOCK_BYTES, '\0');
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + staged.string());
            if (n == 0) break;
            write_whole(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), target);
        }
        if (::fsync(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    }
    // The target is read back in full, so the comparison covers what the new file holds and not
    // only what passed through the buffer.
    if (file_hash(target) != sha256) refuse(M05_MEDIA_MISMATCH);
}

// Creates the folder `path` new and lists it.
void create_folder(const fs::path& path, M05Bridge::Created& created) {
    checked_path(path.parent_path());
    // mkdir fails if the name is taken, so the folder listed on the next line is surely a new one.
    // It must be listed before any file in it, because undo works backwards.
    if (::mkdir(path.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
    created.add(path, true);
}

// The (device, inode) of an entry, without following a link.
std::pair<std::uint64_t, std::uint64_t> identity_of(const fs::path& path) {
    struct stat st {};
    // An entry that cannot be examined gives the pair (0, 0), which does not match the identity
    // recorded for a real file, so callers treat it as changed.
    if (::lstat(path.c_str(), &st) != 0) return {0, 0};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A whole number (never a truth value) or nothing.
std::optional<std::int64_t> whole(const Json& envelope, const char* key) {
    const auto found = envelope.find(key);
    // A value written as 3.0 is a floating-point number in JSON and gives nothing, as do true and
    // false.
    if (found == envelope.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

}  // namespace

Json M05Bridge::repeat(const Json& envelope) {
    const std::string job = lower_uuid(text_field(envelope, "job"));
    const auto config = envelope.find("config");
    if (config == envelope.end() || !config->is_object()) throw std::invalid_argument("A repeat configuration is required");
    return service_.request("/api/v1/jobs/m05/" + job + "/repeat", "POST", *config);
}

Json M05Bridge::replay(const Json& envelope) {
    const Json view = service_.get("/api/v1/jobs/" + lower_uuid(text_field(envelope, "job")));
    const auto start = envelope.find("start");
    // A missing start is handed on as null, which leaves the choice of a starting point to the
    // reader.
    return replay_.read(service_, view, start == envelope.end() ? Json() : *start);
}

// Runs one media request in a child process: writes the request beside the source, waits for the
// answer and turns each kind of failure into a refusal. Playback has refusal texts of its own,
// while the other actions share the recording ones.
Json M05Bridge::export_recording(const fs::path& source, const std::string& action,
                                 const std::optional<fs::path>& destination,
                                 const std::shared_ptr<std::atomic<bool>>& cancel, const Json& extra) {
    const bool playback = action == "playback";
    const std::string_view timeout_key = playback ? M05_PLAYBACK_TIMEOUT : M05_RECORDING_TIMEOUT;
    const std::string_view incomplete_key = playback ? M05_PLAYBACK_INCOMPLETE : M05_RECORDING_INCOMPLETE;
    nlohmann::ordered_json request{{"source", source.string()}, {"action", action}};
    for (const auto& [key, value] : extra.items()) request[key] = value;
    // Set after the extra fields, so the argument wins over a field of the same name.
    if (destination) request["destination"] = destination->string();
    // write_json creates this file new, so a request file already lying beside the source makes
    // the call throw. The callers here each place the source in a scratch folder of its own.
    const fs::path request_path = source.parent_path() / zav_worker::m05_media_child::REQUEST;
    write_json(request_path, request);
    nlohmann::ordered_json response;
    try {
        // The lambda keeps its own share of the flag. Callers that cannot be cancelled pass a null
        // pointer, which reads as not cancelled.
        response = zav_worker::m05_media_child::run_media_request(
            request_path, M05_MEDIA_CHILD_SECONDS, [cancel] { return cancel && cancel->load(); });
    } catch (const zav_worker::M05Failure& e) {
        const std::string_view what = e.what();
        if (what == "cancelled") refuse(M05_EXPORT_CANCELLED);
        if (what == "m05_media_timeout") refuse_with_key(timeout_key);
        refuse_with_key(incomplete_key);
    }
    if (response.value("ok", false) != true) {
        const auto error = response.find("error");
        // A text given by the child is passed on as it stands; only without one does the general
        // refusal apply.
        if (error != response.end() && error->is_string() && !error->get<std::string>().empty()) {
            throw FileAccessError(error->get<std::string>());
        }
        refuse_with_key(M05_MP4_SAVE_FAILED);
    }
    if (!response.contains("value")) refuse_with_key(incomplete_key);
    // An export uses up its source. A failure to remove it is passed over, because the caller
    // drops the whole scratch folder afterwards.
    if (action == "export") {
        std::error_code ignored;
        fs::remove(source, ignored);
    }
    // The answer is an ordered JSON value and the bridge returns the plain type, so it goes
    // through text to change from one to the other.
    return Json::parse(response["value"].dump());
}

Json M05Bridge::audio_preview(const Json& envelope) {
    const Json view = service_.get("/api/v1/jobs/" + lower_uuid(text_field(envelope, "job")));
    if (!succeeded_lip(view)) refuse(M05_LIP_RESULT_UNAVAILABLE);
    const Json* wav = result_file(view, "audio_recording.wav");
    // A missing recording and one that is too large get the same refusal, and both are found
    // before anything is downloaded.
    if (wav == nullptr || !wav->value("size_bytes", Json()).is_number_integer() ||
        (*wav)["size_bytes"].get<std::int64_t>() > M05_WAVE_MAX_BYTES) {
        refuse(M05_WAVE_BUDGET);
    }
    const fs::path scratch = scratch_directory("zav-m05-wave-");
    // Removes the scratch folder on each way out. The value returned below is computed before this
    // destructor runs, so the child still finds the file while it works.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{scratch};
    try {
        download_file(*wav, scratch / "audio.wav");
    } catch (const FileAccessError&) {
        // The refusals of download_file speak of media in general, so they are replaced by one
        // that fits the sound preview. System errors are not caught and pass through.
        refuse(M05_WAVE_MISMATCH);
    }
    return export_recording(scratch / "audio.wav", "inspect", std::nullopt, nullptr, Json::object());
}

Json M05Bridge::inspect_begin(const Json& envelope) {
    const auto size = whole(envelope, "size");
    // The size is fixed in advance. save_block measures each block against it, and save_finish
    // accepts nothing short of it.
    if (!size || *size <= 0 || *size > M05_SAVE_MAX_BYTES || writes_.size() >= M05_MAX_WRITES) refuse(M05_INSPECT_BUDGET);
    const fs::path scratch = scratch_directory("zav-m05-preview-");
    auto session = std::make_shared<WriteSession>();
    session->path = scratch / "source.media";
    session->size = *size;
    session->hash = std::make_shared<zav_worker::Sha256>();
    session->scratch = scratch;
    session->inspect = true;
    try {
        // The file is made empty and closed at once. Its device and inode stay in the session, so
        // that save_block can tell whether the path still leads to this file.
        const zav_worker::io::FileDescriptor made(create_new(session->path, 0600));
        std::tie(session->device, session->inode) = identity_of(session->path);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        throw;
    }
    const std::string id = random_token();
    writes_[id] = session;
    return Json{{"id", id}};
}

Json M05Bridge::save_begin(const Json& envelope) {
    const Directory folder = provider_.directory(text_field(envelope, "directory"));
    const auto name = envelope.find("name");
    const auto size = whole(envelope, "size");
    // Only a JSON true turns this on; 1 or "true" starts a plain save.
    const bool recording = envelope.value("recording", Json(false)) == Json(true);
    bool named = name != envelope.end() && name->is_string() && bare_name(name->get<std::string>());
    if (named) {
        const std::string text = name->get<std::string>();
        // The ending is compared as written: clip.mp4 passes and clip.MP4 is refused.
        named = text.ends_with(".webm") || text.ends_with(".mp4") || text.ends_with(".json");
    }
    if (folder.purpose != "output" || !named || !size || *size <= 0 || *size > M05_SAVE_MAX_BYTES) {
        refuse(M05_SAVE_PARAMETERS);
    }
    if (writes_.size() >= M05_MAX_WRITES) refuse(M05_TOO_MANY_SAVES);
    const fs::path directory = checked_path(folder.path);
    // A recording is published into this folder as a bundle, a plain save as the file itself, so
    // each has its own margin on top of the announced size.
    if (free_bytes(directory) < *size + (recording ? M05_RECORDING_DISK_MARGIN : M05_PLAIN_DISK_MARGIN)) {
        refuse(M05_OUTPUT_DISK);
    }
    if (recording && free_bytes(fs::canonical(fs::temp_directory_path())) < *size + M05_PLAYBACK_RESERVE_BYTES) {
        refuse(M05_TEMPORARY_DISK);
    }
    const std::string id = random_token();
    auto session = std::make_shared<WriteSession>();
    session->size = *size;
    session->hash = std::make_shared<zav_worker::Sha256>();
    Json reply{{"id", id}, {"metadata_id", nullptr}};
    Created created;
    std::string metadata_id;
    if (recording) {
        // A recording takes two places, one for the media and one for its metadata. Were the limit
        // 4, it could start with two sessions open (2 + 1 is below 4) but not with three.
        if (writes_.size() + 1 >= M05_MAX_WRITES) refuse(M05_TOO_MANY_SAVES);
        const auto metadata_size = whole(envelope, "metadata_size");
        if (!metadata_size || *metadata_size <= 0 || *metadata_size > M05_CAPTURE_MAX_BYTES) refuse(M05_CAPTURE_BUDGET);
        session->destination = directory / ("M05-recording-" + id.substr(0, 8));
        create_folder(session->destination, created);
        // Remembered so that save_finish and save_abort act on the folder only while it is still
        // the one made here.
        std::tie(session->destination_device, session->destination_inode) = identity_of(session->destination);
        session->scratch = scratch_directory("zav-m05-save-");
        try {
            auto metadata = std::make_shared<WriteSession>();
            metadata->path = session->scratch / std::string(zav_worker::CAPTURE_RECORD_NAME);
            metadata->size = *metadata_size;
            metadata->hash = std::make_shared<zav_worker::Sha256>();
            {
                const zav_worker::io::FileDescriptor made(create_new(metadata->path, 0600));
            }
            std::tie(metadata->device, metadata->inode) = identity_of(metadata->path);
            session->metadata = metadata;
            session->path = session->scratch / ".pending-media";
            {
                const zav_worker::io::FileDescriptor made(create_new(session->path, 0600));
            }
            std::tie(session->device, session->inode) = identity_of(session->path);
            metadata_id = random_token();
        } catch (...) {
            // The scratch folder is not listed in created, so it is removed by hand. The new
            // recording folder is listed there and goes when created is destroyed during the
            // throw.
            std::error_code ignored;
            fs::remove_all(session->scratch, ignored);
            throw;
        }
    } else {
        session->plain = true;
        // A plain save is written straight into the user's folder. With an id that begins with
        // a1b2c3d4, clip.webm becomes M05-a1b2c3d4-clip.webm, so an existing clip.webm is left
        // alone.
        session->path = directory / ("M05-" + id.substr(0, 8) + "-" + name->get<std::string>());
        {
            const zav_worker::io::FileDescriptor made(create_new(session->path, 0644));
        }
        created.add(session->path);
        std::tie(session->device, session->inode) = identity_of(session->path);
    }
    // From here on the session answers for what was made, and save_abort removes it if the save is
    // given up.
    created.kept = true;
    writes_[id] = session;
    if (!metadata_id.empty()) {
        // The metadata is entered as a session of its own, so its blocks go through save_block
        // like any others. The media session shares the same object and thereby sees how far it
        // has come.
        writes_[metadata_id] = session->metadata;
        reply["metadata_id"] = metadata_id;
    }
    return reply;
}

Json M05Bridge::save_block(const Json& envelope) {
    const auto found = writes_.find(text_field(envelope, "id"));
    if (found == writes_.end()) refuse(M05_SESSION_EXPIRED);
    WriteSession& session = *found->second;
    const auto decoded = zav_worker::io::base64_decode_strict(text_field(envelope, "base64"));
    if (!decoded) throw std::invalid_argument("A save block must be Base64");
    const auto offset = whole(envelope, "offset");
    const auto length = static_cast<std::int64_t>(decoded->size());
    // A block must start exactly where the last one ended. After 4 of 10 bytes only offset 4 with
    // 1 to 6 bytes fits, so a block sent twice is refused and not appended again.
    if (length < 1 || length > static_cast<std::int64_t>(M05_BLOCK_BYTES) || !offset || *offset != session.written ||
        session.written + length > session.size) {
        refuse(M05_BLOCK_INVALID);
    }
    checked_path(session.path.parent_path());
    const zav_worker::io::FileDescriptor out(::open(session.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0) refuse(M05_FILE_CHANGED);
    struct stat st {};
    // The open descriptor is examined, not the path, so the file tested is the file written. Its
    // length must equal the bytes counted so far. A block that failed halfway leaves the file
    // longer than that, and the session then takes no more blocks.
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != session.device ||
        static_cast<std::uint64_t>(st.st_ino) != session.inode || st.st_size != session.written) {
        refuse(M05_FILE_CHANGED);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    write_whole(out.get(), bytes, session.path);
    // Synced before the count and the hash move on, so the reply reports only bytes that were
    // handed to the disk.
    if (::fsync(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    session.written += length;
    session.hash->update(bytes);
    return Json{{"bytes", session.written}};
}

namespace {

// A finished session's file read back: its bytes must be those written.
bool written_intact(const std::filesystem::path& path, std::optional<std::string>& digest, zav_worker::Sha256& hash) {
    // The digest is taken from the running hash once and kept in the session, so a finish that is
    // tried again compares against the same value.
    if (!digest) digest = hash.hex();
    return file_hash(path) == *digest;
}

}  // namespace

Json M05Bridge::save_finish(const Json& envelope) {
    const std::string id = text_field(envelope, "id");
    const auto found = writes_.find(id);
    // An unknown id and a file still missing bytes give the same refusal. The session stays in
    // place, so the missing blocks can still be sent.
    if (found == writes_.end() || found->second->written != found->second->size) refuse(M05_SAVE_INCOMPLETE);
    // Holding a share of the session keeps it alive after it is erased from the map further down.
    const std::shared_ptr<WriteSession> session = found->second;
    if (!written_intact(session->path, session->digest, *session->hash)) refuse(M05_SAVE_MISMATCH);
    std::error_code ignored;
    if (session->inspect) {
        // An inspection ends its session before the child runs, so whatever the outcome the copy
        // is removed and the id cannot be used again.
        writes_.erase(found);
        struct Remove {
            fs::path path;
            ~Remove() {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        } remove{session->scratch};
        return Json{{"saved", false},
                    {"inspection", export_recording(session->path, "inspect", std::nullopt, nullptr, Json::object())}};
    }
    if (session->metadata) {
        WriteSession& metadata = *session->metadata;
        // The metadata arrives under its own id and may lag behind the media, so it must be
        // complete and intact as well before the child is started.
        if (metadata.written != metadata.size ||
            !written_intact(metadata.path, metadata.digest, *metadata.hash)) {
            refuse(M05_CANDIDATE_INCOMPLETE);
        }
        // The recording folder must still be the one made at the start.
        if (identity_of(session->destination) !=
            std::make_pair(session->destination_device, session->destination_inode)) {
            refuse(M05_FILE_CHANGED);
        }
        // The child writes the bundle into the private scratch folder; the
        // bridge publishes it, so a stopped child leaves the user's folder alone.
        const fs::path bundle = session->scratch / "bundle";
        fs::create_directory(bundle);
        Json record = export_recording(session->path, "export", bundle, nullptr, Json::object());
        Created created;
        for (const auto& entry : fs::directory_iterator(bundle)) {
            // Only plain files are published; folders and links that lie in the bundle are left
            // out.
            if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
            publish_copy(entry.path(), session->destination / entry.path().filename(), file_hash(entry.path()), created);
        }
        // Until this point a failed copy removes the files already published. The recording folder
        // is not in this list, since it belongs to the session and is left to save_abort.
        created.kept = true;
        const fs::path mp4 = session->destination / std::string(zav_worker::RECORDING_VIDEO_NAME);
        // symlink_status does not follow links, so only a real file of that name is offered for
        // analysis. Its path and digest are kept under the save's id, which the page later gives
        // to recording_input as the token. The oldest entry makes room when the list is full.
        if (fs::is_regular_file(fs::symlink_status(mp4, ignored))) {
            if (recordings_.size() >= M05_MAX_RECORDINGS) recordings_.pop_front();
            recordings_.emplace_back(id, std::make_pair(mp4, file_hash(mp4)));
            record["token"] = id;
        }
        fs::remove_all(session->scratch, ignored);
        writes_.erase(id);
        return Json{{"saved", true}, {"recording", record}};
    }
    // A plain save already lies under its final name, so finishing it only ends the session.
    writes_.erase(found);
    return Json{{"saved", true}};
}

Json M05Bridge::save_abort(const Json& envelope) {
    const auto found = writes_.find(text_field(envelope, "id"));
    // An unknown id gets the same answer as a successful abort, so calling it twice is no error.
    if (found == writes_.end()) return Json{{"aborted", true}};
    const std::shared_ptr<WriteSession> session = found->second;
    writes_.erase(found);
    std::error_code ignored;
    if (!session->scratch.empty()) fs::remove_all(session->scratch, ignored);
    // What the save made in the user's folder goes with it, while it is
    // still what the save made: a plain save's partial file, the (empty)
    // recording folder.
    if (session->plain && identity_of(session->path) == std::make_pair(session->device, session->inode)) {
        ::unlink(session->path.c_str());
    }
    if (!session->destination.empty() &&
        identity_of(session->destination) == std::make_pair(session->destination_device, session->destination_inode)) {
        ::rmdir(session->destination.c_str());
    }
    return Json{{"aborted", true}};
}

Json M05Bridge::recording_input(const Json& envelope) {
    const std::string token = text_field(envelope, "token");
    const auto found = std::find_if(recordings_.begin(), recordings_.end(),
                                    [&](const auto& entry) { return entry.first == token; });
    if (found == recordings_.end()) refuse(M05_SAVE_FIRST);
    const fs::path path = found->second.first;
    const std::string sha = found->second.second;
    checked_path(path);
    // The digest is tested before the service reserves room, so a file that changed since it was
    // saved is turned away early. The service's own digest is compared at the end, which covers
    // changes made during the sending.
    if (file_hash(path) != sha) refuse(M05_SAVED_MP4_CHANGED);
    const zav_worker::io::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    const Json begun = service_.request("/api/v1/jobs/m05/uploads", "POST",
                                        Json{{"name", std::string(zav_worker::RECORDING_VIDEO_NAME)}, {"size", st.st_size}});
    const std::string upload = lower_uuid(begun.at("id").get<std::string>());
    try {
        std::string buffer(M05_BLOCK_BYTES, '\0');
        std::int64_t sent = 0;
        while (sent < st.st_size) {
            const ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), static_cast<off_t>(sent));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("The saved recording ended early");
            service_.request("/api/v1/jobs/m05/uploads/" + upload, "PUT",
                             Json{{"offset", sent},
                                  {"base64", base64_standard(std::string_view(buffer.data(), static_cast<std::size_t>(n)))}});
            sent += n;
        }
        const Json done = service_.request("/api/v1/jobs/m05/uploads/" + upload + "/finalize", "POST");
        // The stored bytes must be the saved recording's.
        if (done.value("sha256", std::string()) != sha) refuse(M05_SAVED_MP4_CHANGED);
        return Json{{"asset_id", done.at("asset_id")}, {"sha256", done.at("sha256")}};
    } catch (...) {
        // Frees the place reserved at the service. A failure of the abort itself is swallowed, so
        // that the caller sees the first error and not this one.
        try {
            service_.request("/api/v1/jobs/m05/uploads/" + upload + "/abort", "POST");
        } catch (const std::exception&) {
        }
        throw;
    }
}

// Collects a job's files in a scratch folder, has the child render them into a subfolder and
// copies what it lists to target. The copies are entered in the caller's list, so the caller
// decides when they are kept. save_result and export_animation share this and differ in options,
// offset and names.
Json M05Bridge::render_result(const Json& view, const fs::path& target, const Json& options, double offset,
                              const std::string& animation_name, const std::shared_ptr<std::atomic<bool>>& cancel,
                              std::int64_t base_bytes, Created& created) {
    checked_path(target);
    // Both places need room: the scratch folder for the inputs and the rendering, the target for
    // the finished copies. They may lie on different disks.
    if (free_bytes(target) < M05_EXPORT_TARGET_RESERVE ||
        free_bytes(fs::canonical(fs::temp_directory_path())) < M05_EXPORT_TEMPORARY_RESERVE) {
        refuse(M05_EXPORT_DISK);
    }
    const bool animation = options.value("animation", false) == true;
    const bool video = options.value("video", false) == true;
    const fs::path scratch = scratch_directory("zav-m05-result-");
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{scratch};
    std::vector<std::string> needed{"manifest.json"};
    if (animation) needed.insert(needed.end(), {"frames.jsonl", "audio_recording.wav"});
    for (const std::string& name : needed) {
        const Json* file = result_file(view, name);
        if (file == nullptr) {
            // A result without a sound recording can still be animated, so only this file may be
            // absent. Missing frames or a missing manifest end the rendering.
            if (name == "audio_recording.wav") continue;
            refuse(M05_ANIMATION_INCOMPLETE);
        }
        download_file(*file, scratch / name);
    }
    Json source_video = nullptr;
    if (video) {
        const Json manifest = Json::parse(read_text(scratch / "manifest.json"));
        const Json asset = manifest.value("input_asset", Json());
        if (!asset.is_object() || !asset.value("id", Json()).is_string()) refuse(M05_SAVE_SOURCE_MISSING);
        // Only the lowered extension of the stored name is used, and it must be in the table of
        // video endings. Clip.MOV would be fetched as source.mov, so the rest of the name never
        // reaches the path.
        const std::string extension = lower(fs::path(asset.value("name", std::string())).extension().string());
        if (std::find(std::begin(M05_VIDEO_SUFFIXES), std::end(M05_VIDEO_SUFFIXES), extension) ==
            std::end(M05_VIDEO_SUFFIXES)) {
            refuse(M05_VIDEO_TYPE);
        }
        download_file(asset, scratch / ("source" + extension));
        source_video = (scratch / ("source" + extension)).string();
    }
    // A subfolder of its own keeps the finished files apart from the inputs downloaded beside it.
    const fs::path staged = scratch / "publish";
    fs::create_directory(staged);
    Json extra{{"options", options}, {"offset", offset}, {"source_video", source_video},
               {"animation_name", animation_name}, {"base_bytes", base_bytes}};
    Json record = export_recording(scratch / "manifest.json", "render_result", staged, cancel, extra);
    for (const Json& file : record.value("files", Json::array())) {
        const std::string name = file.value("name", std::string());
        // The names come from the child's answer and are joined to the user's folder, so each must
        // be a bare file name before it is used.
        if (!bare_name(name)) refuse(M05_UNSAFE_NAME);
        publish_copy(staged / name, target / name, file.value("sha256", std::string()), created);
    }
    return record;
}

Json M05Bridge::save_result(const Json& envelope) {
    const Json view = service_.get("/api/v1/jobs/" + lower_uuid(text_field(envelope, "job")));
    if (!succeeded_lip(view)) refuse(M05_RESULT_UNAVAILABLE);
    const Directory folder = provider_.directory(text_field(envelope, "directory"));
    if (folder.purpose != "output") refuse(M05_OUTPUT_DIRECTORY);
    const double offset = checked_offset(envelope);
    const bool has_options = envelope.contains("options");
    Json options{{"video", false}, {"animation", false}, {"quality", "high"}};
    if (has_options) {
        const Json& given = envelope["options"];
        // Exactly three members, with all three names present, means that no unknown option can
        // slip through to the child or into the saved record.
        const bool valid = given.is_object() && given.size() == 3 && given.contains("video") &&
                           given.contains("animation") && given.contains("quality") && given["video"].is_boolean() &&
                           given["animation"].is_boolean() && given["quality"].is_string() &&
                           (given["quality"] == "high" || given["quality"] == "standard" || given["quality"] == "small");
        if (!valid) refuse(M05_SAVE_OPTIONS);
        options = given;
    }
    const std::string action = envelope.value("action", Json()).is_string() ? envelope["action"].get<std::string>() : "";
    if (action != "apply" && action != "save_without_offset") refuse(M05_OFFSET_INVALID);
    // The offset must be valid in both cases but counts only for "apply": with 0.25 sent,
    // "save_without_offset" records 0.0.
    const double applied = action == "apply" ? offset : 0.0;
    const std::string job = view.at("id").get<std::string>();
    const fs::path directory = checked_path(folder.path);
    const std::string folder_name = "M05-" + job.substr(0, 8) + "-" + random_hex8();
    const fs::path target = directory / folder_name;
    Created created;
    // The folder is listed before its files, so a failure removes the files first and then the
    // emptied folder.
    create_folder(target, created);
    bool has_lip = false;
    for (const Json& file : view.at("result_manifest").value("files", Json::array())) {
        const std::string name = file.value("name", std::string());
        // With options given, stored animations are not copied. render_result may write a new
        // lip-animation.mp4 into this folder, and creating it would fail if the old one were
        // there. Without options they are copied like any other file.
        if (has_options && (name == "lip-animation.mp4" || name == "lip-animation.gif")) continue;
        if (!bare_name(name)) refuse(M05_UNSAFE_NAME);
        download_file(file, target / name, &created);
        if (name == "audio_recording.lip.json") has_lip = true;
    }
    Json media = nullptr;
    if (options["video"] == true || options["animation"] == true) {
        // Adds up what the folder already holds. The rendering child receives the sum as
        // base_bytes beside the options.
        std::int64_t base = 0;
        for (const auto& entry : fs::directory_iterator(target)) {
            std::error_code ignored;
            if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) base += static_cast<std::int64_t>(entry.file_size());
        }
        media = render_result(view, target, options, applied, "lip-animation.mp4", nullptr, base, created);
    }
    if (has_lip) {
        const fs::path copied = target / "audio_recording.lip.json";
        nlohmann::ordered_json document = nlohmann::ordered_json::parse(read_text(copied));
        // Only this metadata field changes; the times in the document stay as they are.
        // alignment.json states that the offset is still to be added, once.
        document["data"]["metadata"]["lip_manual_offset"] = applied;
        const fs::path unaligned = target / "unaligned.lip.json";
        // A hard link and the unlink after it rename the original without replacing anything: link
        // fails if the new name exists, where rename would overwrite it. The untouched bytes live
        // on as unaligned.lip.json.
        if (::link(copied.c_str(), unaligned.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "link");
        created.add(unaligned);
        ::unlink(copied.c_str());
        write_json(copied, document, 0644);
        // The path is listed a second time because it now leads to a new inode. The entry made by
        // the download still holds the old one, which unaligned.lip.json keeps in use, so undo
        // passes over that entry and acts on this one.
        created.add(copied);
        write_json(target / "aligned.lip.json", document, 0644);
        created.add(target / "aligned.lip.json");
    }
    nlohmann::ordered_json alignment{{"schema", "m05-alignment/1"},
                                     {"lip_manual_offset", applied},
                                     {"apply", "time_s + lip_manual_offset exactly once"},
                                     {"parent_job", job}};
    write_json(target / "alignment.json", alignment, 0644);
    created.add(target / "alignment.json");
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    std::vector<fs::path> present;
    for (const auto& entry : fs::directory_iterator(target)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) present.push_back(entry.path());
    }
    // A folder is read in no fixed order, so sorting gives the same list for the same files. It is
    // gathered before saved-manifest.json is written, which therefore does not list itself.
    std::sort(present.begin(), present.end());
    for (const fs::path& path : present) {
        files.push_back({{"name", path.filename().string()},
                         {"bytes", static_cast<std::int64_t>(fs::file_size(path))},
                         {"sha256", file_hash(path)}});
    }
    nlohmann::ordered_json saved{{"schema", "m05-saved/1"},
                                 {"parent_job", job},
                                 {"lip_manual_offset", applied},
                                 {"source_manifest", "manifest.json"},
                                 {"source_exchange", "unaligned.lip.json"},
                                 {"save_options", nlohmann::ordered_json::parse(options.dump())},
                                 {"media", nlohmann::ordered_json::parse(media.dump())},
                                 {"files", std::move(files)}};
    write_json(target / "saved-manifest.json", saved, 0644);
    created.kept = true;
    return Json{{"saved", true}, {"directory", folder_name}};
}

Json M05Bridge::export_animation(const Json& envelope) {
    const Json view = checked_job(text_field(envelope, "job"));
    const Directory folder = provider_.directory(text_field(envelope, "directory"));
    if (folder.purpose != "output") refuse(M05_OUTPUT_DIRECTORY);
    const double offset = checked_offset(envelope);
    const std::string format = envelope.value("format", Json()).is_string() ? envelope["format"].get<std::string>() : "";
    const std::string quality = envelope.value("quality", Json()).is_string() ? envelope["quality"].get<std::string>() : "";
    if ((format != "mp4" && format != "gif") || (quality != "high" && quality != "standard" && quality != "small")) {
        refuse(M05_ANIMATION_SETTINGS);
    }
    const std::string job = view.at("id").get<std::string>();
    // The name holds the job and a random part: a job that begins with 1b2c3d4e, saved as gif,
    // gives lip-animation-1b2c3d4e-9f8e7d6c.gif, with other last digits each time. Several exports
    // of one job can thus share a folder.
    const std::string name = "lip-animation-" + job.substr(0, 8) + "-" + random_hex8() + "." + format;
    // The caller chooses this id, because it must be able to name the export in cancel_export
    // while this call is still running.
    const std::string export_id = lower_uuid(text_field(envelope, "export_id"));
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        // An id already in use is refused. Otherwise the two exports would share one entry, and
        // the first to end would erase the flag of the other.
        if (exports_.size() >= M05_MAX_EXPORTS || exports_.contains(export_id)) refuse(M05_EXPORT_BUSY);
        exports_[export_id] = cancel;
    }
    // Takes the export off the list on each way out, whether it was finished, refused or
    // cancelled, so its place becomes free.
    struct Unregister {
        M05Bridge& self;
        const std::string& id;
        ~Unregister() {
            std::lock_guard lock(self.mutex_);
            self.exports_.erase(id);
        }
    } unregister{*this, export_id};
    Created created;
    // The file goes straight into the chosen folder and not into a folder of its own, so there is
    // nothing beside it to count and the base size is 0.
    render_result(view, checked_path(folder.path),
                  Json{{"video", false}, {"animation", true}, {"quality", quality}, {"format", format}}, offset, name,
                  cancel, 0, created);
    created.kept = true;
    return Json{{"saved", true}, {"file", name}};
}

Json M05Bridge::launch_capture(const Json& envelope) {
    const Directory folder = provider_.directory(text_field(envelope, "directory"));
    if (folder.purpose != "output") refuse(M05_OUTPUT_DIRECTORY);
    const auto seconds = whole(envelope, "seconds");
    if (!seconds || *seconds < 1 || *seconds > 1800) refuse_capture(m05_capture::CAPTURE_LIMITS);
    const fs::path directory = checked_path(folder.path);
    const std::string id = random_token();
    const std::string name = "M05-capture-" + id.substr(0, 8);
    // The child is this same program, started again with the switch that selects capturing.
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    // Everything the child needs is made before fork: only exec follows.
    std::vector<std::string> arguments{executable.string(), std::string(m05_capture::CAPTURE_SWITCH),
                                       (directory / name).string(), "--seconds", std::to_string(*seconds),
                                       "--fps", "30", "--width", "640", "--height", "480",
                                       "--rate", std::to_string(NATIVE_CAPTURE_RATE)};
    // The pointers lead into the strings of arguments, which must not change or move until exec.
    // The closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Held from the test to the entry in captures_, so two starts at once cannot both find it
    // empty. One capture runs at a time.
    std::lock_guard lock(mutex_);
    if (!captures_.empty()) refuse_capture("native_capture_busy");
    int fds[2];
    // Both ends close themselves on exec. The copy that dup2 puts on standard output does not
    // carry that flag, so it is the only end the child keeps.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, because the close calls may change errno.
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so the read end reports the end of the stream once the
    // child is gone. If exec fails, the child exits at once and the start sees an empty line.
    captures_[id] = {child, fds[0], name};
    return {{"id", id}, {"folder", name}};
}

CaptureRefusal capture_start_refusal(const Json& first) {
    // Covers a reply that was not JSON at all, since a failed parse gives a value that is no
    // object.
    if (!first.is_object()) return {NATIVE_CAPTURE_FAILED, {}};
    std::string failure;
    if (const auto error = first.find("error"); error != first.end()) {
        if (error->is_string()) failure = error->get<std::string>();
    } else if (const auto listed = first.find("failures"); listed != first.end() && listed->is_array()) {
        // Setting up stops at its first failure; any later one follows from it.
        if (!listed->empty() && listed->front().is_string()) failure = listed->front().get<std::string>();
    }
    if (failure.empty()) return {NATIVE_CAPTURE_FAILED, {}};
    if (const auto key = capture_key(failure)) return {*key, {}};
    // A listed failure is "type:message"; a known code may stand as the message.
    if (const auto colon = failure.find(':'); colon != std::string::npos) {
        // Only the part after the first colon is looked up: "error:native_capture_busy" is
        // searched for as "native_capture_busy". If that is not a known code either, the whole
        // text is shown as the reason.
        if (const auto key = capture_key(std::string_view(failure).substr(colon + 1))) return {*key, {}};
    }
    return {NATIVE_CAPTURE_NOT_STARTED, {{"reason", failure}}};
}

Json M05Bridge::native_capture_start(const Json& envelope) {
    const Json begun = launch_capture(envelope);
    const std::string id = begun.at("id").get<std::string>();
    NativeCapture capture;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the wait for the first line does not hold the lock.
        capture = captures_.at(id);
    }
    // The role's first line says that it records, or why it does not (no
    // camera, no microphone, no room, or the record of a capture whose
    // setting up failed): the page learns it now rather than when it stops
    // a capture that never ran.
    const std::string line = read_line(capture.out, NATIVE_CAPTURE_START_WAIT);
    // Parsing without exceptions turns an empty or broken line into a value that is no object,
    // which then takes the same path as a refusal.
    const Json first = Json::parse(line, nullptr, false);
    // On success the capture stays listed with its pipe open, and the record that follows the
    // first line is left there for native_capture_stop.
    if (first.is_object() && first.value("started", false)) return begun;
    {
        std::lock_guard lock(mutex_);
        // Taken off the list before the process is killed, so a stop that arrives now finds
        // nothing to signal and a new start is not held off as busy.
        captures_.erase(id);
    }
    ::close(capture.out);
    ::kill(capture.pid, SIGKILL);  // nothing to keep: it answered a refusal or nothing at all
    int status = 0;
    // Waits again after an interrupting signal, as the child would otherwise stay behind as a
    // zombie.
    while (::waitpid(capture.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const CaptureRefusal refusal = capture_start_refusal(first);
    refuse(refusal.key, refusal.values);
}

Json M05Bridge::native_capture_stop(const Json& envelope) {
    NativeCapture capture;
    {
        std::lock_guard lock(mutex_);
        const auto found = captures_.find(text_field(envelope, "id"));
        if (found == captures_.end()) refuse_capture("native_capture_unknown");
        capture = found->second;
        // Removing the entry under the lock gives the capture to one caller alone. The process is
        // signalled, read from and collected once, and a second stop is refused as unknown.
        captures_.erase(found);
    }
    ::kill(capture.pid, SIGINT);
    // The record is one line; more than this is not a record.
    constexpr std::size_t RECORD_MAX_BYTES = 1 << 20;
    std::string out;
    char buffer[4096];
    // The pipe is emptied before waitpid. In the other order a child with more to write than the
    // pipe holds would wait for a reader while the bridge waits for the child.
    for (ssize_t n; (n = ::read(capture.out, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Beyond the limit the bytes are still read but dropped, so the child can finish writing
        // while memory stays bounded.
        if (out.size() < RECORD_MAX_BYTES) out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(capture.out);
    int status = 0;
    while (::waitpid(capture.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const Json record = Json::parse(out, nullptr, false);
    if (!record.is_object()) refuse(NATIVE_CAPTURE_FAILED);
    // An error that is not a string is looked up as an empty code.
    if (record.contains("error")) refuse_capture(record["error"].is_string() ? record["error"].get<std::string>() : "");
    const Json samples = record.contains("stats") && record["stats"].is_object()
                             ? record["stats"].value("audio_encoded_samples", Json(0))
                             : Json(0);
    // The samples are taken as a floating-point number, so parts of a second survive the division:
    // one and a half times NATIVE_CAPTURE_RATE gives 1.5. Missing statistics give 0.
    const double seconds = samples.is_number() ? samples.get<double>() / NATIVE_CAPTURE_RATE : 0.0;
    return {{"folder", capture.folder}, {"record", record}, {"audio_seconds", seconds}};
}

Json M05Bridge::cancel_export(const Json& envelope) {
    const std::string export_id = lower_uuid(text_field(envelope, "export_id"));
    std::lock_guard lock(mutex_);
    const auto found = exports_.find(export_id);
    if (found == exports_.end()) return Json{{"cancelled", false}};
    // Only sets the flag and does not wait. The running export sees it through the function given
    // to the media child and then ends with its own refusal. An export that has already ended is
    // no longer listed and gets false above.
    found->second->store(true);
    return Json{{"cancelled", true}};
}

}  // namespace zav_desktop
