/*
 * Hands out random ids for folders and files and turns them back into disk access under repeated
 * checks. A folder enters through choose or as a subfolder met by scan; list_directory then gives
 * each listed file a record holding its grant, name and fingerprint. The reading methods look up
 * that record, run recheck on its folder, compare the file with the stored fingerprint and mostly
 * recheck the folder once more after the bytes are taken. Screenshots and page-made copies live
 * only in memory, as records without a fingerprint. One non-recursive mutex guards the maps and is
 * held for short lookups and updates, so a method holding it must not call another that takes it.
 */
#include "zav_desktop/file_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>

#include "zav_worker/io/wav_audio_reader.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

// The purposes choose accepts; a string outside this list is refused before the dialog opens.
constexpr std::array<std::string_view, 3> PURPOSES{"input", "output", "association"};
constexpr std::string_view OUTPUT_PURPOSE = "output";

// An ending is compared with the lower-cased name, so it must itself be written in lower case.
// "TAKE.LIP.JSON" folds to "take.lip.json" and gives "lip", while a plain ".json" name matches no
// rule and is not listed.
struct KindRule {
    std::string_view ending;
    std::string_view kind;
};
// First match wins.
constexpr KindRule KIND_RULES[] = {
    {".wav", "audio"},          {".mp3", "audio"},          {".flac", "audio"},      {".textgrid", "textgrid"},
    {".lip.json", "lip"},       {".pkl", "lip_pickle"},     {".lab", "lab"},         {".xlsx", "parameter"},
    {".zav.sqlite", "parameter"}, {".zav.sqlite3", "parameter"}, {".png", "image"},  {".jpg", "image"},
    {".jpeg", "image"},         {".bmp", "image"},          {".mp4", "video"},       {".mov", "video"},
    {".avi", "video"},          {".mkv", "video"},          {".wmv", "video"},       {".m4v", "video"},
    {".webm", "video"},
};
// Files that read allows up to the full max_bytes.
constexpr std::string_view AUDIO_ENDINGS[] = {".wav", ".mp3", ".flac"};
// Files that read allows up to MEDIUM_READ_BYTES; a kind in neither list, such as .textgrid or
// .lab, gets SMALL_READ_BYTES.
constexpr std::string_view MEDIUM_ENDINGS[] = {".pkl", ".xlsx", ".zav.sqlite", ".zav.sqlite3",
                                               ".png", ".jpg",  ".jpeg",       ".bmp"};

// Folds byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which the bytes of a non-ASCII name can be where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool ends_with_any(const std::string& name, std::span<const std::string_view> endings) {
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return name.ends_with(e); });
}

// Being noreturn, it may end a function that has a return value and lets callers use an optional
// or iterator straight after the check.
[[noreturn]] void refuse(std::string_view text) { throw FileAccessError(std::string(text)); }

// Orders by folded name and breaks ties by the exact bytes, so the result does not depend on the
// order the system returned. "a.wav" comes before "B.wav", and "A.wav" before "a.wav", since 'A'
// is 65 and 'a' is 97.
void sort_listing(std::vector<ListedFile>& files) {
    std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
        const std::string fa = lower(a.name);
        const std::string fb = lower(b.name);
        return fa != fb ? fa < fb : a.name < b.name;
    });
}

// The names in a folder (without "." and ".."), read through a descriptor
// of the walked folder; `on_entry` sees each name in the system's order.
void read_entries(int folder, const fs::path& path, const std::function<void(const char*, unsigned char)>& on_entry) {
    // Opening "." gives a separate open directory with its own read position. A duplicated
    // descriptor would share its position with the caller's, and reading the names would move
    // both.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) raise_io("openat", path, errno);
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        // close may overwrite errno, so the reason for the failure is saved first. The descriptor
        // still belongs to this function here, because fdopendir takes it over only on success.
        const int error = errno;
        ::close(copy);
        raise_io("fdopendir", path, error);
    }
    // From here closedir releases both stream and descriptor, also when on_entry throws to stop
    // the listing early.
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
    while (true) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (item == nullptr) {
            if (errno != 0) raise_io("readdir", path, errno);
            break;
        }
        const std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        // The name points into the stream's buffer and may be overwritten by the next readdir, so
        // a callback that keeps it must copy it.
        on_entry(item->d_name, item->d_type);
    }
}

