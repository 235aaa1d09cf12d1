/*
 * Keeps a local store of papers in step with a catalogue fetched over HTTPS. A catalogue is
 * checked member by member before it replaces the one in memory; PDFs are then fetched by path,
 * compared with the listed size and SHA-256, and stored under their digest, so records with the
 * same PDF share one file. Choices such as removed papers and folders live in a preferences file
 * that is read anew for each change. settings_ guards catalogue and preferences and is taken again
 * by nested calls, so it must be a recursive mutex. Network reads run without it, and removal
 * counters tell a finished download whether its paper was removed meanwhile.
 */
#include "zav_documents/papers.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLockFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/startup_cache.h"
#include "zav_documents/paper_library.h"

namespace zav_documents {

namespace fs = std::filesystem;
using namespace paper_text;

namespace {

[[noreturn]] void refuse(std::string_view message) { throw PaperError(message); }

// Characters (code points) of a UTF-8 text.
std::size_t characters(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 masks to
    // C0 and counts, A9 masks to 80 and does not, giving 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Both bounds are inclusive and in code points, so three Chinese characters of nine bytes count as
// 3. Anything but a string fails, which lets callers read the value as a string once this has
// returned true.
bool text_between(const Json& value, std::size_t low, std::size_t high) {
    if (!value.is_string()) return false;
    const std::size_t count = characters(value.get_ref<const std::string&>());
    return count >= low && count <= high;
}

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The digest is later compared as plain text and becomes a file name under files(), so upper-case
// digits and any length but 64 are refused.
bool lower_hex64(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One directory, one slash and a name ending in .pdf: "a/b_1.pdf" matches, "/a/b.pdf" and
// "a/b/c.pdf" do not. read_host appends the accepted text to base_url_ as it stands.
bool asset_path(const Json& value) {
    static const std::regex form("[A-Za-z0-9_-]+/[A-Za-z0-9_.-]+\\.pdf");
    return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), form);
}

bool asset_size(const Json& value) {
    if (!value.is_number_integer()) return false;  // truth values and reals are not sizes
    // The JSON library stores non-negative parsed integers as unsigned and counts them as integers
    // too. They are compared as unsigned here, so a value above the signed range is refused
    // without being converted first. Zero is refused in both branches.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_FILE) &&
                                           value.get<std::uint64_t>() >= 1;
    const auto size = value.get<std::int64_t>();
    return size >= 1 && size <= MAX_FILE;
}

// An equal member count plus the presence of each name leaves no room for an extra member,
// provided the names passed in are distinct. After a true result the listed members can be read
// from a const object, where operator[] must not meet a missing key.
bool exactly_members(const Json& object, std::initializer_list<std::string_view> names) {
    if (!object.is_object() || object.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return object.contains(name); });
}

// Members of a PDF asset: exactly path, size and sha256.
bool asset_members(const Json& asset) { return exactly_members(asset, {"path", "size", "sha256"}); }

bool preprint_url(const std::string& url) {
    static const std::regex form("https://" + std::regex_replace(std::string(PREPRINT_HOST), std::regex("\\."), "\\.") +
                                 "/abs/[0-9]{4}\\.[0-9]{4,5}v[0-9]+");
    return std::regex_match(url, form);
}

// The DOI prefix needs four to nine digits after "10.", and the suffix must begin with a letter or
// digit: 10.1234/abc.5 passes, 10.123/abc and 10.1234/.abc fail.
bool doi_url(const std::string& url) {
    static const std::regex form(std::regex_replace(std::string(DOI_BASE_URL), std::regex("[.]"), "\\.") +
                                 "10\\.[0-9]{4,9}/[A-Za-z0-9][A-Za-z0-9._;()/:-]*");
    return std::regex_match(url, form);
}

// The cast matters where char is signed: without it the bytes of non-ASCII UTF-8 text would be
// negative and count as control characters.
bool no_control(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// Throws at the first rule a record breaks. The caller passes the same set for both lists, so an
// id repeated across preprints and journal papers is refused like one repeated within a list. The
// id is checked first because the insertion needs it to be a string.
void check_record(const Json& record, bool journal_record, std::set<std::string>& seen) {
    if (!record.is_object() || !record.contains("id") || !paper_id(record["id"]) ||
        !seen.insert(record["id"].get<std::string>()).second)
        refuse(ID_INVALID);
    for (const char* name : {"title", "titleZh", "authors", "version", "translationNote", "guide"}) {
        if (!record.contains(name) || !text_between(record[name], 1, MAX_RECORD_TEXT)) refuse(TEXT_INCOMPLETE);
    }
    // A missing date is passed on as null, which iso_date refuses, so publishedAt and submittedAt
    // are required while updatedAt may be absent. An updatedAt that is present must still be a
    // real date.
    iso_date(record.contains("publishedAt") ? record["publishedAt"] : Json());
    iso_date(record.contains("submittedAt") ? record["submittedAt"] : Json());
    if (record.contains("updatedAt")) iso_date(record["updatedAt"]);

    const Json source = record.contains("sourceUrl") ? record["sourceUrl"] : Json();
    if (!source.is_string() || characters(source.get_ref<const std::string&>()) > MAX_SOURCE_URL)
        refuse(SOURCE_INVALID);
    const auto& url = source.get_ref<const std::string&>();
    if (journal_record ? !doi_url(url) : !preprint_url(url)) refuse(SOURCE_INVALID);

    if (journal_record) {
        const Json journal = record.contains("journal") ? record["journal"] : Json();
        if (!journal.is_object()) refuse(JOURNAL_INCOMPLETE);
        static const std::set<std::string> allowed{"doi", "title", "publishedAt", "issue", "pages", "volume",
                                                   "articleNumber"};
        for (const char* name : {"doi", "title", "publishedAt"}) {
            if (!journal.contains(name)) refuse(JOURNAL_INCOMPLETE);
        }
        // Names are checked in a pass of their own, so an unknown member is reported as incomplete
        // whatever its value. The second pass requires each value to be a non-empty string, which
        // the reading of doi further down relies on.
        for (const auto& [name, value] : journal.items()) {
            if (!allowed.contains(name)) refuse(JOURNAL_INCOMPLETE);
        }
        for (const auto& [name, value] : journal.items()) {
            if (!text_between(value, 1, MAX_JOURNAL_TEXT) || !no_control(value.get_ref<const std::string&>()))
                refuse(JOURNAL_INVALID);
        }
        // iso_date raises std::invalid_argument for a well-formed date that is not in the
        // calendar, such as 2023-02-30. Here that becomes a refusal with the journal's own
        // message.
        try {
            iso_date(journal["publishedAt"]);
        } catch (const std::invalid_argument&) {
            refuse(JOURNAL_DATE_INVALID);
        }
        // The source address must be the DOI base followed by exactly the stated DOI, so the link
        // and the journal details cannot name different articles. The comparison is
        // case-sensitive.
        if (url != std::string(DOI_BASE_URL) + journal["doi"].get<std::string>()) refuse(JOURNAL_DOI_MISMATCH);
    } else if (record.contains("journal")) {
        refuse(JOURNAL_IN_PREPRINTS);
    }

    const Json license = record.contains("license") ? record["license"] : Json();
    bool licensed = false;
    // Id and url have to match the same LICENSES entry. A known id combined with the url of
    // another entry leaves licensed false and is refused.
    if (license.is_object() && license.contains("id") && license.contains("url") && license["id"].is_string() &&
        license["url"].is_string()) {
        for (const auto& known : LICENSES) {
            if (license["id"].get<std::string>() == known.id && license["url"].get<std::string>() == known.url)
                licensed = true;
        }
    }
    if (!licensed) refuse(LICENSE_INVALID);

    for (const std::string& kind : asset_kinds(record)) {
        // The kind "analysis" is stored under "analysisPdf", because "analysis" is itself an
        // optional text member checked at the end. The other kinds carry the name of their member.
        const char* member = kind == "analysis" ? "analysisPdf" : kind.c_str();
        const Json asset = record.contains(member) ? record[member] : Json();
        // An object with missing or extra members is refused here, so the lookups of path, size
        // and sha256 below find their keys. A value that is no object at all falls through to the
        // path message.
        if (asset.is_object() && !asset_members(asset)) refuse(ASSET_FIELDS);
        if (!asset.is_object() || !asset_path(asset["path"])) refuse(ASSET_PATH);
        if (!asset_size(asset["size"]) || !lower_hex64(asset["sha256"])) refuse(ASSET_CHECK);
    }

    // These texts may be absent or empty, as the lower bound is 0, but a present one that is null
    // or a number is refused.
    for (const char* name : {"abstract", "abstractZh", "analysis"}) {
        if (record.contains(name) && !text_between(record[name], 0, MAX_ABSTRACT)) refuse(ABSTRACT_INVALID);
    }
}

// Must run after the records of both lists, when paper_ids is complete. Lookups by id try the
// papers before the notice, so a notice sharing an id with a paper could never be reached. Unlike
// a paper, a notice may carry no additional members.
void check_notice(const Json& notice, const std::set<std::string>& paper_ids) {
    if (!exactly_members(notice, {"id", "pdf", "title", "authors", "updatedAt", "publishedAt"})) refuse(NOTICE_FIELDS);
    if (!paper_id(notice["id"]) || paper_ids.contains(notice["id"].get<std::string>())) refuse(NOTICE_ID);
    if (!text_between(notice["title"], 1, MAX_NOTICE_TEXT) || !text_between(notice["authors"], 1, MAX_NOTICE_TEXT))
        refuse(NOTICE_CREDITS);
    iso_date(notice["publishedAt"]);
    iso_date(notice["updatedAt"]);
    const Json& pdf = notice["pdf"];
    if (!asset_members(pdf) || !asset_path(pdf["path"])) refuse(NOTICE_PATH);
    if (!asset_size(pdf["size"]) || !lower_hex64(pdf["sha256"])) refuse(NOTICE_CHECK);
}

// A UUID text has 36 characters; dropping its four hyphens leaves 32. The result goes into
// temporary file names, so that two writers of the same target do not collide.
std::string random_hex32() {
    // 16 random bytes from the operating system's generator.
    std::string uuid = zav_worker::random_uuid();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return uuid;
}

// symlink_status looks at the entry itself instead of following it. A missing path or a failed
// query gives false, so a false result does not mean that the path exists.
bool link_or_reparse(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

// The seconds are widened before the multiplication: 5 s and 7 ns give 5,000,000,007, beyond 32
// bits. A signed 64-bit count covers about 292 years either side of 1970.
std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The digest of an open file, read in pieces.
std::optional<std::string> hash_file(int fd) {
    zav_worker::Sha256 hash;
    char buffer[READ_PIECE];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        hash.update(buffer, static_cast<std::size_t>(got));
    }
    return hash.hex();
}

// Only a literal true counts; a missing member, a string or a number makes the record an ordinary
// paper. notice_record sets this mark, and asset_kinds branches on it.
bool is_notice(const Json& record) {
    return record.is_object() && record.contains("notice") && record["notice"].is_boolean() &&
           record["notice"].get<bool>();
}

std::string text_or(const Json& record, const char* name, const std::string& fallback) {
    return record.contains(name) && record[name].is_string() ? record[name].get<std::string>() : fallback;
}

}  // namespace

// ---- catalogue ----------------------------------------------------------------

bool paper_id(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= MAX_ID_LENGTH && std::all_of(text.begin(), text.end(), id_char);
}

// Fails in two ways: text of the wrong shape is refused as a PaperError, while a well-shaped day
// that does not exist, such as 2023-02-29, raises std::invalid_argument. The fixed width with zero
// padding is what lets other methods compare dates as plain strings.
std::string iso_date(const Json& value) {
    static const std::regex form("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    if (!value.is_string() || !std::regex_match(value.get_ref<const std::string&>(), form)) refuse(DATE_INVALID);
    const auto& text = value.get_ref<const std::string&>();
    // The pattern has already proved these pieces to be digits, so std::stoi cannot fail on them.
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // std::chrono accepts a year 0, hence the separate test. ok() knows month lengths and leap
    // years: 2024-02-29 passes, 2023-02-29 does not.
    if (year < 1 || !date.ok()) throw std::invalid_argument("no such calendar day: " + text);
    return text;
}

// Throws at the first fault and otherwise returns the very object it was given, unchanged. The
// record count is limited before any record is examined, for papers alone and then for both lists
// together. An absent or null notice means there is none.
const Json& validate_catalog(const Json& catalog) {
    if (!catalog.is_object() || !catalog.contains("schema") || catalog["schema"] != CATALOG_SCHEMA ||
        !catalog.contains("papers") || !catalog["papers"].is_array() ||
        catalog["papers"].size() > MAX_CATALOG_RECORDS)
        refuse(CATALOG_INVALID);
    std::size_t total = catalog["papers"].size();
    if (catalog.contains("journalPapers")) {
        if (!catalog["journalPapers"].is_array()) refuse(CATALOG_INVALID);
        total += catalog["journalPapers"].size();
    }
    if (total > MAX_CATALOG_RECORDS) refuse(CATALOG_INVALID);

    std::set<std::string> seen;
    for (const Json& record : catalog["papers"]) check_record(record, false, seen);
    if (catalog.contains("journalPapers")) {
        for (const Json& record : catalog["journalPapers"]) check_record(record, true, seen);
    }
    if (catalog.contains("notice") && !catalog["notice"].is_null()) check_notice(catalog["notice"], seen);
    return catalog;
}

// The pointers refer into the given catalogue, preprints first and journal papers after them. They
// die when that catalogue is replaced, so the methods here that pass catalog_ hold settings_ until
// they have finished with them or copied the records.
std::vector<const Json*> catalog_papers(const Json& catalog) {
    std::vector<const Json*> records;
    for (const char* name : {"papers", "journalPapers"}) {
        if (!catalog.is_object() || !catalog.contains(name) || !catalog[name].is_array()) continue;
        for (const Json& record : catalog[name]) records.push_back(&record);
    }
    return records;
}

// Decides which PDFs a record is made of, for validation, downloading and removal alike. A notice
// has a single PDF even though its record also fills "translation"; "analysis" is added where the
// record has that member.
std::vector<std::string> asset_kinds(const Json& record) {
    if (is_notice(record)) return {"original"};
    std::vector<std::string> kinds{"original", "translation"};
    if (record.is_object() && record.contains("analysisPdf")) kinds.emplace_back("analysis");
    return kinds;
}

// The reference points into the record and is valid as long as the record is. An unknown language
// is refused; a known one whose member is absent makes at() throw.
const Json& paper_asset(const Json& record, std::string_view language) {
    if (language == "analysis") return record.at("analysisPdf");
    if (language == "original" || language == "translation") return record.at(std::string(language));
    refuse(LANGUAGE_INVALID);
}

// The temporary file sits beside the target under a random suffix, so concurrent writers do not
// share one. The text is complete before anything is written, so a failure to serialise leaves the
// file as it was.
void atomic_json(const fs::path& path, const Json& value) {
    const std::string text = zav_worker::write_json(value, zav_worker::INDENTED_JSON);
    zav_desktop::atomic_write(path, path.parent_path() / (path.filename().string() + "." + random_hex32() + ".tmp"), text, 0644);
}

// ---- the paper host -------------------------------------------------------------

namespace {

// Runs one blocking transfer per call with a fresh curl handle; calls share nothing but the
// options. The body callback serves two purposes: a non-empty piece is data to keep, an empty one
// asks whether to go on. Returning false to either ends the transfer.
class CurlOpener : public HttpOpener {
public:
    explicit CurlOpener(CurlOpenerOptions options) : options_(std::move(options)) {}

    HttpAnswer get(const std::string& url, const std::vector<std::string>& headers, std::chrono::milliseconds timeout,
                   const std::function<bool(std::string_view)>& body) override {
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) throw std::runtime_error("paper host client unavailable");
        CURL* c = curl.get();
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(nullptr, curl_slist_free_all);
        // curl_slist_append takes the current head and returns the head of the extended list, so
        // ownership is given up for the call and taken back from its result. curl does not copy
        // these lists; they have to live until the transfer is over.
        for (const auto& header : headers) header_list.reset(curl_slist_append(header_list.release(), header.c_str()));
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve_list(nullptr, curl_slist_free_all);
        for (const auto& entry : options_.resolve) resolve_list.reset(curl_slist_append(resolve_list.release(), entry.c_str()));
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> connect_list(nullptr, curl_slist_free_all);
        for (const auto& entry : options_.connect_to) connect_list.reset(curl_slist_append(connect_list.release(), entry.c_str()));
        // Shared by both callbacks. stopped records that the end of the transfer was requested by
        // body, which the curl error code alone does not tell.
        struct Sink {
            const std::function<bool(std::string_view)>* body;
            bool stopped = false;
        } sink{&body};
        // The plus sign turns the lambda into a plain function pointer; curl_easy_setopt is
        // variadic and would not convert a closure. Reporting fewer bytes than were offered makes
        // curl end the transfer with a write error.
        auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* target = static_cast<Sink*>(user);
            if (!(*target->body)(std::string_view(data, size * count))) {
                target->stopped = true;
                return 0;
            }
            return size * count;
        };
        // While it resolves, connects or waits, the fetch still asks about once
        // a second whether it is wanted, so a cancel (or a closing window)
        // does not wait for the time limit.
        auto still_wanted = +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            auto* target = static_cast<Sink*>(user);
            // The empty piece carries no data. A non-zero return makes curl abort, which arrives
            // below as CURLE_ABORTED_BY_CALLBACK.
            if ((*target->body)(std::string_view())) return 0;
            target->stopped = true;
            return 1;
        };
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, still_wanted);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
        // Without this curl leaves its progress callback uncalled, and a cancel would not be
        // noticed while no data arrives.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        // A redirect is not followed but comes back as a 3xx status, which read_host refuses. With
        // verification of 1 and 2 below, the certificate chain must be valid and the certificate
        // must name the host in the URL.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
        if (resolve_list) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get());
        // Changes where the connection goes but not the URL, so the certificate is still checked
        // against the original host name.
        if (connect_list) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_list.get());
        if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(READ_PIECE));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
        // Keeps curl from using signals for its timeouts, which would not be sound in a program
        // with several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        const CURLcode rc = curl_easy_perform(c);
        // A stop requested by body is no error here: the answer is returned as usual and the
        // caller learns the reason from its own flags. Its status can be 0 if no response had
        // arrived yet.
        if (rc != CURLE_OK && !((rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && sink.stopped))
            throw std::runtime_error(std::string("paper host unreachable: ") + curl_easy_strerror(rc));
        HttpAnswer answer;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
        char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        answer.final_url = effective != nullptr ? effective : "";
        return answer;
    }

