#pragma once
// The updater's release discovery: versions, the URL allow list, the HTTPS
// transport, both release sources and the update check with its state file.
//
//   UpdateService service({.state_root = dir});
//   nlohmann::json result = service.check({.manual = true});
//   if (result["status"] == "available") ... result["candidate"]["id"] ...
//
// Every URL the updater opens passes `safe_url` for its purpose before the
// request and again for every redirect target before that is followed: the
// transport never lets the HTTP client follow a redirect on its own.
// Failures are UpdateError: an upper-case code and the Chinese text of a
// catalogue key of `errors.updates.*`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/update_signatures.h"
#include "zav_desktop/update_versions.h"

namespace zav_desktop {

// ---- built-in settings ------------------------------------------------------

inline constexpr std::string_view MAKER_HOSTS[] = {"corvane.app", "www.corvane.app"};
inline constexpr std::string_view GITHUB_API_HOST = "api.github.com";
inline constexpr std::string_view GITHUB_WEB_HOST = "github.com";
inline constexpr std::string_view GITHUB_REPOSITORY = "corvane/corvane";
inline constexpr std::string_view GITHUB_ASSET_HOSTS[] = {"objects.githubusercontent.com",
                                                         "release-assets.githubusercontent.com"};
inline constexpr std::string_view TRACE_HOST = "www.cloudflare.com";
inline constexpr std::string_view TRACE_PATH = "/cdn-cgi/trace";
inline constexpr std::string_view UPDATER_USER_AGENT = "Corvane-Updater/1";

inline constexpr double CHECK_INTERVAL_SECONDS = 21'600;
inline constexpr double PROMPT_INTERVAL_SECONDS = 86'400;
inline constexpr std::uint64_t MAX_PACKAGE_SIZE = 8'589'934'592ULL;
inline constexpr std::size_t FEED_LIMIT_BYTES = 2'097'152;
inline constexpr double FEED_TIMEOUT_SECONDS = 8;
inline constexpr std::size_t TRACE_LIMIT_BYTES = 8'192;
inline constexpr double TRACE_TIMEOUT_SECONDS = 3;
inline constexpr int GITHUB_PAGE_SIZE = 100;
inline constexpr int GITHUB_MAX_PAGES = 10;
inline constexpr double GITHUB_LIST_SECONDS = 30;
inline constexpr std::size_t MAX_MANIFEST_PACKAGES = 16;
inline constexpr std::size_t MAX_INDEX_RELEASES = 1'000;
inline constexpr std::size_t MAX_NOTES_CHARACTERS = 50'000;
inline constexpr std::size_t MAX_PUBLISHED_CHARACTERS = 80;
inline constexpr std::size_t MAX_PACKAGE_NAME_CHARACTERS = 160;
inline constexpr std::size_t READ_PIECE_BYTES = 65'536;
inline constexpr int MAX_REDIRECTS = 10;

inline constexpr std::string_view RELEASE_SCHEMA = "zav-release/1";
inline constexpr std::string_view RELEASE_INDEX_SCHEMA = "zav-release-index/1";
inline constexpr std::string_view RELEASE_MANIFEST_ASSET = "zav-release.json";
inline constexpr std::string_view STATE_FILE = "state.json";

// ---- failures ---------------------------------------------------------------

// A reply outside 200..299 that is not a followed redirect.
class HttpStatusError : public std::runtime_error {
public:
    explicit HttpStatusError(int status)
        : std::runtime_error("HTTP " + std::to_string(status)), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A connection, TLS, socket or time-out failure of the transport.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The page's cancel flag; tested between pieces of every long operation.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// CANCELLED when `cancel` is set.
void check_cancelled(const CancelFlag& cancel);

// {"code", "message"} plus `display` {"key": "native.errors.updates.<name>"}
// when the message is a catalogue text.
nlohmann::json update_error_fields(const UpdateError& error);
// The catalogue name of a zh-CN updater message, or empty.
std::string_view update_message_key(std::string_view message);

// ---- URLs -------------------------------------------------------------------

// Purposes: "region", "server", "github", "download", and for manual
// packs "manual" (a first request) and "manual-redirect". Answers the URL's
// lower-case host; URL_INVALID when it may not be opened for the purpose.
std::string safe_url(std::string_view url, std::string_view purpose);

// ---- transport --------------------------------------------------------------

struct TransportReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, the final reply's
    std::string url;                             // the URL that answered
};

struct TransportRequest {
    std::string url;
    std::string purpose;
    // Connect and silence limit: a reply that sends nothing for this long fails.
    double socket_timeout_seconds = FEED_TIMEOUT_SECONDS;
    // Called with each piece of the final reply's body; may throw to stop.
    std::function<void(std::string_view)> on_body;
    // Called with the final reply's head before its body; may throw to stop.
    std::function<void(const TransportReply&)> on_head;
    // Called at least once a second while the request runs; may throw to stop.
    std::function<void()> on_tick;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // The purpose redirect targets are checked for; empty: `purpose`.
    std::string redirect_purpose;
    // Empty: the updater's own.
    std::string user_agent;
};

class Transport {
public:
    virtual ~Transport() = default;
    // One GET with the updater's headers, following redirects that pass the
    // allow list. Throws UpdateError, HttpStatusError, NetworkError or what a
    // callback threw.
    virtual TransportReply open(const TransportRequest& request) = 0;
};

struct HttpsOptions {
    // PEM bundle to trust instead of the system's (tests).
    std::optional<std::filesystem::path> ca_file;
    // libcurl CONNECT_TO entries "HOST:443:127.0.0.1:PORT" (tests map the
    // real host names onto loopback servers).
    std::vector<std::string> connect_to;
};

class HttpsTransport : public Transport {
public:
    explicit HttpsTransport(HttpsOptions options = {}) : options_(std::move(options)) {}
    TransportReply open(const TransportRequest& request) override;

private:
    HttpsOptions options_;
};

// ---- the service --------------------------------------------------------------

struct Package {
    std::string kind;
    std::string name;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string source;
    nlohmann::json public_view() const;
};

struct Release {
    SemVer version;
    std::string source;
    std::string notes;
    std::string published_at;
    std::vector<Package> packages;
};

struct Candidate {
    std::string id;
    Release release;
    std::vector<Package> packages;  // download order
};

struct UpdateServiceOptions {
    std::optional<std::string> current_version;           // default: this program's version
    std::optional<std::filesystem::path> data_root;       // default: update_directory()
    std::optional<std::filesystem::path> state_root;      // default: data_root when given, else user data/updates
    std::shared_ptr<Transport> transport;                 // default: HttpsTransport
    std::function<double()> wall_clock;                   // seconds since the epoch
    std::function<double()> monotonic_clock;              // seconds
    std::function<std::optional<std::string>()> system_country;
    double check_interval = CHECK_INTERVAL_SECONDS;
    std::string package_kind = "portable";
    // Takes the verified file and the package kind; what it answers is apply's answer.
    std::function<nlohmann::json(const std::filesystem::path&, const std::string&)> apply_handler;
    std::optional<TrustedKeys> trusted_keys;              // default: trusted_update_keys()
    // The system this program runs on ("linux-x64", this_system_platform());
    // default: the packages' own, PACKAGE_PLATFORM. Packages are only ever
    // for PACKAGE_PLATFORM, so on another system none can be installed and
    // none is downloaded.
    std::optional<std::string> system_platform;
};

// The one platform whose packages the release sources are read for.
inline constexpr std::string_view PACKAGE_PLATFORM = "windows-x64";
// The platform this build runs on, in the release sources' spelling
// ("windows-x64", "linux-x64", "macos-arm64", ...).
std::string this_system_platform();

// A package verified by this process.
struct VerifiedDownload {
    std::filesystem::path file;
    Package package;
    std::string version;
};

inline constexpr std::size_t DOWNLOAD_PIECE_BYTES = 262'144;
inline constexpr double DOWNLOAD_DEADLINE_SECONDS = 1'800;
inline constexpr double MAINTENANCE_INTERVAL_SECONDS = 3'600;

struct DownloadRequest {
    nlohmann::json candidate_id;
    nlohmann::json kind = nullptr;  // null: the installation's
    nlohmann::json confirmed = false;
    CancelFlag cancel;
    std::function<void(const nlohmann::json&)> progress;
};

struct CheckRequest {
    nlohmann::json manual = false;
    nlohmann::json source = nullptr;
    nlohmann::json channel = nullptr;
    CancelFlag cancel;
};

class UpdateService {
public:
    explicit UpdateService(UpdateServiceOptions options = {});