// A comparison of path text alone, so both sides must already be in the same resolved form.
// "/a/b/x.wav" lies in "/a/b", but "/a/b/c/x.wav" does not.
bool lies_directly_in(const fs::path& file, const fs::path& folder) { return file.parent_path() == folder; }

// The file system root has no last component, so its label is "/" instead of an empty string.
std::string grant_label(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.empty() ? path.root_path().string() : name;
}

}  // namespace

// The returned view points into the static rule table, not into the argument, so it stays valid
// after the name is gone.
std::optional<std::string_view> file_kind(std::string_view name) {
    const std::string folded = lower(name);
    for (const auto& rule : KIND_RULES) {
        if (folded.ends_with(rule.ending)) return rule.kind;
    }
    return std::nullopt;
}

FileProvider::FileProvider() : FileProvider(Options{}) {}

FileProvider::FileProvider(Options options) : options_(options), session_(random_token(ID_BYTES)) {}

std::string FileProvider::new_id() { return random_token(ID_BYTES); }

std::size_t FileProvider::grant_count() const {
    std::lock_guard lock(mutex_);
    return directories_.size();
}

// Works in two locked parts with the picker and the disk checks between them. Holding the mutex
// while a dialog is open would block the other methods, and would deadlock if the picker called
// back into the provider, for example for last_chosen.
std::optional<Grant> FileProvider::choose(std::string_view purpose, const Picker& picker) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || std::find(PURPOSES.begin(), PURPOSES.end(), purpose) == PURPOSES.end()) {
            refuse(DIRECTORY_CAPABILITY_UNAVAILABLE);
        }
    }
    const auto answer = picker();
    // A cancelled dialog is an ordinary outcome, reported as nothing and not as a refusal.
    if (!answer || answer->empty()) return std::nullopt;
    fs::path path;
    struct stat status {};
    try {
        path = checked_path(*answer);
        if (::stat(path.c_str(), &status) != 0) raise_io("stat", path, errno);
    } catch (const std::system_error&) {
        refuse(DIRECTORY_INACCESSIBLE);
    }
    if (!S_ISDIR(status.st_mode)) refuse(SELECT_DIRECTORY);
    const Identity id = identity(status);
    std::lock_guard lock(mutex_);
    // The window may have closed while the dialog was open, so the earlier check no longer counts.
    if (closed_) refuse(DIRECTORY_CAPABILITY_UNAVAILABLE);
    // Choosing the same folder again for the same purpose gives back the existing grant, so ids
    // already handed out stay in use. Another purpose, or a different folder now at that path,
    // gets a grant of its own.
    for (const auto& [grant_id, directory] : directories_) {
        if (directory.path == path && directory.purpose == purpose && directory.identity == id) {
            last_chosen_[std::string(purpose)] = path;
            return Grant{grant_id, grant_label(path), std::string(purpose)};
        }
    }
    // Tested only after the search for an existing grant, so a folder already granted can be
    // chosen again when the limit is reached.
    if (directories_.size() >= MAX_CHOSEN_GRANTS) refuse(TOO_MANY_CHOSEN_DIRECTORIES);
    const std::string grant_id = new_id();
    directories_.emplace(grant_id, Directory{path, std::string(purpose), id});
    last_chosen_[std::string(purpose)] = path;
    return Grant{grant_id, grant_label(path), std::string(purpose)};
}

std::optional<fs::path> FileProvider::last_chosen(std::string_view purpose) const {
    std::lock_guard lock(mutex_);
    // The map's transparent comparator lets a string_view be looked up without building a string.
    const auto found = last_chosen_.find(purpose);
    if (found == last_chosen_.end()) return std::nullopt;
    return found->second;
}

// Confirms that a grant still names the same folder: the path must resolve to itself and the
// identity must match the stored one. The record is copied under the lock and the disk is asked
// afterwards, so a slow file system does not hold up other calls. It takes the mutex itself, so
// callers must not hold it.
Directory FileProvider::recheck(const std::string& grant_id) {
    Directory directory;
    {
        std::lock_guard lock(mutex_);
        const auto found = directories_.find(grant_id);
        if (found == directories_.end()) refuse(DIRECTORY_GRANT_EXPIRED);
        directory = found->second;
    }
    try {
        const fs::path now = checked_path(directory.path);
        struct stat status {};
        if (::stat(now.c_str(), &status) != 0) raise_io("stat", now, errno);
        if (now != directory.path || identity(status) != directory.identity) refuse(DIRECTORY_CHANGED);
    } catch (const std::system_error&) {
        refuse(DIRECTORY_NO_LONGER_ACCESSIBLE);
    }
    return directory;
}