private:
    CurlOpenerOptions options_;
};

}  // namespace

CurlOpenerOptions paper_host_options() {
    CurlOpenerOptions options;
    const char* ca = std::getenv(std::string(PAPER_HOST_CA_ENVIRONMENT).c_str());
    const char* connect_to = std::getenv(std::string(PAPER_HOST_CONNECT_ENVIRONMENT).c_str());
    // Both or neither: a loopback host without its own authority would be refused anyway.
    if (ca != nullptr && *ca != '\0' && connect_to != nullptr && *connect_to != '\0') {
        options.ca_file = fs::path(ca);
        options.connect_to.emplace_back(connect_to);
    }
    return options;
}

std::unique_ptr<HttpOpener> curl_opener(CurlOpenerOptions options) {
    return std::make_unique<CurlOpener>(std::move(options));
}

// Uses the local time zone, so the day changes at local midnight. The form matches iso_date, which
// allows string comparison with catalogue dates; ten characters and the terminator fit the buffer.
// localtime_r writes to the caller's variable and not to shared static storage.
std::string local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// ---- the store ---------------------------------------------------------------------

PaperService::PaperService(const fs::path& store, Clock clock, std::unique_ptr<HttpOpener> opener, std::string base_url)
    : store_(fs::absolute(store)),
      clock_(clock ? std::move(clock) : Clock(local_today)),
      opener_(opener ? std::move(opener) : curl_opener(paper_host_options())),
      base_url_(std::move(base_url)),
      catalog_(Json{{"schema", CATALOG_SCHEMA}, {"papers", Json::array()}}) {
    fs::create_directories(files());

    // Held across the check, the write and the read, so two processes starting together agree on
    // one date: the first writes it and the second finds it. The wait is bounded, and leaving by
    // an exception releases the lock through the destructor.
    QLockFile lock(QString::fromStdString((store_ / "first-launch.lock").string()));
    if (!lock.tryLock(static_cast<int>(FIRST_LAUNCH_LOCK_WAIT.count()))) refuse(FIRST_LAUNCH_BUSY);
    const fs::path record = store_ / "first-launch.json";
    std::error_code error;
    // An existing record is never rewritten. Because the link itself is tested, a dangling
    // symbolic link counts as existing and then fails in the read below.
    if (!fs::exists(fs::symlink_status(record, error))) atomic_json(record, Json{{"date", clock_()}});
    const auto text = zav_desktop::read_small_file(record, 4096);
    if (!text) throw std::runtime_error("first-launch record unreadable");
    const Json parsed = zav_worker::read_ordered_json(*text);
    if (!parsed.is_object() || !parsed.contains("date")) throw std::runtime_error("first-launch record malformed");
    first_launch_ = iso_date(parsed["date"]);
    lock.unlock();

    const fs::path stored = store_ / "catalog.json";
    // In contrast to the first-launch record, a stored catalogue that cannot be read or validated
    // does not stop construction: the empty catalogue stays and a warning is set. catalog_ is
    // assigned after validation, so other methods may rely on the checked shape.
    if (fs::exists(fs::symlink_status(stored, error))) {
        try {
            // The limit is wider than the one for the download because the file is written with
            // indentation and takes more room than the text that came from the host.
            const auto catalog_text = zav_desktop::read_small_file(stored, MAX_CATALOG_BYTES * 4);
            if (!catalog_text) throw std::runtime_error("unreadable");
            Json catalog = zav_worker::read_ordered_json(*catalog_text);
            validate_catalog(catalog);
            catalog_ = std::move(catalog);
        } catch (const std::exception&) {
            warning_ = std::string(LOCAL_CATALOG_UNREADABLE);
        }
    }
}

