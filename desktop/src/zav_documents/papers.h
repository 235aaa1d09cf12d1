#pragma once
// The paper library's catalogue and store.
//
// The catalogue (`zav-papers/1`) lists the curated papers of module M18 with
// their PDFs; `validate_catalog` checks one strictly and never repairs it.
// `PaperService` keeps a store folder: the accepted catalogue, the user's
// preferences, and every downloaded PDF once under its SHA-256 digest
// (`files/<sha256>.pdf`). It fetches from the paper host without following
// redirects and places a PDF only after its size, digest and `%PDF-` start
// were checked.
//
//   zav_documents::PaperService service(store_folder);
//   service.refresh(cancel);                          // catalogue from the host
//   service.download("0001-01-01", cancel, progress); // every missing PDF
//   nlohmann::ordered_json status = service.status();
//
// Every refusal is a PaperError whose text is the message the user sees;
// network, HTTP and file-system failures pass through as other exceptions.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class QPdfDocument;

namespace zav_documents {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CATALOG_SCHEMA = "zav-papers/1";
// Largest PDF of the catalogue, in bytes.
inline constexpr std::int64_t MAX_FILE = 50'000'000;
// Records of both catalogue arrays together.
inline constexpr std::size_t MAX_CATALOG_RECORDS = 10'000;
inline constexpr std::size_t MAX_ID_LENGTH = 80;
inline constexpr std::size_t MAX_RECORD_TEXT = 12'000;
inline constexpr std::size_t MAX_SOURCE_URL = 2'048;
inline constexpr std::size_t MAX_JOURNAL_TEXT = 1'000;
inline constexpr std::size_t MAX_NOTICE_TEXT = 1'000;
inline constexpr std::size_t MAX_ABSTRACT = 40'000;

// The hosts named by the address forms of the catalogue.
inline constexpr std::string_view PREPRINT_HOST = "arxiv.org";
inline constexpr std::string_view DOI_BASE_URL = "https://doi.org/";

struct License {
    std::string_view id;
    std::string_view url;
};
inline constexpr std::array<License, 3> LICENSES{{
    {"CC-BY-4.0", "https://creativecommons.org/licenses/by/4.0/"},
    {"CC-BY-SA-4.0", "https://creativecommons.org/licenses/by-sa/4.0/"},
    {"CC0-1.0", "https://creativecommons.org/publicdomain/zero/1.0/"},
}};

// The user-facing texts of the paper library.
namespace paper_text {
inline constexpr std::string_view DATE_INVALID = "日期格式无效。";
inline constexpr std::string_view CATALOG_INVALID = "论文目录版本或大小无效。";
inline constexpr std::string_view ID_INVALID = "论文编号重复或无效。";
inline constexpr std::string_view TEXT_INCOMPLETE = "论文署名或说明不完整。";
inline constexpr std::string_view SOURCE_INVALID = "原文版本链接无效。";
inline constexpr std::string_view JOURNAL_INCOMPLETE = "期刊出处不完整。";
inline constexpr std::string_view JOURNAL_INVALID = "期刊出处无效。";
inline constexpr std::string_view JOURNAL_DATE_INVALID = "期刊发表日期无效。";
inline constexpr std::string_view JOURNAL_DOI_MISMATCH = "期刊DOI与原文链接不一致。";
inline constexpr std::string_view JOURNAL_IN_PREPRINTS = "期刊论文应放在期刊目录中。";
inline constexpr std::string_view LICENSE_INVALID = "论文缺少可共享、可改编的已审核许可。";
inline constexpr std::string_view ASSET_FIELDS = "论文文件字段无效。";
inline constexpr std::string_view ASSET_PATH = "论文文件路径无效。";
inline constexpr std::string_view ASSET_CHECK = "论文文件校验信息无效。";
inline constexpr std::string_view ABSTRACT_INVALID = "论文摘要或分析无效。";
inline constexpr std::string_view NOTICE_FIELDS = "栏目说明字段无效。";
inline constexpr std::string_view NOTICE_ID = "栏目说明编号无效。";
inline constexpr std::string_view NOTICE_CREDITS = "栏目说明署名无效。";
inline constexpr std::string_view NOTICE_PATH = "栏目说明文件路径无效。";
inline constexpr std::string_view NOTICE_CHECK = "栏目说明文件校验信息无效。";

inline constexpr std::string_view FIRST_LAUNCH_BUSY = "首次启动日期正在写入，请重新打开论文模块。";
inline constexpr std::string_view LOCAL_CATALOG_UNREADABLE = "本机目录无法读取，请刷新论文目录。";
inline constexpr std::string_view REDIRECTED = "论文服务器发生重定向，请稍后重试。";
inline constexpr std::string_view ADDRESS_MISMATCH = "论文下载地址不匹配。";
inline constexpr std::string_view DOWNLOAD_CANCELLED = "下载已取消，已完成的论文保留。";
inline constexpr std::string_view TOO_LARGE = "论文文件超过大小限制。";
inline constexpr std::string_view NOTICE_INTEGRITY = "栏目说明完整性校验失败，请稍后重试。";
inline constexpr std::string_view FETCH_CANCELLED = "获取已取消。";
inline constexpr std::string_view PAPER_INTEGRITY = "论文完整性校验失败，请刷新目录后重试。";
inline constexpr std::string_view SELECTION_INVALID = "勾选论文无效。";
inline constexpr std::string_view SELECTION_UNAVAILABLE = "勾选论文不在当前可获取目录中。";
inline constexpr std::string_view RECOMMENDATION_MISSING = "推荐论文不存在，请刷新目录。";
inline constexpr std::string_view CACHE_LINKED = "下载缓存包含链接，已停止删除。";
inline constexpr std::string_view CACHE_RESTORED =
    "缓存文件正在使用或无法删除，已恢复原位置。请关闭其他阅读窗口后重试。";
inline constexpr std::string_view CACHE_PARTIAL =
    "缓存移除未完成，部分文件仍在暂存位置，批注保留。请关闭其他阅读窗口后重试获取。";
inline constexpr std::string_view CACHE_NOT_RELEASED = "论文已移除，但部分占用缓存暂未释放。批注仍保留。";
inline constexpr std::string_view PREFERENCES_UNREADABLE = "论文偏好无法读取，记录已保留。";
inline constexpr std::string_view AUTO_RECEIVE_INVALID = "自动获取设置无效。";
inline constexpr std::string_view INTERVAL_INVALID = "检查间隔应为 0.25 至 720 小时。";
inline constexpr std::string_view FOLDER_NAME_INVALID = "收藏夹名称无效。";
inline constexpr std::string_view FOLDER_EXISTS = "同名收藏夹已存在。";
inline constexpr std::string_view COLLECT_INVALID = "论文或收藏夹不存在。";
inline constexpr std::string_view FOLDER_UNKNOWN = "请选择已有的收藏夹。";
inline constexpr std::string_view LANGUAGE_INVALID = "论文语言无效。";
inline constexpr std::string_view ASSET_UNAVAILABLE = "论文尚未下载或文件损坏，请重新获取。";
}  // namespace paper_text

// A refusal of the paper library; the text is the message shown to the user.
class PaperError : public std::invalid_argument {
public:
    explicit PaperError(std::string_view message) : std::invalid_argument(std::string(message)) {}
};

// The catalogue itself, unchanged, when it is a valid `zav-papers/1`
// catalogue; a PaperError naming the first fault otherwise (a date that
// has the right form but names no calendar day fails as std::invalid_argument).
const Json& validate_catalog(const Json& catalog);
// `papers` followed by `journalPapers`: the catalogue order.
std::vector<const Json*> catalog_papers(const Json& catalog);
// "original", "translation" and, with an analysis PDF, "analysis"; the
// column notice presented as a record has "original" only.
std::vector<std::string> asset_kinds(const Json& record);
// The PDF asset of `record` for a request language ("analysis" names
// `analysisPdf`); a PaperError for another language, std::out_of_range
// when the record lacks that asset.
const Json& paper_asset(const Json& record, std::string_view language);
// The text of a `YYYY-MM-DD` date.
std::string iso_date(const Json& value);
// Whether `text` is a paper id: 1 to 80 letters, digits, `_` and `-`.
bool paper_id(const Json& value);
// `value` as UTF-8 JSON with two-space indentation, written to an exclusive
// sibling "<name>.<32 hex>.tmp", synced and moved over `path`.
void atomic_json(const std::filesystem::path& path, const Json& value);

// ---- the paper host ------------------------------------------------------------

// The maker's paper host; the catalogue is BASE_URL + "catalog.json".
inline constexpr std::string_view BASE_URL = "https://papers.corvane.org/papers/";
inline constexpr std::string_view USER_AGENT = "Corvane-Papers/1";
inline constexpr std::chrono::seconds FETCH_TIMEOUT{15};
inline constexpr std::size_t READ_PIECE = 65'536;
inline constexpr std::size_t MAX_CATALOG_BYTES = 4'000'000;

// What an HTTP GET answered.
struct HttpAnswer {
    long status = 0;
    std::string final_url;
};

// GET without following redirects. Body pieces go to `body`, which answers
// false to stop the transfer; the opener then returns normally with what it
// had. Network failures throw (not a PaperError).
class HttpOpener {
public:
    virtual ~HttpOpener() = default;
    virtual HttpAnswer get(const std::string& url, const std::vector<std::string>& headers,
                           std::chrono::milliseconds timeout,
                           const std::function<bool(std::string_view)>& body) = 0;
};

// The opener over libcurl: HTTPS only, certificates verified, no redirect.
struct CurlOpenerOptions {
    // A certificate authority file in place of the system's (tests).
    std::optional<std::filesystem::path> ca_file;
    // CURLOPT_RESOLVE entries "host:port:address" (tests map the host to loopback).
    std::vector<std::string> resolve;
    // CURLOPT_CONNECT_TO entries "host:port:address:port" (the same, with another port).
    std::vector<std::string> connect_to;
};
std::unique_ptr<HttpOpener> curl_opener(CurlOpenerOptions options = {});
// A test machine's paper host: a certificate authority file and one
// CURLOPT_CONNECT_TO entry that sends the real host name's connections to a
// loopback port. Only both together take effect; the address, the host name
// and its certificate checks stay as they are.
inline constexpr std::string_view PAPER_HOST_CA_ENVIRONMENT = "ZAV_PAPER_HOST_CA";
inline constexpr std::string_view PAPER_HOST_CONNECT_ENVIRONMENT = "ZAV_PAPER_HOST_CONNECT";
CurlOpenerOptions paper_host_options();

// ---- the store ----------------------------------------------------------------

inline constexpr std::chrono::milliseconds FIRST_LAUNCH_LOCK_WAIT{5'000};
inline constexpr std::size_t MAX_VERIFIED_ENTRIES = 20'000;
inline constexpr std::size_t MAX_REMOVED_RECOMMENDATIONS = 10'000;
inline constexpr std::size_t MAX_SELECTION = 10'000;
inline constexpr std::size_t MAX_FOLDER_NAME = 80;
inline constexpr double MIN_INTERVAL_HOURS = 0.25;
inline constexpr double MAX_INTERVAL_HOURS = 720.0;
inline constexpr double DEFAULT_INTERVAL_HOURS = 6.0;
inline constexpr std::size_t MAX_LOCAL_DIGESTS = 1'000;

inline constexpr std::string_view ANNOTATION_SCHEMA = "zav-paper-annotations/1";
inline constexpr std::size_t MAX_ANNOTATIONS = 1'000;
inline constexpr std::size_t MAX_ANNOTATION_RECTS = 200;
inline constexpr std::size_t MAX_ANNOTATION_TEXT = 5'000;
inline constexpr int MAX_ANNOTATION_PAGE = 1'000;
inline constexpr double MAX_RECT_EXTENT = 1.002;
inline constexpr std::chrono::milliseconds ANNOTATION_LOCK_WAIT{3'000};
inline constexpr std::string_view ANNOTATION_AUTHOR = "Corvane 个人批注";
inline constexpr int MIN_RENDER_WIDTH = 400;
inline constexpr int MAX_RENDER_WIDTH = 4'096;
inline constexpr int MAX_RENDER_SIDE = 6'144;
inline constexpr long long MAX_RENDER_PIXELS = 16'777'216;
inline constexpr double MIN_PAGE_RATIO = 0.1;
inline constexpr double MAX_PAGE_RATIO = 5.0;
inline constexpr int MAX_DOCUMENT_PAGES = 1'000;
inline constexpr std::size_t MAX_OPEN_DOCUMENTS = 2;
inline constexpr std::size_t MAX_RENDER_RESULTS = 12;
inline constexpr std::size_t MAX_RENDER_CHARACTERS = 48'000'000;

namespace paper_text {
inline constexpr std::string_view ANNOTATIONS_UNREADABLE = "批注记录无法读取，原记录已保留。请先备份并检查记录。";
inline constexpr std::string_view ANNOTATION_FORMAT = "批注格式无效。";
inline constexpr std::string_view ANNOTATION_ID = "批注编号无效。";
inline constexpr std::string_view ANNOTATION_PARAMETERS = "批注参数无效。";
inline constexpr std::string_view ANNOTATION_TEXT = "批注文字超过上限。";
inline constexpr std::string_view ANNOTATION_RECTS = "选区过长，请分段标记。";
inline constexpr std::string_view ANNOTATION_COORDINATES = "批注坐标无效。";
inline constexpr std::string_view ANNOTATION_BUSY = "批注正在由另一窗口保存，请稍后重试。";
inline constexpr std::string_view ANNOTATION_STALE = "批注已在另一窗口更改。请重新载入批注后重试，当前输入仍保留。";
inline constexpr std::string_view ANNOTATION_OPERATION = "批注操作无效。";
inline constexpr std::string_view ANNOTATION_FULL = "此 PDF 已有 1000 条批注，请导出整理后再添加。";
inline constexpr std::string_view EXPORT_TARGET = "请选择 PDF 保存位置。";
inline constexpr std::string_view EXPORT_OVER_ORIGINAL = "请另存副本，不能覆盖下载的原文件。";
inline constexpr std::string_view EXPORT_PAGE = "批注页码与 PDF 不匹配。";
inline constexpr std::string_view RENDER_PARAMETERS = "阅读参数无效。";
inline constexpr std::string_view PDF_UNREADABLE = "PDF 无法读取。";
inline constexpr std::string_view PAGE_OUT_OF_RANGE = "页码超出范围。";
inline constexpr std::string_view PAGE_SIZE_UNSUPPORTED = "PDF 页面尺寸不受支持。";
inline constexpr std::string_view RENDER_FAILED = "PDF 页面渲染失败。";
// What a user sees of a failure that is not a paper failure (a file system
// or reader fault); its own text, which names files, goes to the log only.
inline constexpr std::string_view OPERATION_INCOMPLETE = "论文操作未完成，请刷新目录后重试。";
}  // namespace paper_text

// Whether cancellation was asked.
using CancelFlag = std::function<bool()>;
struct DownloadProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;
// Today's local date, `YYYY-MM-DD`.
using Clock = std::function<std::string()>;
std::string local_today();

class PersonalPaperLibrary;

class PaperService {
public:
    // Creates the store folder and its `files`, fixes the first-launch date
    // and reads the stored catalogue. `opener` defaults to curl_opener(),
    // `base_url` to BASE_URL.
    explicit PaperService(const std::filesystem::path& store, Clock clock = {},
                          std::unique_ptr<HttpOpener> opener = {}, std::string base_url = std::string(BASE_URL));
    ~PaperService();
    PaperService(const PaperService&) = delete;
    PaperService& operator=(const PaperService&) = delete;

    const std::filesystem::path& store() const { return store_; }
    std::string first_launch() const { return first_launch_; }

    Json status();
    Json notice();
    Json preferences();
    Json set_auto_receive(const Json& value);
    Json set_interval(const Json& hours);
    Json refresh(const CancelFlag& cancel);
    Json download(const Json& since, const CancelFlag& cancel, const ProgressCallback& progress,
                  const std::optional<Json>& ids = std::nullopt);
    Json remove_download(const std::string& id);
    Json recommendation_folder(const Json& name);
    Json collect_recommendation(const Json& id, const Json& folder);
    Json delete_recommendation_folder(const Json& name);
    Json asset(const std::string& id, const Json& language);

    // The personal library of the stored root, its listing, and choosing it.
    PersonalPaperLibrary& library();
    Json library_status();
    Json set_library_root(const std::filesystem::path& folder);

    // Annotations kept beside the store, one record per PDF content.
    Json annotations(const std::string& id, const Json& language);
    static void validate_annotation(const Json& item);
    Json save_annotation(const std::string& id, const Json& language, const Json& revision, const Json& item,
                         const Json& remove);
    // A copy of the PDF at `destination`, with the annotations written in when asked.
    Json export_pdf(const std::string& id, const Json& language, const Json& annotated,
                    const std::filesystem::path& destination);
    Json render(const std::string& id, const Json& language, const Json& page, const Json& width);
    void close_documents();
    // Documents open now (for checks of the document cache).
    std::size_t open_documents() const;

    // The column notice as it is written to the store, when shown.
    void download_notice(const CancelFlag& cancel);

    // Whether `asset` (a catalogue PDF asset) is present and verified.
    bool verified(const Json& asset);

private:
    struct FileIdentity {
        std::uintmax_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        std::uintmax_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    std::filesystem::path files() const { return store_ / "files"; }
    std::filesystem::path asset_file(const Json& asset) const;
    std::string read_host(const std::string& relative, std::size_t limit, const CancelFlag& cancel);
    void place(const std::string& sha256, const std::string& bytes);
    Json read_preferences();
    void write_preferences(const Json& preferences);
    Json notice_record();
    Json catalog_copy();
    bool verified_file(const std::filesystem::path& file, std::int64_t size, const std::string& sha256);
    Json status_locked();
    bool both_verified(const Json& record);
    bool all_verified(const Json& record);

    std::filesystem::path store_;
    Clock clock_;
    std::unique_ptr<HttpOpener> opener_;
    std::string base_url_;
    std::string first_launch_;

    std::recursive_mutex settings_;
    Json catalog_;
    std::string warning_;
    std::map<std::string, int> removal_versions_;

    Json local_asset(const std::string& id, const std::string& language);

    std::filesystem::path annotation_file(const Json& asset) const;
    Json read_annotations(const std::filesystem::path& file);

    struct OpenDocument {
        std::string path;
        std::string digest;
        std::shared_ptr<QPdfDocument> document;
        // Per page: crop box left, bottom, right, top (user space) and rotation.
        std::vector<std::array<double, 5>> geometry;
    };
    struct RenderResult {
        std::string path;
        std::string digest;
        long long page = 0;
        long long width = 0;
        Json result;
        std::size_t characters = 0;
    };
    std::vector<OpenDocument> documents_;  // least recently used first
    std::vector<RenderResult> renders_;    // least recently used first

    std::unique_ptr<PersonalPaperLibrary> library_;
    std::map<std::string, std::pair<FileIdentity, std::string>> local_digests_;

    std::mutex verified_mutex_;
    std::map<std::pair<std::string, std::string>, FileIdentity> verified_;
};

}  // namespace zav_documents
