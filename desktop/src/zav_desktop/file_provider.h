#pragma once
// The granted-file provider of one window.
//
// The page never names a path. The user picks a folder in a native dialog;
// the folder becomes a grant under a random id, and each file listed in it a
// file record under an id of its own. Every use checks again that the folder
// and the file are the ones granted (same place, same device and inode, same
// size and modification time, no link anywhere, one hard link), so an id
// stops working the moment its file is edited, moved or swapped.
//
//   FileProvider provider;
//   auto grant = provider.choose("input", [] { return pick_folder(); });
//   for (const auto& file : provider.list(grant->id)) ...
//   auto [bytes, sha256] = provider.read(file.id);
//
// The provider writes nothing; output goes through pinned directories
// (directory_io.h). One mutex guards its maps; file reads run outside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/annotation_audio.h"
#include "zav_desktop/file_access.h"

namespace zav_desktop {

inline constexpr std::uint64_t DEFAULT_MAX_BYTES = 64'000'000;
inline constexpr std::size_t DEFAULT_MAX_ENTRIES = 10'000;
inline constexpr std::size_t MAX_CHOSEN_GRANTS = 128;
inline constexpr std::size_t MAX_SCAN_GRANTS = 640;
inline constexpr std::size_t MAX_FILE_RECORDS = 30'000;
inline constexpr std::size_t MAX_SCAN_DIRECTORIES = 512;
inline constexpr std::uint64_t MEDIUM_READ_BYTES = 16'000'000;
inline constexpr std::uint64_t SMALL_READ_BYTES = 2'000'000;
inline constexpr std::uint64_t MAX_CAPTURE_BYTES = 16'000'000;
// Random bytes behind every id (32 characters of URL-safe Base64).
inline constexpr std::size_t ID_BYTES = 24;
inline constexpr std::string_view CAPTURE_NAME = "屏幕截图.png";

inline constexpr std::string_view DIRECTORY_CAPABILITY_UNAVAILABLE = "目录能力不可用。";
inline constexpr std::string_view SELECT_DIRECTORY = "请选择目录。";
inline constexpr std::string_view DIRECTORY_INACCESSIBLE = "目录不可访问。";
inline constexpr std::string_view TOO_MANY_CHOSEN_DIRECTORIES = "本次窗口选择的目录过多，请重新打开窗口。";
inline constexpr std::string_view DIRECTORY_GRANT_EXPIRED = "目录授权已失效，请重新选择。";
inline constexpr std::string_view DIRECTORY_CHANGED = "目录已变化，请重新选择。";
inline constexpr std::string_view DIRECTORY_NO_LONGER_ACCESSIBLE = "目录已不可访问。";
inline constexpr std::string_view OUTPUT_READ_DENIED = "输出目录没有读取授权。";
inline constexpr std::string_view DIRECTORY_ENTRY_LIMIT = "目录条目超过10000，请选择较小目录。";
inline constexpr std::string_view WINDOW_RECORD_LIMIT = "本次窗口文件记录过多，请重新打开窗口。";
inline constexpr std::string_view FILE_GRANT_EXPIRED = "文件授权已失效，请刷新列表。";
inline constexpr std::string_view AUDIO_CHANGED = "音频已变化，请刷新列表。";
inline constexpr std::string_view AUDIO_INACCESSIBLE = "音频已不可访问，请刷新列表。";
inline constexpr std::string_view OUTSIDE_DIRECTORY_GRANT = "文件超出目录授权。";
inline constexpr std::string_view UNREADABLE_REFRESH = "文件不可读取，请刷新列表。";
inline constexpr std::string_view SUBDIRECTORY_LIMIT = "子目录超过512，请选择较小目录。";
inline constexpr std::string_view CORPUS_SCAN_BUDGET = "语料文件超过扫描预算，请选择较小目录。";
inline constexpr std::string_view DIRECTORY_SCAN_BUDGET = "目录条目超过扫描预算，请选择较小目录。";
inline constexpr std::string_view DIRECTORY_GRANT_LIMIT = "目录授权数量超出预算，请重新打开窗口。";
inline constexpr std::string_view WAV_GRANT_EXPIRED = "WAV授权已失效，请刷新列表。";
inline constexpr std::string_view AUDIO_OUTSIDE_GRANT = "音频超出目录授权。";
inline constexpr std::string_view AUDIO_UNREADABLE = "音频不可读取，请刷新列表。";
inline constexpr std::string_view OUTPUT_TYPE_OR_GRANT_INVALID = "输出类型或授权不正确。";
inline constexpr std::string_view SAME_NAME_RESULT_EXISTS = "已有同名结果，请更换输出目录。";
inline constexpr std::string_view CAPTURE_TOO_LARGE_OR_CLOSED = "截图过大或窗口已关闭。";

struct Directory {
    std::filesystem::path path;  // absolute, resolved
    std::string purpose;         // "input", "output" or "association"
    Identity identity;
};

struct Entry {
    std::string directory;  // grant id; empty for a screenshot
    std::string name;
    std::optional<Fingerprint> fingerprint;  // none for a screenshot
};

struct Grant {
    std::string id;
    std::string label;
    std::string purpose;
};

struct ListedFile {
    std::string id;
    std::string name;  // a plain name, or a relative path with "/" in a scan
    std::string kind;
    std::uint64_t size = 0;
};

// A file of a listed kind that a listing leaves out, and why: "hard_link"
// (more than one name in the file system, so a save beside it could write
// through another name), "symbolic_link", or "not_a_file" (a device, a
// pipe, a socket). `name` is as a listing would show it.
inline constexpr std::size_t MAX_LEFT_OUT_FILES = 1000;
struct LeftOutFile {
    std::string name;
    std::string reason;
};

// The kind of a file by its lower-cased name ("audio", "textgrid", "lip",
// "lip_pickle", "lab", "parameter", "image", "video"), or nothing when it is
// not listed.
std::optional<std::string_view> file_kind(std::string_view name);

// What a recursive scan refuses with and which files it keeps. The defaults
// are the research listing's.
struct ScanRules {
    std::string_view output_denied = OUTPUT_READ_DENIED;
    std::string_view subfolder_limit = SUBDIRECTORY_LIMIT;
    std::string_view item_limit = CORPUS_SCAN_BUDGET;
    std::string_view grant_limit = DIRECTORY_GRANT_LIMIT;
    // Kept items allowed in all; 0: the provider's max_entries.
    std::size_t max_items = 0;
    // Whether to keep a listed file (its name still the plain name), given
    // its absolute path; empty keeps every listed file.
    std::function<bool(const ListedFile&, const std::filesystem::path&)> keep;
    // When set, receives the files of a listed kind that the scan leaves
    // out, with their reasons.
    std::vector<LeftOutFile>* left_out = nullptr;
};

// What opening a granted WAV refuses with. The defaults are the research
// preview's.
struct AudioStreamTexts {
    std::string_view grant_expired = WAV_GRANT_EXPIRED;
    std::string_view output_denied = OUTPUT_READ_DENIED;
    std::string_view outside = AUDIO_OUTSIDE_GRANT;
    std::string_view unreadable = AUDIO_UNREADABLE;
};

class FileProvider {
public:
    struct Options {
        std::uint64_t max_bytes = DEFAULT_MAX_BYTES;
        std::size_t max_entries = DEFAULT_MAX_ENTRIES;
    };
    using Picker = std::function<std::optional<std::filesystem::path>()>;