// Returns a complete body with status 200 or throws. Bytes are gathered by the sink, which can
// stop the transfer; the reason is kept in the two flags and judged afterwards. Comparing the
// content with the expected digest is left to the callers.
std::string PaperService::read_host(const std::string& relative, std::size_t limit, const CancelFlag& cancel) {
    const std::string url = base_url_ + relative;
    std::string body;
    bool cancelled = false;
    bool too_large = false;
    // An empty piece only asks whether the fetch is still wanted.
    auto sink = [&](std::string_view piece) {
        if (piece.empty() && cancel && cancel()) {
            cancelled = true;
            return false;
        }
        while (!piece.empty()) {
            if (cancel && cancel()) {
                cancelled = true;
                return false;
            }
            const std::size_t take = std::min(piece.size(), READ_PIECE);
            // Tested before appending, so body does not outgrow limit. With a limit of 100 and 90
            // bytes held, a piece of 10 still fits and one of 11 ends the transfer.
            if (body.size() + take > limit) {
                // Never keep more than one byte past the limit.
                too_large = true;
                return false;
            }
            body.append(piece.substr(0, take));
            piece.remove_prefix(take);
        }
        return true;
    };
    // "identity" asks for the file's own bytes. Catalogued sizes and digests refer to those, and a
    // compressed body would match neither.
    const HttpAnswer answer = opener_->get(
        url, {"User-Agent: " + std::string(USER_AGENT), "Accept-Encoding: identity"},
        std::chrono::duration_cast<std::chrono::milliseconds>(FETCH_TIMEOUT), sink);
    // The order decides what is reported. A cancel during connecting leaves status 0, so it must
    // be tested before the comparison with 200 or it would appear as an HTTP failure. An error
    // page that is also too long is reported by its status.
    if (answer.status >= 300 && answer.status < 400) refuse(REDIRECTED);
    if (answer.final_url != url) refuse(ADDRESS_MISMATCH);
    if (cancelled) refuse(DOWNLOAD_CANCELLED);
    if (answer.status != 200) throw std::runtime_error("paper host answered HTTP " + std::to_string(answer.status));
    if (too_large) refuse(TOO_LARGE);
    return body;
}