Directory FileProvider::directory(const std::string& grant_id) { return recheck(grant_id); }

// Gathers the matching files from disk without the lock, then assigns ids in one locked pass. The
// result is unsorted; list and scan sort it themselves.
std::vector<ListedFile> FileProvider::list_directory(const std::string& grant_id, const Directory& directory,
                                                     std::vector<LeftOutFile>* left_out) {
    const UniqueFd folder = open_directory_walk(directory.path);
    struct Found {
        std::string name;
        std::string_view kind;
        Fingerprint fingerprint;
    };
    std::vector<Found> found;
    std::size_t read = 0;
    read_entries(folder.get(), directory.path, [&](const char* name, unsigned char) {
        // Counts every name in the folder, listed kind or not, which bounds the work as well as
        // the result. With a limit of 10000 the 10001st name refuses the whole listing.
        if (++read > options_.max_entries) refuse(DIRECTORY_ENTRY_LIMIT);
        const auto kind = file_kind(name);
        // A name that is not UTF-8 cannot reach the page as text.
        if (!kind || !valid_utf8(name)) return;
        struct stat status {};
        // Examines the name itself, not what a link points to, so a link is recognised as one
        // below. A name that can no longer be examined, such as a file deleted meanwhile, is
        // skipped without a reason.
        if (::fstatat(folder.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
        // Only a regular file with exactly one name in the file system is listed. A link count of
        // 2 means the same data can be reached under another name.
        if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
            if (left_out) {
                left_out->push_back({name, S_ISLNK(status.st_mode)   ? "symbolic_link"
                                           : S_ISREG(status.st_mode) ? "hard_link"
                                                                     : "not_a_file"});
            }
            return;
        }
        found.push_back({name, *kind, fingerprint(status)});
    });
    std::vector<ListedFile> files;
    files.reserve(found.size());
    std::lock_guard lock(mutex_);
    for (auto& item : found) {
        // Path and fingerprint together form the key, so listing an unchanged file again returns
        // the id it had. An edited file has a new fingerprint and so gets a new id, while the old
        // id keeps the old fingerprint and fails its checks.
        const auto key = std::make_pair((directory.path / item.name).string(), item.fingerprint);
        std::string id;
        if (const auto known = entry_ids_.find(key); known != entry_ids_.end() && entries_.contains(known->second)) {
            id = known->second;
        } else {
            if (entries_.size() >= MAX_FILE_RECORDS) refuse(WINDOW_RECORD_LIMIT);
            id = new_id();
            entries_.emplace(id, Entry{grant_id, item.name, item.fingerprint});
            entry_ids_[key] = id;
        }
        // The kind is copied to a string and the name moved out, so the item must not be used
        // after this.
        files.push_back({id, std::move(item.name), std::string(item.kind), item.fingerprint.size});
    }
    return files;
}

// Rechecks the folder before listing it and refuses output folders, whose grant does not cover
// reading.
std::vector<ListedFile> FileProvider::list(const std::string& grant_id) {
    const Directory directory = recheck(grant_id);
    if (directory.purpose == OUTPUT_PURPOSE) refuse(OUTPUT_READ_DENIED);
    auto files = list_directory(grant_id, directory);
    sort_listing(files);
    return files;
}

std::optional<Entry> FileProvider::find_entry(const std::string& file_id) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(file_id);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

// Checks a file without reading it. A record held in memory has no fingerprint and no disk state
// to compare, so it passes once it is found.
void FileProvider::validate(const std::string& file_id) {
    const auto entry = find_entry(file_id);
    if (!entry) refuse(FILE_GRANT_EXPIRED);
    if (!entry->fingerprint) return;
    const Directory directory = recheck(entry->directory);
    try {
        const fs::path path = checked_path(directory.path / entry->name);
        if (!lies_directly_in(path, directory.path) || fingerprint(lstat_of(path)) != *entry->fingerprint) {
            refuse(AUDIO_CHANGED);
        }
    } catch (const std::system_error&) {
        refuse(AUDIO_INACCESSIBLE);
    }
}

// Returns bytes and digest from memory for captures and copies, otherwise from disk under the
// fingerprint taken at listing time.
std::pair<std::string, std::string> FileProvider::read(const std::string& file_id) {
    const auto entry = find_entry(file_id);
    if (!entry) refuse(FILE_GRANT_EXPIRED);
    if (!entry->fingerprint) {
        std::lock_guard lock(mutex_);
        // The record was looked up under an earlier lock, so the bytes may have been replaced
        // since; finding them in neither map counts as an expired grant.
        for (const auto* held : {&captured_, &copies_}) {
            const auto bytes = held->find(file_id);
            if (bytes != held->end()) return {bytes->second, zav_worker::sha256_hex(bytes->second)};
        }
        refuse(FILE_GRANT_EXPIRED);
    }
    try {
        const Directory directory = recheck(entry->directory);
        const fs::path path = checked_path(directory.path / entry->name);
        if (!lies_directly_in(path, directory.path)) refuse(OUTSIDE_DIRECTORY_GRANT);
        const std::string folded = lower(entry->name);
        // Each tier is capped by max_bytes, so a smaller option lowers them all. With the defaults
        // a .lab file may have 2000000 bytes, a .png 16000000 and a .wav 64000000.
        std::uint64_t limit = std::min(SMALL_READ_BYTES, options_.max_bytes);
        if (ends_with_any(folded, AUDIO_ENDINGS)) limit = options_.max_bytes;
        else if (ends_with_any(folded, MEDIUM_ENDINGS)) limit = std::min(MEDIUM_READ_BYTES, options_.max_bytes);
        std::string bytes = read_locked(path, directory.path, limit, *entry->fingerprint);
        // Checks the folder a second time, so bytes are not returned if it was replaced during the
        // read.
        recheck(entry->directory);
        std::string digest = zav_worker::sha256_hex(bytes);
        return {std::move(bytes), std::move(digest)};
    } catch (const std::system_error&) {
        refuse(UNREADABLE_REFRESH);
    }
}

// Serves the preview from the one-entry cache or makes it again, in both cases inside
// audio_stream. The cache is consulted there on purpose: a hit must pass the same grant and
// fingerprint checks as a new preview.
AudioPreview FileProvider::preview_made(const std::string& file_id, const PreviewRecipe& recipe) {
    std::optional<AudioPreview> made;
    bool cached = false;
    audio_stream(file_id, [&](LockedFile& file) {
        {
            std::lock_guard lock(mutex_);
            // The recipe must match too, since the same file mixed down or made under another byte
            // budget is a different preview.
            if (preview_cache_ && preview_cache_->file_id == file_id && preview_cache_->recipe == recipe) {
                made = preview_cache_->preview;
                cached = true;
                // Leaves only the lambda; audio_stream still does its closing recheck.
                return;
            }
        }
        // Made without the mutex, so other calls can go on while the audio is processed.
        made = preview_audio(file.fd(), recipe.max_bytes, recipe.preserve_channels);
    });
    std::lock_guard lock(mutex_);
    // A preview finished after close is still returned but not stored, so the cleared maps stay
    // empty.
    if (!cached && !closed_) {
        // The cache takes a copy, which must happen before the preview is moved out to the caller.
        preview_cache_ = CachedPreview{file_id, recipe, *made};
        preview_sources_[file_id] = recipe;
    }
    return std::move(*made);
}

AudioPreview FileProvider::preview_payload(const std::string& file_id) {
    return preview_made(file_id, PreviewRecipe{options_.max_bytes, true});
}

// Replaces the single cache entry and records the recipe, so that spectrogram_payload can remake
// the preview the same way later. A preview kept with preserve_channels false never equals the
// recipe of preview_payload, which then makes its own.
void FileProvider::keep_preview(const std::string& file_id, AudioPreview preview, std::uint64_t max_bytes,
                                bool preserve_channels) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const PreviewRecipe recipe{max_bytes, preserve_channels};
    preview_cache_ = CachedPreview{file_id, recipe, std::move(preview)};
    preview_sources_[file_id] = recipe;
}