    FileProvider();
    explicit FileProvider(Options options);

    const std::string& session() const { return session_; }

    std::optional<Grant> choose(std::string_view purpose, const Picker& picker);
    // The folder most recently granted for `purpose` (for the window's own
    // dialogs to open in; the page never sees it), nothing before the first.
    std::optional<std::filesystem::path> last_chosen(std::string_view purpose) const;
    Directory directory(const std::string& grant_id);
    std::vector<ListedFile> list(const std::string& grant_id);
    void validate(const std::string& file_id);
    // The bytes and their SHA-256 (hexadecimal).
    std::pair<std::string, std::string> read(const std::string& file_id);
    // What a spectrogram preview of a file is made from: the bytes and their
    // SHA-256. For a file the page has a listening preview of
    // (preview_sources), that preview's bytes with the source's SHA-256,
    // made again when another file's preview has replaced it in the cache.
    // Otherwise the file itself under `read`'s checks and limits: read
    // whole, except a WAV whose other chunks are large (padding), which is
    // sent as its format and data chunks alone (io::WavAudioReader).
    std::pair<std::string, std::string> spectrogram_payload(const std::string& file_id);
    // The listening preview of a granted WAV with all channels kept
    // (annotation_audio.h), within max_bytes. The last one made is cached;
    // every call re-checks the grant through audio_stream.
    AudioPreview preview_payload(const std::string& file_id);
    // The same for the page: base64, sha256, sourceDuration, previewNote.
    nlohmann::json audio_preview(const std::string& file_id);
    // Whether a listening preview was made of this file id in this window.
    bool has_preview_source(const std::string& file_id) const;
    // Takes a listening preview made elsewhere from this file id (the
    // annotation editor's, within `max_bytes`, channels kept or mixed), so
    // that spectrograms of a recording over what a preview may read are
    // drawn from it; a preview made again is made the same way. The
    // listening preview above never takes it for its own (it keeps every
    // channel).
    void keep_preview(const std::string& file_id, AudioPreview preview, std::uint64_t max_bytes,
                      bool preserve_channels);
    std::vector<ListedFile> scan(const std::string& grant_id);
    // Lists a granted folder and every folder under it (links never
    // followed); each subfolder becomes a grant of the root's purpose.
    // Names are paths relative to the root joined by "/", sorted by their
    // case-folded form.
    std::vector<ListedFile> scan(const std::string& grant_id, const ScanRules& rules);
    // Up to `size` bytes at `offset` of a granted file of an input folder,
    // read under the fingerprint it was listed with (a file changed since
    // then is refused as every read here refuses it), the grant re-checked
    // before and after.
    std::string read_range(const std::string& file_id, std::uint64_t offset, std::uint64_t size);
    // Runs `use` on the locked stream of a granted WAV.
    void audio_stream(const std::string& file_id, const std::function<void(LockedFile&)>& use,
                      const AudioStreamTexts& texts = {});
    std::filesystem::path output_target(const std::string& grant_id, const std::string& file_id,
                                        std::string_view format);
    ListedFile capture(std::string bytes);
    // A picture the page made from a granted one (a copy scaled down to the
    // spectrogram-to-audio pixel bound), held in memory under `name` as a
    // capture is, until the next copy replaces it; at most
    // MAX_CAPTURE_BYTES. Nothing when the window has closed.
    std::optional<ListedFile> keep_copy(std::string name, std::string bytes);
    void close();