// An asset with _localPath is resolved by the personal library, any other by its digest under
// files(). Validated catalogue assets have exactly path, size and sha256, so a catalogue cannot
// lead into the library.
fs::path PaperService::asset_file(const Json& asset) const {
    if (asset.contains("_localPath")) {
        if (!library_) throw std::runtime_error("no personal library");
        return library_->safe(asset["_localPath"]);
    }
    return files() / (asset["sha256"].get<std::string>() + ".pdf");
}

// Stores the bytes as given: both callers have compared size and digest beforehand and hold
// settings_, which keeps a removal from slipping in between their last check and this write.
void PaperService::place(const std::string& sha256, const std::string& bytes) {
    zav_desktop::atomic_write(files() / (sha256 + ".pdf"), files() / (sha256 + "." + random_hex32() + ".part"), bytes, 0644);
}

// Tells whether the file holds exactly the expected bytes, hashing it at most once while it stays
// unchanged. Everything is asked of the open descriptor, so size, identity and digest describe the
// same file even if the path is replaced meanwhile.
bool PaperService::verified_file(const fs::path& file, std::int64_t size, const std::string& sha256) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a named pipe, which the regular-file test then rejects.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != size) {
        ::close(fd);
        return false;
    }
    // Taken before hashing. If the file is altered during or after the hash, a later call sees
    // other times and hashes again. The change time helps where a program has set the modification
    // time back.
    const FileIdentity identity{static_cast<std::uintmax_t>(status.st_size), nanoseconds(status.st_mtim),
                                nanoseconds(status.st_ctim), static_cast<std::uintmax_t>(status.st_ino)};
    const auto key = std::make_pair(file.string(), sha256);
    {
        std::lock_guard guard(verified_mutex_);
        const auto known = verified_.find(key);
        if (known != verified_.end() && known->second == identity) {
            ::close(fd);
            return true;
        }
    }
    // Hashing runs without verified_mutex_, so a large PDF does not block other checks. Two
    // threads may hash the same file at once and then store the same result.
    const auto digest = hash_file(fd);
    ::close(fd);
    if (!digest || *digest != sha256) return false;
    std::lock_guard guard(verified_mutex_);
    // Tested before the insertion, so the map holds at most MAX_VERIFIED_ENTRIES + 1 entries and
    // is then emptied as a whole. The cost is hashing files again. Failed checks are not
    // remembered.
    if (verified_.size() > MAX_VERIFIED_ENTRIES && !verified_.contains(key)) verified_.clear();
    verified_[key] = identity;
    return true;
}

// Treats a failure to work out the path, such as no library being open, as not verified, so
// callers get a plain yes or no.
bool PaperService::verified(const Json& asset) {
    try {
        return verified_file(asset_file(asset), asset["size"].get<std::int64_t>(), asset["sha256"].get<std::string>());
    } catch (const std::exception&) {
        return false;
    }
}

bool PaperService::both_verified(const Json& record) {
    return verified(record["original"]) && verified(record["translation"]);
}