nlohmann::json FileProvider::audio_preview(const std::string& file_id) {
    AudioPreview preview = preview_payload(file_id);
    return {{"base64", base64_standard(preview.payload)},
            {"sha256", preview.sha256},
            {"sourceDuration", preview.duration},
            {"previewNote", preview.note}};
}

bool FileProvider::has_preview_source(const std::string& file_id) const {
    std::lock_guard lock(mutex_);
    return preview_sources_.contains(file_id);
}

// Tries three sources in order: the file's known preview recipe, the trimmed form of a WAV, and
// the plain read. The last also serves files that are not WAV and pictures held in memory.
std::pair<std::string, std::string> FileProvider::spectrogram_payload(const std::string& file_id) {
    std::optional<PreviewRecipe> recipe;
    {
        std::lock_guard lock(mutex_);
        if (const auto known = preview_sources_.find(file_id); known != preview_sources_.end()) recipe = known->second;
    }
    if (recipe) {
        AudioPreview preview = preview_made(file_id, *recipe);
        return {std::move(preview.payload), std::move(preview.sha256)};
    }
    const auto entry = find_entry(file_id);
    if (!entry || !entry->fingerprint || !lower(entry->name).ends_with(".wav")) return read(file_id);
    std::optional<std::string> bytes;
    try {
        const Directory directory = recheck(entry->directory);
        const fs::path path = checked_path(directory.path / entry->name);
        if (!lies_directly_in(path, directory.path)) refuse(OUTSIDE_DIRECTORY_GRANT);
        with_locked(path, directory.path, *entry->fingerprint, [&](LockedFile& file) {
            // Held in an optional so that only the construction sits inside the try; errors from
            // reading later are not mistaken for a malformed header.
            std::optional<zav_worker::io::WavAudioReader> audio;
            try {
                audio.emplace(file.fd(), file.path());
            } catch (const std::invalid_argument&) {
                return;  // read whole below; the service names what is wrong with it
            }
            // Large chunks besides the samples (padding) are skipped, not read.
            if (audio->whole()) return;
            // Applies to the trimmed size, so a WAV whose file exceeds max_bytes because of
            // padding can still pass.
            if (audio->size() > options_.max_bytes) throw FileAccessError(std::string(PREVIEW_SIZE_LIMIT));
            std::string out(static_cast<std::size_t>(audio->size()), '\0');
            std::size_t filled = 0;
            // The reader may return fewer bytes than asked for, so it is called until the buffer
            // is full; zero means there is no more.
            while (filled < out.size()) {
                const std::size_t got = audio->read(out.data() + filled, out.size() - filled);
                if (got == 0) break;
                filled += got;
            }
            // Fewer bytes than the announced size would leave zeros at the end of the buffer, so
            // the result is refused.
            if (filled != out.size()) throw FileAccessError(std::string(CHANGED_DURING_READ));
            bytes = std::move(out);
        });
        // Needed only when bytes were taken here; otherwise read below makes its own checks.
        if (bytes) recheck(entry->directory);
    } catch (const std::system_error&) {
        refuse(UNREADABLE_REFRESH);
    }
    if (!bytes) return read(file_id);
    std::string digest = zav_worker::sha256_hex(*bytes);
    return {std::move(*bytes), std::move(digest)};
}