    std::size_t grant_count() const;
    // The record behind a file id (its grant, name and fingerprint), or
    // nothing for an unknown id. Nothing is checked on disk.
    std::optional<Entry> find_entry(const std::string& file_id);

private:
    struct Located {
        Entry entry;
        Directory directory;
    };
    Directory recheck(const std::string& grant_id);
    std::vector<ListedFile> list_directory(const std::string& grant_id, const Directory& directory,
                                           std::vector<LeftOutFile>* left_out = nullptr);
    std::string new_id();

    Options options_;
    std::string session_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::map<std::string, Directory> directories_;
    std::map<std::string, std::filesystem::path, std::less<>> last_chosen_;
    std::map<std::string, Entry> entries_;
    std::map<std::pair<std::string, Fingerprint>, std::string> entry_ids_;
    std::map<std::string, std::string> captured_;
    std::map<std::string, std::string> copies_;  // at most one
    // How a preview is made: its byte budget and whether it keeps every
    // channel.
    struct PreviewRecipe {
        std::uint64_t max_bytes = 0;
        bool preserve_channels = true;
        bool operator==(const PreviewRecipe&) const = default;
    };
    struct CachedPreview {
        std::string file_id;
        PreviewRecipe recipe;
        AudioPreview preview;
    };
    // The preview of `file_id` made by `recipe`, from the cache (one entry)
    // or made again under the grant's checks.
    AudioPreview preview_made(const std::string& file_id, const PreviewRecipe& recipe);
    std::optional<CachedPreview> preview_cache_;
    // Each previewed file id with the recipe of its last preview.
    std::map<std::string, PreviewRecipe> preview_sources_;
};

}  // namespace zav_desktop