// Unlike both_verified, this includes the analysis PDF where the record has one, and asks for the
// single PDF of a notice.
bool PaperService::all_verified(const Json& record) {
    for (const std::string& kind : asset_kinds(record)) {
        if (!verified(paper_asset(record, kind))) return false;
    }
    return true;
}

// A missing file gives defaults, but one that is present and unreadable or malformed is refused.
// As the setters read before they write, damaged settings stop the change and are not overwritten
// with defaults. Callers hold settings_ from this read to their write, or two changes could lose
// one another.
Json PaperService::read_preferences() {
    const fs::path path = store_ / "preferences.json";
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT)
        return Json{{"autoReceive", true}, {"libraryRoot", ""}, {"checkIntervalHours", 6}};
    try {
        const auto text = zav_desktop::read_small_file(path, MAX_CATALOG_BYTES);
        if (!text) refuse(PREFERENCES_UNREADABLE);
        Json value = zav_worker::read_ordered_json(*text);
        if (!value.is_object() || !value.contains("autoReceive") || !value["autoReceive"].is_boolean())
            refuse(PREFERENCES_UNREADABLE);
        if (value.contains("libraryRoot") && !value["libraryRoot"].is_string()) refuse(PREFERENCES_UNREADABLE);
        if (value.contains("removedRecommendations")) {
            const Json& removed = value["removedRecommendations"];
            if (!removed.is_array() || removed.size() > MAX_REMOVED_RECOMMENDATIONS ||
                !std::all_of(removed.begin(), removed.end(), [](const Json& id) { return paper_id(id); }))
                refuse(PREFERENCES_UNREADABLE);
        }
        return value;
    } catch (const PaperError&) {
        throw;
    } catch (const std::exception&) {
        refuse(PREFERENCES_UNREADABLE);
    }
}

void PaperService::write_preferences(const Json& preferences) { atomic_json(store_ / "preferences.json", preferences); }

Json PaperService::preferences() {
    std::lock_guard guard(settings_);
    return read_preferences();
}

namespace {

bool dismissed_in(const Json& preferences, const std::string& id) {
    if (!preferences.contains("removedRecommendations")) return false;
    const Json& removed = preferences["removedRecommendations"];
    return std::any_of(removed.begin(), removed.end(), [&](const Json& entry) { return entry == id; });
}

}  // namespace

// Shapes the notice like a paper, with empty strings for members it lacks, so code written for
// papers can handle it. Returns null if there is no notice or it is not due: dated 2025-03-10, it
// stays hidden while the clock says 2025-03-09. Callers must test for null before reading members.
Json PaperService::notice_record() {
    std::lock_guard guard(settings_);
    if (!catalog_.contains("notice") || catalog_["notice"].is_null()) return nullptr;
    const Json& notice = catalog_["notice"];
    const std::string today = clock_();
    if (notice["publishedAt"].get<std::string>() > today || notice["updatedAt"].get<std::string>() > today)
        return nullptr;
    Json record = Json::object();
    record["id"] = notice["id"];
    record["title"] = notice["title"];
    record["titleZh"] = notice["title"];
    record["authors"] = notice["authors"];
    record["publishedAt"] = notice["publishedAt"];
    record["submittedAt"] = notice["publishedAt"];
    record["updatedAt"] = notice["updatedAt"];
    record["version"] = "栏目说明";
    record["license"] = Json{{"id", ""}, {"url", ""}};
    record["sourceUrl"] = "";
    record["translationNote"] = "";
    record["guide"] = "";
    // Both members name the same PDF. The notice mark makes asset_kinds list it once.
    record["original"] = notice["pdf"];
    record["translation"] = notice["pdf"];
    record["notice"] = true;
    return record;
}

Json PaperService::notice() {
    std::lock_guard guard(settings_);
    Json record = notice_record();
    if (record.is_null()) return record;
    const Json preferences = read_preferences();
    const bool dismissed = dismissed_in(preferences, record["id"].get<std::string>());
    record["dismissed"] = dismissed;
    // A dismissed notice is reported as not downloaded even if its PDF is still stored, and the
    // file is then not examined.
    record["downloaded"] = !dismissed && verified(record["original"]);
    return record;
}

Json PaperService::catalog_copy() {
    std::lock_guard guard(settings_);
    return catalog_;
}

// Expects settings_ to be held, so that catalogue and preferences belong to the same moment. Each
// PDF is checked through verified, which hashes new or changed files and otherwise answers from
// its cache.
Json PaperService::status_locked() {
    const Json preferences = read_preferences();
    Json status = Json::object();
    status["firstLaunch"] = first_launch_;
    status["warning"] = warning_;
    status["autoReceive"] = preferences["autoReceive"];
    status["checkIntervalHours"] =
        preferences.contains("checkIntervalHours") ? preferences["checkIntervalHours"] : Json(6);
    status["folders"] = preferences.contains("recommendationFolders") ? preferences["recommendationFolders"]
                                                                      : Json::array();
    status["collections"] = preferences.contains("recommendationAssignments")
                                ? preferences["recommendationAssignments"]
                                : Json::object();
    status["notice"] = notice();
    Json papers = Json::array();
    for (const Json* source : catalog_papers(catalog_)) {
        Json record = *source;
        const bool dismissed = dismissed_in(preferences, record["id"].get<std::string>());
        const bool original = verified(record["original"]);
        const bool translation = verified(record["translation"]);
        // A record without an analysis PDF counts as having it, so it can still be complete. With
        // original and translation stored but a listed analysis missing, acquired is true while
        // analysisDownloaded and downloaded are false.
        const bool analysis = !record.contains("analysisPdf") || verified(record["analysisPdf"]);
        record["dismissed"] = dismissed;
        record["acquired"] = !dismissed && original && translation;
        record["analysisDownloaded"] = analysis;
        record["downloaded"] = !dismissed && original && translation && analysis;
        papers.push_back(std::move(record));
    }
    status["papers"] = std::move(papers);
    return status;
}

Json PaperService::status() {
    std::lock_guard guard(settings_);
    return status_locked();
}

Json PaperService::set_auto_receive(const Json& value) {
    std::lock_guard guard(settings_);
    if (!value.is_boolean()) refuse(AUTO_RECEIVE_INVALID);
    // The whole object is read, one member changed and the object written back, so unrelated
    // settings survive.
    Json preferences = read_preferences();
    preferences["autoReceive"] = value;
    write_preferences(preferences);
    return status_locked();
}

Json PaperService::set_interval(const Json& hours) {
    std::lock_guard guard(settings_);
    // A JSON true is not a number and is refused. Both limits are allowed values, and fractions of
    // an hour are stored as given.
    if (!hours.is_number() || !std::isfinite(hours.get<double>()) || hours.get<double>() < MIN_INTERVAL_HOURS ||
        hours.get<double>() > MAX_INTERVAL_HOURS)
        refuse(INTERVAL_INVALID);
    Json preferences = read_preferences();
    preferences["checkIntervalHours"] = hours;
    write_preferences(preferences);
    return status_locked();
}