    nlohmann::json preferences();
    nlohmann::json set_preferences(const nlohmann::json& value);
    nlohmann::json region(const CancelFlag& cancel = {});
    nlohmann::json check(const CheckRequest& request = {});
    nlohmann::json acknowledge_notice(const nlohmann::json& candidate_id);

    // Downloads the candidate's package of the installation's kind, trying
    // each source's identical package in turn; the download result.
    nlohmann::json download(const DownloadRequest& request);
    // The verified file of this process's download, hashed again.
    std::filesystem::path resolve_download(const nlohmann::json& download_id);
    // The one verified download of this process whose file is `file`;
    // nothing when none or more than one is.
    std::optional<VerifiedDownload> verified_download(const std::filesystem::path& file) const;
    // Re-verifies the download and hands it to the apply handler.
    nlohmann::json apply(const nlohmann::json& download_id, const nlohmann::json& confirmed);
    // The hourly sweep of the update root on its own thread (once).
    void start_maintenance();
    void stop_maintenance();
    ~UpdateService();

    const SemVer& current_version() const { return current_; }
    const std::filesystem::path& data_root() const { return data_root_; }
    const std::filesystem::path& state_root() const { return state_root_; }
    std::optional<Candidate> candidate(const std::string& id);

    // The bounded read of one reply body (RESPONSE_TOO_LARGE past `limit`,
    // TIMEOUT past `timeout_seconds`, CANCELLED).
    std::string read(const std::string& url, std::string_view purpose, std::size_t limit = FEED_LIMIT_BYTES,
                     double timeout_seconds = FEED_TIMEOUT_SECONDS, const CancelFlag& cancel = {},
                     std::string_view timeout_message = {});
    nlohmann::json read_json(const std::string& url, std::string_view purpose, const CancelFlag& cancel = {},
                             double timeout_seconds = FEED_TIMEOUT_SECONDS, std::string_view timeout_message = {});