std::vector<ListedFile> FileProvider::scan(const std::string& grant_id) { return scan(grant_id, ScanRules{}); }

// Walks the tree with an explicit stack, so deep nesting does not use up the call stack. The
// visiting order does not matter, as the result is sorted at the end. Files get ordinary records
// tied to the grant of their own subfolder, so each can be read later by id alone.
std::vector<ListedFile> FileProvider::scan(const std::string& grant_id, const ScanRules& rules) {
    const Directory root = recheck(grant_id);
    if (root.purpose == OUTPUT_PURPOSE) refuse(rules.output_denied);
    const std::size_t max_items = rules.max_items != 0 ? rules.max_items : options_.max_entries;
    std::vector<std::pair<fs::path, std::string>> stack{{root.path, grant_id}};
    std::vector<ListedFile> result;
    std::size_t visited = 0;
    std::size_t entries_read = 0;
    while (!stack.empty()) {
        const auto [path, id] = stack.back();
        stack.pop_back();
        // The root counts as well: with a limit of 512 the 513th folder refuses the scan.
        if (++visited > MAX_SCAN_DIRECTORIES) refuse(rules.subfolder_limit);
        const Directory directory = recheck(id);
        // Empty for files directly in the root; for a root "/a" and folder "/a/b/c" it is "b/c/",
        // so "x.wav" becomes "b/c/x.wav".
        const std::string prefix = path == root.path ? std::string() : path.lexically_relative(root.path).generic_string() + "/";
        std::vector<LeftOutFile> left_here;
        for (auto& file : list_directory(id, directory, rules.left_out ? &left_here : nullptr)) {
            // Asked before the prefix is added, so the rule sees the plain name. A rejected file
            // does not count towards max_items.
            if (rules.keep && !rules.keep(file, directory.path / file.name)) continue;
            file.name = prefix + file.name;
            result.push_back(std::move(file));
            if (result.size() > max_items) refuse(rules.item_limit);
        }
        for (auto& left : left_here) {
            // Beyond this bound further left-out files are dropped silently; the scan itself goes
            // on.
            if (rules.left_out->size() >= MAX_LEFT_OUT_FILES) break;
            left.name = prefix + left.name;
            rules.left_out->push_back(std::move(left));
        }
        const UniqueFd folder = open_directory_walk(directory.path);
        std::vector<std::string> subfolders;
        read_entries(folder.get(), directory.path, [&](const char* name, unsigned char type) {
            // This count runs over all folders of the scan, whereas the one in list_directory
            // starts afresh for each folder.
            if (++entries_read > options_.max_entries) refuse(DIRECTORY_SCAN_BUDGET);
            // Some file systems do not report a type, so DT_UNKNOWN is let through and fstatat
            // decides.
            if (type != DT_DIR && type != DT_UNKNOWN) return;
            struct stat status {};
            if (::fstatat(folder.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return;
            if (!valid_utf8(name)) return;
            subfolders.emplace_back(name);
        });
        for (const auto& name : subfolders) {
            const fs::path child = checked_path(directory.path / name);
            const auto inside = child.lexically_relative(root.path);
            // For a root "/a/b", a child "/a/x" gives "../x", whose first part shows that it lies
            // outside; an empty result means no relative path exists.
            if (inside.empty() || *inside.begin() == "..") {
                throw std::runtime_error("Scanned folder lies outside its root: " + child.string());
            }
            struct stat status {};
            if (::stat(child.c_str(), &status) != 0) raise_io("stat", child, errno);
            const Identity child_identity = identity(status);
            std::string child_id;
            {
                std::lock_guard lock(mutex_);
                // Reuses the grant of a subfolder seen before, so repeated scans do not use up the
                // limit or change ids.
                for (const auto& [known_id, known] : directories_) {
                    if (known.path == child && known.purpose == root.purpose && known.identity == child_identity) {
                        child_id = known_id;
                        break;
                    }
                }
                if (child_id.empty()) {
                    if (directories_.size() >= MAX_SCAN_GRANTS) refuse(rules.grant_limit);
                    child_id = new_id();
                    directories_.emplace(child_id, Directory{child, root.purpose, child_identity});
                }
            }
            stack.emplace_back(child, child_id);
        }
    }
    // The walk can take a while, so the root is checked again before the list is returned.
    recheck(grant_id);
    sort_listing(result);
    return result;
}

// The common way to a listed WAV: it checks record, purpose and place, runs use on the locked file
// and rechecks the folder afterwards. What use produced should count only once this returns, since
// the last recheck may still refuse.
void FileProvider::audio_stream(const std::string& file_id, const std::function<void(LockedFile&)>& use,
                                const AudioStreamTexts& texts) {
    const auto entry = find_entry(file_id);
    if (!entry || !entry->fingerprint || !lower(entry->name).ends_with(".wav")) refuse(texts.grant_expired);
    try {
        const Directory directory = recheck(entry->directory);
        if (directory.purpose == OUTPUT_PURPOSE) refuse(texts.output_denied);
        const fs::path path = checked_path(directory.path / entry->name);
        if (!lies_directly_in(path, directory.path)) refuse(texts.outside);
        with_locked(path, directory.path, *entry->fingerprint, use);
        recheck(entry->directory);
    } catch (const std::system_error&) {
        refuse(texts.unreadable);
    }
}

std::string FileProvider::read_range(const std::string& file_id, std::uint64_t offset, std::uint64_t size) {
    const auto entry = find_entry(file_id);
    if (!entry || !entry->fingerprint) refuse(FILE_GRANT_EXPIRED);
    std::string out;
    try {
        const Directory directory = recheck(entry->directory);
        if (directory.purpose == OUTPUT_PURPOSE) refuse(FILE_GRANT_EXPIRED);
        const fs::path path = checked_path(directory.path / entry->name);
        if (!lies_directly_in(path, directory.path)) refuse(OUTSIDE_DIRECTORY_GRANT);
        with_locked(path, directory.path, *entry->fingerprint, [&](LockedFile& file) {
            // Must come before the subtraction below, which is unsigned and would wrap for an
            // offset past the end.
            if (offset > file.size()) throw FileAccessError(std::string(CHANGED_DURING_READ));
            // Cuts the request at the end of the file: for 1000 bytes, offset 900 and size 200
            // give 100 bytes. An offset equal to the file size gives an empty string.
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size() - offset)));
            std::size_t filled = 0;
            while (filled < out.size()) {
                // pread takes an explicit position and leaves the descriptor's own unchanged. It
                // may return less than asked for, hence the loop.
                const ssize_t got = ::pread(file.fd(), out.data() + filled, out.size() - filled,
                                            static_cast<off_t>(offset + filled));
                if (got < 0 && errno == EINTR) continue;
                // The length was bounded by the file size, so reaching the end early means the
                // file shrank.
                if (got <= 0) throw FileAccessError(std::string(CHANGED_DURING_READ));
                filled += static_cast<std::size_t>(got);
            }
        });
        recheck(entry->directory);
    } catch (const std::system_error&) {
        refuse(UNREADABLE_REFRESH);
    }
    return out;
}