// The fetch and the validation run before settings_ is taken, so a slow host does not hold up
// other calls and a bad catalogue changes nothing. If the notice download then fails, the
// exception leaves this method, but the new catalogue is already saved and in use.
Json PaperService::refresh(const CancelFlag& cancel) {
    const std::string text = read_host("catalog.json", MAX_CATALOG_BYTES, cancel);
    Json catalog = zav_worker::read_ordered_json(text);
    validate_catalog(catalog);
    {
        std::lock_guard guard(settings_);
        // The file is written first. If that throws, catalog_ still matches what is on disk.
        atomic_json(store_ / "catalog.json", catalog);
        catalog_ = std::move(catalog);
        warning_.clear();
    }
    download_notice(cancel);
    return status();
}

// Works in three steps: decide under the lock, fetch without it, then decide again under the lock.
// Without the second decision a notice removed during the fetch would be stored again.
void PaperService::download_notice(const CancelFlag& cancel) {
    Json record;
    int version = 0;
    {
        std::lock_guard guard(settings_);
        record = notice_record();
        if (record.is_null()) return;
        const std::string id = record["id"].get<std::string>();
        if (verified(record["original"]) || dismissed_in(read_preferences(), id)) return;
        // The counter starts at 0 for an id seen for the first time and rises with each removal,
        // so an unchanged value means no removal since.
        version = removal_versions_[id];
    }
    const Json& pdf = record["original"];
    const auto size = pdf["size"].get<std::int64_t>();
    const std::string sha = pdf["sha256"].get<std::string>();
    // The catalogued size is also the read limit: a longer body is refused during the transfer, a
    // shorter one by the size comparison below.
    const std::string bytes = read_host(pdf["path"].get<std::string>(), static_cast<std::size_t>(size), cancel);
    if (static_cast<std::int64_t>(bytes.size()) != size || zav_worker::sha256_hex(bytes) != sha ||
        !bytes.starts_with("%PDF-"))
        refuse(NOTICE_INTEGRITY);
    if (cancel && cancel()) refuse(FETCH_CANCELLED);
    std::lock_guard guard(settings_);
    const std::string id = record["id"].get<std::string>();
    if (removal_versions_[id] != version || dismissed_in(read_preferences(), id)) return;
    place(sha, bytes);
}

// With ids, fetches exactly that selection, removed papers included, and takes completed ones off
// the removed list. Without ids, fetches whatever is due and not removed. If one PDF fails the
// call throws, but those already placed stay and are skipped next time as verified.
Json PaperService::download(const Json& since_value, const CancelFlag& cancel, const ProgressCallback& progress,
                            const std::optional<Json>& ids) {
    const std::string since = iso_date(since_value);
    const std::string today = clock_();

    std::vector<Json> candidates;
    {
        std::lock_guard guard(settings_);
        for (const Json* record : catalog_papers(catalog_)) candidates.push_back(*record);
        // The notice is offered for an explicit selection; a general run leaves it to
        // download_notice.
        if (ids) {
            Json notice = notice_record();
            if (!notice.is_null()) candidates.push_back(std::move(notice));
        }
    }
    std::vector<Json> kept;
    for (Json& record : candidates) {
        const std::string published = record["publishedAt"].get<std::string>();
        const std::string updated = text_or(record, "updatedAt", published);
        // ISO dates compare correctly as strings. With since at 2025-01-10, a paper published
        // 2024-12-01 and updated 2025-01-15 is kept. An older paper whose original and translation
        // are both stored is kept too; all it can still lack is its analysis PDF.
        if (published > today || updated > today) continue;
        if (published >= since || (record.contains("updatedAt") && updated >= since) || both_verified(record))
            kept.push_back(std::move(record));
    }

    std::map<std::string, int> versions;
    {
        std::lock_guard guard(settings_);
        // The selection is accepted or refused as a whole before any network use: one unknown or
        // not yet due id stops everything. Repeated ids merge in the set, and an empty array
        // selects nothing.
        if (ids) {
            if (!ids->is_array() || ids->size() > MAX_SELECTION ||
                !std::all_of(ids->begin(), ids->end(), [](const Json& id) { return id.is_string(); }))
                refuse(SELECTION_INVALID);
            std::set<std::string> wanted;
            for (const Json& id : *ids) wanted.insert(id.get<std::string>());
            std::set<std::string> available;
            for (const Json& record : kept) available.insert(record["id"].get<std::string>());
            for (const std::string& id : wanted) {
                if (!available.contains(id)) refuse(SELECTION_UNAVAILABLE);
            }
            std::erase_if(kept, [&](const Json& record) { return !wanted.contains(record["id"].get<std::string>()); });
        } else {
            const Json preferences = read_preferences();
            std::erase_if(kept, [&](const Json& record) {
                return dismissed_in(preferences, record["id"].get<std::string>());
            });
        }
        // Remembers the removal counters at the start. They are compared after each fetch and once
        // more before papers are taken off the removed list.
        for (const Json& record : kept) {
            const std::string id = record["id"].get<std::string>();
            versions[id] = removal_versions_[id];
        }
    }

    // The distinct missing PDFs, in order of first use, with the records using each.
    struct Wanted {
        Json asset;
        std::vector<std::string> users;
    };
    // Groups by digest so that a PDF used by several records is fetched once. If A and B list the
    // same original, there is one entry with both as users.
    std::vector<Wanted> wanted;
    std::map<std::string, std::size_t> by_digest;
    for (const Json& record : kept) {
        for (const std::string& kind : asset_kinds(record)) {
            const Json& asset = paper_asset(record, kind);
            const std::string sha = asset["sha256"].get<std::string>();
            const auto found = by_digest.find(sha);
            if (found == by_digest.end()) {
                by_digest[sha] = wanted.size();
                wanted.push_back({asset, {record["id"].get<std::string>()}});
            } else {
                wanted[found->second].users.push_back(record["id"].get<std::string>());
            }
        }
    }
    // Removing entries shifts the positions stored in by_digest, so that map must not be used
    // beyond this point. The total below then counts just the bytes still to be fetched.
    std::erase_if(wanted, [&](const Wanted& item) { return verified(item.asset); });
    DownloadProgress state;
    for (const Wanted& item : wanted) state.total += item.asset["size"].get<std::uint64_t>();

    for (const Wanted& item : wanted) {
        if (progress) progress(state);
        const auto size = item.asset["size"].get<std::int64_t>();
        const std::string sha = item.asset["sha256"].get<std::string>();
        const std::string bytes =
            read_host(item.asset["path"].get<std::string>(), static_cast<std::size_t>(size), cancel);
        if (static_cast<std::int64_t>(bytes.size()) != size || zav_worker::sha256_hex(bytes) != sha ||
            !bytes.starts_with("%PDF-"))
            refuse(PAPER_INTEGRITY);
        if (cancel && cancel()) refuse(DOWNLOAD_CANCELLED);
        {
            std::lock_guard guard(settings_);
            // One user whose counter is unchanged is enough to keep the PDF. If all its users were
            // removed during the fetch the bytes are dropped, though they still count as received
            // so that progress reaches the total.
            const bool wanted_still = std::any_of(item.users.begin(), item.users.end(), [&](const std::string& id) {
                return removal_versions_[id] == versions[id];
            });
            if (wanted_still) place(sha, bytes);
        }
        state.received += bytes.size();
        if (progress) progress(state);
    }

    // A selected paper comes off the removed list once all its PDFs are verified and it was not
    // removed again during the run. The preferences are read afresh, as they may have changed
    // while the lock was free.
    if (ids) {
        std::lock_guard guard(settings_);
        Json preferences = read_preferences();
        std::set<std::string> restored;
        for (const Json& record : kept) {
            const std::string id = record["id"].get<std::string>();
            if (removal_versions_[id] == versions[id] && all_verified(record) && dismissed_in(preferences, id))
                restored.insert(id);
        }
        if (!restored.empty()) {
            Json removed = Json::array();
            for (const Json& id : preferences["removedRecommendations"]) {
                if (!restored.contains(id.get<std::string>())) removed.push_back(id);
            }
            preferences["removedRecommendations"] = std::move(removed);
            write_preferences(preferences);
        }
    }
    return status();
}