    // The two sources (the accepted releases in the order read).
    std::vector<Release> server_releases(const std::string& channel, const CancelFlag& cancel = {});
    std::vector<Release> github_releases(const std::string& channel, const CancelFlag& cancel = {});
    // Manifest acceptance: nothing when the manifest is skipped.
    std::optional<Release> accept_manifest(const nlohmann::json& manifest, const std::string& source,
                                           const std::string& channel);

private:
    nlohmann::json preferences_locked() const;
    std::string channel_preference() const;
    std::string source_preference() const;
    void write_state_locked();
    Package accept_package(const nlohmann::json& kind, const nlohmann::json& name, const nlohmann::json& size,
                           const nlohmann::json& digest, const nlohmann::json& url, const std::string& source);
    nlohmann::json deferred(const std::string& reason) const;
    nlohmann::json download_package(const Package& package, const CancelFlag& cancel,
                                    const std::function<void(const nlohmann::json&)>& progress, const std::string& version);
    std::vector<std::string> verified_ids() const;

    SemVer current_;
    std::filesystem::path data_root_;
    std::filesystem::path state_root_;
    std::shared_ptr<Transport> transport_;
    std::function<double()> wall_clock_;
    std::function<double()> monotonic_clock_;
    std::function<std::optional<std::string>()> system_country_;
    double check_interval_;
    std::string package_kind_;
    std::string system_platform_;
    std::function<nlohmann::json(const std::filesystem::path&, const std::string&)> apply_handler_;
    TrustedKeys keys_;

    std::mutex check_lock_;
    mutable std::recursive_mutex state_lock_;
    nlohmann::ordered_json state_;
    std::set<std::string> keys_run_;
    nlohmann::json last_result_;
    std::map<std::string, Candidate> candidates_;
    std::map<std::string, VerifiedDownload> downloads_;
    std::mutex maintenance_lock_;
    std::condition_variable maintenance_wake_;
    bool maintenance_stop_ = false;
    std::thread maintenance_;
};

}  // namespace zav_desktop