// Only works out the path of a result and creates nothing. The name comes from the source WAV:
// "a.b.wav" gives "a.b.xlsx" or "a.b.zav.sqlite" in the granted folder.
fs::path FileProvider::output_target(const std::string& grant_id, const std::string& file_id, std::string_view format) {
    std::optional<Directory> grant;
    std::optional<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = directories_.find(grant_id); found != directories_.end()) grant = found->second;
        if (const auto found = entries_.find(file_id); found != entries_.end()) entry = found->second;
    }
    if (!grant || (grant->purpose != "input" && grant->purpose != "output") || !entry || !entry->fingerprint ||
        !lower(entry->name).ends_with(".wav") || (format != "xlsx" && format != "sqlite")) {
        refuse(OUTPUT_TYPE_OR_GRANT_INVALID);
    }
    recheck(entry->directory);
    const std::string stem = fs::path(entry->name).stem().string();
    const fs::path target = grant->path / (stem + (format == "xlsx" ? ".xlsx" : ".zav.sqlite"));
    struct stat status {};
    // lstat sees the name itself, so even a link to a missing file counts as an existing result.
    if (::lstat(target.c_str(), &status) == 0) refuse(SAME_NAME_RESULT_EXISTS);
    return target;
}

// Holds one screenshot at a time. The previous one loses its record along with its bytes, so its
// id expires at once.
ListedFile FileProvider::capture(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (closed_ || bytes.empty() || bytes.size() > MAX_CAPTURE_BYTES) refuse(CAPTURE_TOO_LARGE_OR_CLOSED);
    // The records must go first, because captured_ is what tells which ids to erase.
    for (const auto& [old_id, old_bytes] : captured_) entries_.erase(old_id);
    captured_.clear();
    const std::string id = new_id();
    // Taken before the bytes are moved into the map, after which their size can no longer be
    // relied on.
    const std::uint64_t size = bytes.size();
    entries_.emplace(id, Entry{"", std::string(CAPTURE_NAME), std::nullopt});
    captured_.emplace(id, std::move(bytes));
    return {id, std::string(CAPTURE_NAME), "image", size};
}

// Works like capture but in a map of its own, so a new copy does not remove the screenshot. Data
// it cannot hold gives nothing instead of a refusal.
std::optional<ListedFile> FileProvider::keep_copy(std::string name, std::string bytes) {
    std::lock_guard lock(mutex_);
    if (closed_ || bytes.empty() || bytes.size() > MAX_CAPTURE_BYTES) return std::nullopt;
    for (const auto& [old_id, old_bytes] : copies_) entries_.erase(old_id);
    copies_.clear();
    const std::string id = new_id();
    const std::uint64_t size = bytes.size();
    // The name is copied here because the return value below moves it out.
    entries_.emplace(id, Entry{"", name, std::nullopt});
    copies_.emplace(id, std::move(bytes));
    return ListedFile{id, std::move(name), "image", size};
}

// Clears the grants and records, so ids handed out earlier are no longer found. closed_ is set
// under the same lock, so calls that test it later, such as choose or capture, add nothing new.
void FileProvider::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    captured_.clear();
    copies_.clear();
    preview_cache_.reset();
    preview_sources_.clear();
    directories_.clear();
    entries_.clear();
    entry_ids_.clear();
}

}  // namespace zav_desktop