// Dismisses a paper or the notice and deletes the PDFs no other active record uses. Files are
// first renamed, then the preferences are written, then the renamed files are deleted; until the
// last step everything can be undone by renaming back.
Json PaperService::remove_download(const std::string& id) {
    std::optional<Json> target;
    std::vector<Json> records;
    Json notice;
    {
        std::lock_guard guard(settings_);
        for (const Json* record : catalog_papers(catalog_)) records.push_back(*record);
        notice = notice_record();
    }
    for (const Json& record : records) {
        if (record["id"] == id) target = record;
    }
    if (!target && !notice.is_null() && notice["id"] == id) target = notice;
    if (!target) refuse(RECOMMENDATION_MISSING);

    close_documents();

    std::lock_guard guard(settings_);
    Json preferences = read_preferences();
    // Digests that must stay because a paper or notice that is not dismissed still uses them. If A
    // uses d1 and d2 and B uses d2, removing A deletes d1 alone.
    std::set<std::string> shared;
    for (const Json& record : records) {
        const std::string other = record["id"].get<std::string>();
        if (other == id || dismissed_in(preferences, other)) continue;
        for (const std::string& kind : asset_kinds(record)) shared.insert(paper_asset(record, kind)["sha256"].get<std::string>());
    }
    if (!notice.is_null() && notice["id"] != id && !dismissed_in(preferences, notice["id"].get<std::string>()))
        shared.insert(notice["original"]["sha256"].get<std::string>());

    std::vector<std::string> digests;
    for (const std::string& kind : asset_kinds(*target)) {
        const std::string sha = paper_asset(*target, kind)["sha256"].get<std::string>();
        if (!shared.contains(sha) && std::find(digests.begin(), digests.end(), sha) == digests.end())
            digests.push_back(sha);
    }
    // Links are looked for in the directory and at each file before the first rename, so a refusal
    // here leaves nothing to undo.
    if (link_or_reparse(files())) refuse(CACHE_LINKED);
    for (const std::string& sha : digests) {
        if (link_or_reparse(files() / (sha + ".pdf"))) refuse(CACHE_LINKED);
    }

    std::vector<std::pair<fs::path, fs::path>> staged;
    try {
        for (const std::string& sha : digests) {
            const fs::path file = files() / (sha + ".pdf");
            std::error_code error;
            // A PDF that was never fetched is skipped, so a paper can be dismissed without having
            // been downloaded.
            if (!fs::exists(fs::symlink_status(file, error))) continue;
            const fs::path removed = files() / (".removed-" + sha + "-" + random_hex32() + ".pdf");
            fs::rename(file, removed);
            staged.emplace_back(file, removed);
        }
        Json removed = preferences.contains("removedRecommendations") ? preferences["removedRecommendations"]
                                                                     : Json::array();
        // Keeps the id from being listed twice when the paper was dismissed before.
        if (!dismissed_in(preferences, id)) removed.push_back(id);
        std::vector<std::string> sorted;
        for (const Json& entry : removed) sorted.push_back(entry.get<std::string>());
        std::sort(sorted.begin(), sorted.end());
        preferences["removedRecommendations"] = sorted;
        write_preferences(preferences);
    } catch (const std::exception&) {
        bool all_back = true;
        // Goes back in reverse order and uses the error-code form, so one failed rename does not
        // keep the others from being tried. The message tells whether everything was put back.
        for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
            std::error_code error;
            fs::rename(it->second, it->first, error);
            if (error) all_back = false;
        }
        refuse(all_back ? CACHE_RESTORED : CACHE_PARTIAL);
    }
    // Raised after the preferences are saved and under settings_, so a download in progress sees
    // the removal at its next check and a failed removal does not disturb it.
    ++removal_versions_[id];
    for (const auto& [file, removed] : staged) {
        std::error_code error;
        // The paper already counts as removed, so a leftover file causes a warning and not a
        // failure. fs::remove also returns false when the file has vanished, which warns as well.
        if (!fs::remove(removed, error) || error) warning_ = std::string(CACHE_NOT_RELEASED);
    }
    return status_locked();
}

// The length is judged before trimming, so surrounding blanks count towards the limit. "  A b \n"
// becomes "A b". A name that trims to nothing is refused, because the empty string stands for no
// folder in collect_recommendation. Names differing in case are distinct.
Json PaperService::recommendation_folder(const Json& name) {
    std::lock_guard guard(settings_);
    if (!name.is_string() || characters(name.get<std::string>()) > MAX_FOLDER_NAME) refuse(FOLDER_NAME_INVALID);
    std::string text = name.get<std::string>();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    text = text.substr(start);
    if (text.empty()) refuse(FOLDER_NAME_INVALID);
    Json preferences = read_preferences();
    Json folders = preferences.contains("recommendationFolders") ? preferences["recommendationFolders"] : Json::array();
    if (std::any_of(folders.begin(), folders.end(), [&](const Json& folder) { return folder == text; }))
        refuse(FOLDER_EXISTS);
    folders.push_back(text);
    preferences["recommendationFolders"] = std::move(folders);
    write_preferences(preferences);
    return status_locked();
}

// Puts a catalogue paper into a known folder, replacing an earlier assignment, so an id has one
// folder at most. The empty string takes it out of its folder and is stored as such. The notice is
// not among the accepted ids.
Json PaperService::collect_recommendation(const Json& id, const Json& folder) {
    std::lock_guard guard(settings_);
    Json preferences = read_preferences();
    const Json folders = preferences.contains("recommendationFolders") ? preferences["recommendationFolders"]
                                                                       : Json::array();
    const bool folder_ok = folder.is_string() && (folder.get<std::string>().empty() ||
                                                  std::any_of(folders.begin(), folders.end(),
                                                              [&](const Json& known) { return known == folder; }));
    const auto records = catalog_papers(catalog_);
    const bool id_ok = id.is_string() && std::any_of(records.begin(), records.end(),
                                                      [&](const Json* record) { return (*record)["id"] == id; });
    if (!folder_ok || !id_ok) refuse(COLLECT_INVALID);
    if (!preferences.contains("recommendationAssignments") || !preferences["recommendationAssignments"].is_object())
        preferences["recommendationAssignments"] = Json::object();
    preferences["recommendationAssignments"][id.get<std::string>()] = folder;
    write_preferences(preferences);
    return status_locked();
}

