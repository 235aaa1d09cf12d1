#pragma once
// Translated manual packs: ZIP archives of JSON documents and images, each
// file listed with its SHA-256 in the pack's manifest, installed into the
// user's data folder and read back verified.
//
//   ManualPackManager packs(user_data_root() / "manual-packs");
//   json id = packs.invoke("importBegin", {{"spec", wanted}, {"bytes", size}})["id"];
//   packs.invoke("importChunk", {{"id", id}, {"offset", 0}, {"base64", piece}});   // 1 MiB pieces
//   json metadata = packs.invoke("importFinish", {{"id", id}});
//   json chapter = packs.invoke("readJson", {{"locale", "en"}, {"path", "chapters/intro.json"}});
//
// Layout of the root: index.json (the installed pack of each locale),
// index.commit.lock, packs/<locale>/<16 hex>-<32 hex>/, .downloads/ and
// .staging/. A new pack replaces the locale's entry of the index under the
// commit lock, and the folder it superseded is removed under that lock.
// Failures are ManualPackError, whose text is "manual.pack.<code>".
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::uint64_t PACK_MAX_ARCHIVE = 500'000'000;
inline constexpr std::uint64_t PACK_MAX_EXPANDED = 1'000'000'000;
inline constexpr std::uint64_t PACK_MAX_FILE = 64'000'000;
inline constexpr std::size_t PACK_MAX_FILES = 10'000;
inline constexpr std::uint64_t PACK_MAX_MANIFEST = 4'000'000;
inline constexpr std::size_t PACK_CHUNK = 1'048'576;
inline constexpr std::size_t PACK_CHUNK_BASE64 = 1'398'104;
inline constexpr std::uint64_t PACK_MAX_INDEX = (4'000'000 + 4'096) * 2;
inline constexpr std::uint64_t PACK_MIN_ARCHIVE = 22;
inline constexpr std::size_t PACK_OPEN_IMPORTS = 2;
inline constexpr double PACK_COMMIT_WAIT_SECONDS = 5;
inline constexpr std::string_view PACK_SCHEMA = "zav-manual-language-pack/1";
inline constexpr std::string_view MANUAL_SCHEMA = "zav-manual/1";
inline constexpr std::string_view PACK_LOCALES[] = {"en", "ja"};
inline constexpr std::string_view PACK_USER_AGENT = "Corvane-Manual/1";
inline constexpr double PACK_SOCKET_SECONDS = 30;
inline constexpr std::uint64_t PACK_READ_CACHE_BYTES = 16'000'000;
inline constexpr std::size_t PACK_MANIFEST_CACHE = 8;

class Transport;

class ManualPackError : public std::invalid_argument {
public:
    explicit ManualPackError(std::string code) : std::invalid_argument("manual.pack." + code), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// Whether `name` may be a file of a pack.
bool pack_path_allowed(std::string_view name);
// Refuses an SVG image that could act in the page: scripts, event
// attributes, foreignObject, document type declarations, or any reference
// outside the image itself. Answers whether the image is plain.
bool svg_plain(std::string_view text);

class ManualPackManager {
public:
    // `transport`: how packs are downloaded (default the updater's HTTPS
    // transport over the system's trust); `commit_wait`: how long a commit
    // waits for another process's.
    explicit ManualPackManager(std::filesystem::path root, std::shared_ptr<Transport> transport = nullptr,
                               double commit_wait = PACK_COMMIT_WAIT_SECONDS);
    ~ManualPackManager();
    ManualPackManager(const ManualPackManager&) = delete;
    ManualPackManager& operator=(const ManualPackManager&) = delete;

    // One action of the `files` object's manual_packs operation.
    nlohmann::json invoke(std::string_view action, const nlohmann::json& body);
    // Final: open imports are deleted and every later call is `cancelled`.
    void close();

    // Installs an archive file for `wanted`; the pack's metadata.
    nlohmann::json install_archive(const std::filesystem::path& archive, const nlohmann::json& wanted);
    // Downloads the wanted pack's `url` and installs it; an intact pack of the same
    // archive, version and source is answered without a download.
    nlohmann::json install(const nlohmann::json& wanted);

private:
    struct Import {
        std::filesystem::path file;
        nlohmann::json wanted;
        std::uint64_t declared = 0;
        std::uint64_t written = 0;
    };
    std::filesystem::path root() const;
    std::filesystem::path contained(const std::filesystem::path& path) const;
    void check_open();
    nlohmann::json list();
    nlohmann::json read(const std::string& locale, const std::string& path, bool asset);
    nlohmann::json import_begin(const nlohmann::json& body);
    nlohmann::json import_chunk(const nlohmann::json& body);
    nlohmann::json import_finish(const nlohmann::json& body);
    void import_cancel(const nlohmann::json& body);
    Import take_import(const nlohmann::json& body);
    nlohmann::ordered_json read_index();
    nlohmann::json commit(const std::string& locale, const std::filesystem::path& target, const std::string& archive_sha256,
                          const nlohmann::ordered_json& metadata);

    bool intact(const std::string& locale, const nlohmann::json& wanted, nlohmann::json& metadata);

    // What tells a file apart on disk: size, modification and change times
    // in nanoseconds, device and file number. Nothing when it is no plain file.
    struct Identity {
        std::uint64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        std::uint64_t device = 0;
        std::uint64_t number = 0;
        bool operator==(const Identity&) const = default;
    };
    static std::optional<Identity> identity_of(const std::filesystem::path& path);
    // The installed pack of a locale, its manifest checked against the index.
    struct Selected {
        std::filesystem::path folder;
        std::string manifest_sha256;
        nlohmann::json manifest;
    };
    Selected select(const std::string& locale);
    nlohmann::json cached_manifest(const std::filesystem::path& file, const std::string& sha256);
    std::string verified_bytes(const std::filesystem::path& file, const std::string& sha256);
    // The identities of every file the manifest lists, by name.
    std::vector<std::pair<std::string, Identity>> fingerprints(const std::filesystem::path& folder,
                                                               const nlohmann::json& manifest);
    void record_verified(const std::string& locale);
    void drop_caches();

    struct CachedBytes {
        std::filesystem::path path;
        Identity identity;
        std::string sha256;
        std::string bytes;
    };
    struct CachedManifest {
        std::filesystem::path path;
        Identity identity;
        std::string sha256;
        nlohmann::json manifest;
    };
    struct VerifiedPack {
        std::filesystem::path folder;
        std::string manifest_sha256;
        std::vector<std::pair<std::string, Identity>> files;
    };

    std::filesystem::path root_;
    std::shared_ptr<Transport> transport_;
    double commit_wait_;
    std::mutex imports_lock_;
    std::mutex install_lock_;
    bool closed_ = false;
    std::map<std::string, Import> imports_;
    // Guards the caches below; none of them is ever trusted without the
    // file's identity matching.
    std::mutex cache_lock_;
    std::list<CachedBytes> read_cache_;  // most recently used first
    std::uint64_t read_cache_bytes_ = 0;
    std::list<CachedManifest> manifest_cache_;
    std::optional<std::pair<Identity, nlohmann::ordered_json>> index_cache_;
    std::map<std::string, VerifiedPack> verified_;
};

}  // namespace zav_desktop