Json PaperService::delete_recommendation_folder(const Json& name) {
    std::lock_guard guard(settings_);
    Json preferences = read_preferences();
    Json folders = preferences.contains("recommendationFolders") ? preferences["recommendationFolders"] : Json::array();
    if (!name.is_string() || name.get<std::string>().empty() ||
        std::none_of(folders.begin(), folders.end(), [&](const Json& folder) { return folder == name; }))
        refuse(FOLDER_UNKNOWN);
    Json kept = Json::array();
    for (const Json& folder : folders) {
        if (folder != name) kept.push_back(folder);
    }
    preferences["recommendationFolders"] = std::move(kept);
    if (preferences.contains("recommendationAssignments") && preferences["recommendationAssignments"].is_object()) {
        // Assignments to the deleted folder are left out of the rebuilt object, so no paper points
        // to a folder that is gone. Both changes go out in a single write.
        Json assignments = Json::object();
        for (const auto& [record, folder] : preferences["recommendationAssignments"].items()) {
            if (folder != name) assignments[record] = folder;
        }
        preferences["recommendationAssignments"] = std::move(assignments);
    }
    write_preferences(preferences);
    return status_locked();
}

// Returns the asset's description once its file has been verified, and refuses otherwise. Ids
// starting with "local_" go to the personal library. The record is copied under the lock, so a
// refresh cannot pull it away during a long hash.
Json PaperService::asset(const std::string& id, const Json& language) {
    if (!language.is_string()) refuse(LANGUAGE_INVALID);
    const std::string lang = language.get<std::string>();
    if (lang != "original" && lang != "translation" && lang != "analysis") refuse(LANGUAGE_INVALID);
    if (id.starts_with("local_")) return local_asset(id, lang);
    std::optional<Json> record;
    {
        std::lock_guard guard(settings_);
        for (const Json* candidate : catalog_papers(catalog_)) {
            if ((*candidate)["id"] == id) record = *candidate;
        }
        if (!record) {
            Json notice = notice_record();
            if (!notice.is_null() && notice["id"] == id) record = std::move(notice);
        }
    }
    if (!record) refuse(ASSET_UNAVAILABLE);
    const auto kinds = asset_kinds(*record);
    // For a notice this refuses "translation" although its record has that member, and for a paper
    // it refuses an analysis it does not list, before paper_asset looks it up.
    if (std::find(kinds.begin(), kinds.end(), lang) == kinds.end()) refuse(ASSET_UNAVAILABLE);
    const Json& found = paper_asset(*record, lang);
    if (!verified(found)) refuse(ASSET_UNAVAILABLE);
    return found;
}

// ---- the personal library ----------------------------------------------------------

PersonalPaperLibrary& PaperService::library() {
    std::lock_guard guard(settings_);
    const Json preferences = read_preferences();
    const std::string root = preferences.contains("libraryRoot") ? preferences["libraryRoot"].get<std::string>() : "";
    if (root.empty()) refuse(LIBRARY_NOT_CHOSEN);
    if (!library_ || library_->root() != fs::path(root)) library_ = std::make_unique<PersonalPaperLibrary>(root);
    return *library_;
}

Json PaperService::library_status() {
    std::lock_guard guard(settings_);
    const Json preferences = read_preferences();
    if (!preferences.contains("libraryRoot") || preferences["libraryRoot"] == "")
        return Json{{"root", ""}, {"folders", Json::array()}, {"documents", Json::array()}};
    return library().entries();
}

// The library is opened before the lock and before any setting changes, so a folder that cannot be
// used leaves the present one in place. The new root is saved before library_ is exchanged, so a
// failed write keeps both on the old one.
Json PaperService::set_library_root(const fs::path& folder) {
    auto chosen = std::make_unique<PersonalPaperLibrary>(folder);
    const fs::path store = fs::canonical(store_);
    // Compares paths by their components. /a/b/c relative to /a/b is "c" and inside; /a/b relative
    // to itself is "." and also counts; /a/x gives "../x" and does not. Testing both directions
    // keeps either folder from containing the other.
    const auto inside = [](const fs::path& inner, const fs::path& outer) {
        const auto relative = inner.lexically_relative(outer);
        return !relative.empty() && *relative.begin() != "..";
    };
    if (inside(chosen->root(), store) || inside(store, chosen->root())) refuse(LIBRARY_INSIDE_STORE);
    std::lock_guard guard(settings_);
    Json preferences = read_preferences();
    preferences["libraryRoot"] = chosen->root().string();
    write_preferences(preferences);
    close_documents();
    library_ = std::move(chosen);
    return library_->entries();
}

// Describes a library file like a catalogue asset, with its digest computed here because no
// catalogue states one. settings_ is held throughout, as it guards both the library object and
// local_digests_. Past the open, the descriptor has to be closed on each way out.
Json PaperService::local_asset(const std::string& id, const std::string& language) {
    if (language != "original") refuse(LOCAL_NO_TRANSLATION);
    std::lock_guard guard(settings_);
    PersonalPaperLibrary& personal = library();
    const fs::path path = personal.find(id);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) refuse(LOCAL_MISSING);
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        refuse(LOCAL_MISSING);
    }
    const FileIdentity identity{static_cast<std::uintmax_t>(status.st_size), nanoseconds(status.st_mtim),
                                nanoseconds(status.st_ctim), static_cast<std::uintmax_t>(status.st_ino)};
    std::string digest;
    const auto known = local_digests_.find(path.string());
    // An unchanged size, times and inode let the earlier digest be used again; otherwise the file
    // is hashed and its entry replaced. The map is emptied as a whole once it has grown past its
    // limit.
    if (known != local_digests_.end() && known->second.first == identity) {
        digest = known->second.second;
    } else {
        const auto hashed = hash_file(fd);
        if (!hashed) {
            ::close(fd);
            refuse(LOCAL_MISSING);
        }
        digest = *hashed;
        if (local_digests_.size() > MAX_LOCAL_DIGESTS) local_digests_.clear();
        local_digests_[path.string()] = {identity, digest};
    }
    ::close(fd);
    // _localPath is the member asset_file looks for, so this result can be passed to verified like
    // any other asset. The size comes from the open descriptor, not from a second look at the
    // path.
    return Json{{"sha256", digest}, {"size", static_cast<std::uint64_t>(status.st_size)},
                {"_localPath", personal.relative_of(path)}};
}

}  // namespace zav_documents
