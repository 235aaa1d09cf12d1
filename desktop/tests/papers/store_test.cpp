// The paper store against a loopback HTTPS paper host: refresh, verified
// downloads, dismissal and its race with a running download, settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <set>
#include <thread>

#include "papers/paper_fixture.h"
#include "support/desktop_support.h"
#include "zav_documents/papers.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_documents;
using paper_test::Json;

// The day on which most services here believe they run. Publication dates are compared with it, so
// the tests do not depend on the real clock.
constexpr const char* TODAY = "2024-06-01";

struct Served {
    std::string path;
    std::string bytes;
};

// A catalogue of real bytes served from `root`.
class Host {
public:
    // The web server needs its folder first, and members are built in declaration order, so root_
    // has to stay declared before host_. Destruction runs the other way: the server stops before
    // the folder object goes.
    Host() : host_(root_.path()) {}

    // Puts the bytes of a record's assets (made from its id) on the host.
    Json add(Json record, bool with_analysis = false) {
        // Paths and contents follow from the id, so records with different ids get different
        // digests. The sizes are fixed at 3000 bytes for the original, 5000 for the translation
        // and 3000 for the analysis, and the progress totals in the tests rely on them.
        const std::string id = record["id"];
        record["original"] = serve("p/" + id + "-en.pdf", paper_test::pdf_bytes(id + "-en"));
        record["translation"] = serve("p/" + id + "-zh.pdf", paper_test::pdf_bytes(id + "-zh", 5000));
        if (with_analysis) record["analysisPdf"] = serve("p/" + id + "-an.pdf", paper_test::pdf_bytes(id + "-an"));
        return record;
    }
    // Writes the bytes and returns a record that matches them. A test that later overwrites the
    // file while the record stays makes the host break its own declaration.
    Json serve(const std::string& path, const std::string& bytes) {
        fs::create_directories((root_.path() / path).parent_path());
        desktop_test::write_file(root_.path() / path, bytes);
        return paper_test::asset_of(path, bytes);
    }
    // Replaces the catalogue on the host; a service keeps using its stored one until its next
    // refresh succeeds.
    void publish(const Json& catalog) { desktop_test::write_file(root_.path() / "catalog.json", catalog.dump()); }
    fs::path root() const { return root_.path(); }
    const paper_test::PaperHost& host() const { return host_; }

private:
    desktop_test::TempDir root_;
    paper_test::PaperHost host_;
};

Json catalog_of(std::vector<Json> papers, Json notice = nullptr) {
    return Json{{"schema", "zav-papers/1"}, {"papers", papers}, {"notice", notice}};
}

// The date is captured by value because the service keeps calling the function after this one has
// returned.
std::unique_ptr<PaperService> service_on(const fs::path& store, const Host& host, std::string today = TODAY) {
    return std::make_unique<PaperService>(store, [today] { return today; }, host.host().opener(), host.host().base_url());
}

// The cancel flag for operations that are meant to run to their end.
const CancelFlag never = [] { return false; };

// Gives null for an id that is not listed. Reading a member of that gives null again, which equals
// neither true nor false, so a missing paper fails the comparison.
Json paper(const Json& status, const std::string& id) {
    for (const Json& record : status["papers"]) {
        if (record["id"] == id) return record;
    }
    return nullptr;
}

// Lists everything in the folder, whatever its name, so a part file left behind would break the
// comparisons as well.
std::set<std::string> stored_files(const fs::path& store) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(store / "files")) names.insert(entry.path().filename().string());
    return names;
}

// Stored files are named after their content digest, so two papers with the same PDF share one
// file.
std::string pdf_name(const Json& asset) { return asset["sha256"].get<std::string>() + ".pdf"; }

// Only PaperError becomes text here. Parse errors and network failures pass through, and the tests
// below use that to tell the kinds of failure apart.
std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const PaperError& error) {
        return error.what();
    }
    return "no refusal";
}

TEST(PaperStore, RefreshDownloadDismissAndBringBack) {
    Host host;
    const Json a = host.add(paper_test::preprint("a"), true);
    const Json b = host.add(paper_test::journal_paper("b"));
    Json catalog = catalog_of({a});
    // One record is listed under "papers" and the other under "journalPapers"; the status is
    // expected to show both in a single list.
    catalog["journalPapers"] = Json::array({b});
    host.publish(catalog);
    desktop_test::TempDir temp;
    const fs::path store = temp / "papers";
    auto service = service_on(store, host);

    // The first launch date is also written to the store, where a later service finds it.
    EXPECT_EQ(service->first_launch(), TODAY);
    EXPECT_EQ(desktop_test::read_file(store / "first-launch.json"), "{\n  \"date\": \"2024-06-01\"\n}");
    Json status = service->refresh(never);
    ASSERT_EQ(status["papers"].size(), 2u);
    // A refresh brings the catalogue but not the papers' PDFs.
    EXPECT_EQ(paper(status, "a")["acquired"], false);
    EXPECT_EQ(paper(status, "b")["analysisDownloaded"], true);  // it has no analysis PDF

    std::vector<DownloadProgress> reports;
    // The earliest possible date, so no paper is left out for its age.
    status = service->download("0001-01-01", never, [&](const DownloadProgress& p) { reports.push_back(p); });
    // Three files of "a" and two of "b", 19,000 bytes in all. Progress counts over the whole
    // download and not per file.
    const std::uint64_t total = 3000 + 5000 + 3000 + 3000 + 5000;
    ASSERT_EQ(reports.size(), 10u);
    EXPECT_EQ(reports.front().received, 0u);
    EXPECT_EQ(reports.back().received, total);
    EXPECT_EQ(reports.back().total, total);
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(paper(status, id)["downloaded"], true) << id;
        EXPECT_EQ(paper(status, id)["acquired"], true) << id;
    }
    EXPECT_EQ(stored_files(store), (std::set<std::string>{pdf_name(a["original"]), pdf_name(a["translation"]),
                                                          pdf_name(a["analysisPdf"]), pdf_name(b["original"]),
                                                          pdf_name(b["translation"])}));
    EXPECT_EQ(desktop_test::read_file(store / "files" / pdf_name(a["analysisPdf"])),
              desktop_test::read_file(host.root() / "p/a-an.pdf"));
    // The answer is the catalogue's own record of the file, given only while the file is present.
    EXPECT_EQ(service->asset("a", "analysis"), a["analysisPdf"]);
    // Here the kind is valid but "b" has no analysis; in the next check the kind itself is
    // unknown, and the message differs.
    EXPECT_EQ(refusal([&] { service->asset("b", "analysis"); }), paper_text::ASSET_UNAVAILABLE);
    EXPECT_EQ(refusal([&] { service->asset("b", "pdf"); }), paper_text::LANGUAGE_INVALID);

    // Nothing is fetched again while the files are unchanged.
    for (int i = 0; i < 100 && host.host().requests_for(".pdf") < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read after a wait of up to two seconds, since the host's log can lag behind the downloads.
    const int fetched = host.host().requests_for(".pdf");
    EXPECT_EQ(fetched, 5);
    service->download("0001-01-01", never, {});
    // Gives an unwanted request time to reach the log; without the pause the count could be read
    // too early and hide it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host.host().requests_for(".pdf"), fetched);

    status = service->remove_download("a");
    EXPECT_EQ(paper(status, "a")["dismissed"], true);
    EXPECT_EQ(paper(status, "a")["downloaded"], false);
    EXPECT_EQ(paper(status, "a")["analysisDownloaded"], false);
    // Only the files of "a" are gone.
    EXPECT_EQ(stored_files(store), (std::set<std::string>{pdf_name(b["original"]), pdf_name(b["translation"])}));
    // The dismissal is kept in the preferences, which is how the next automatic download knows to
    // pass the paper by.
    EXPECT_EQ(service->preferences()["removedRecommendations"], Json::array({"a"}));
    EXPECT_EQ(refusal([&] { service->asset("a", "original"); }), paper_text::ASSET_UNAVAILABLE);

    // An automatic download passes it by; an explicit selection brings it back.
    service->download("0001-01-01", never, {});
    EXPECT_FALSE(fs::exists(store / "files" / pdf_name(a["original"])));
    // Naming the paper clears its dismissal as well as fetching its files again.
    status = service->download("0001-01-01", never, {}, Json::array({"a"}));
    EXPECT_EQ(paper(status, "a")["downloaded"], true);
    EXPECT_EQ(paper(status, "a")["dismissed"], false);
    EXPECT_EQ(service->preferences()["removedRecommendations"], Json::array());

    // A second service on the same store keeps the first-launch date and the catalogue.
    PaperService again(store, [] { return std::string("2030-01-01"); }, host.host().opener(), host.host().base_url());
    // This service's clock says 2030, so the date can only have come from the store.
    EXPECT_EQ(again.first_launch(), TODAY);
    EXPECT_EQ(paper(again.status(), "b")["downloaded"], true);
    EXPECT_EQ(refusal([&] { again.remove_download("zz"); }), paper_text::RECOMMENDATION_MISSING);
}

TEST(PaperStore, APdfWithOneByteChangedIsNeverKept) {
    Host host;
    const Json good = host.add(paper_test::preprint("good"));
    Json bad = host.add(paper_test::preprint("bad"));
    host.publish(catalog_of({good, bad}));
    // The host now serves one changed byte under the declared digest.
    std::string bytes = desktop_test::read_file(host.root() / "p/bad-zh.pdf");
    // Flips one bit and leaves the length at 5000, so a size check alone would pass and only the
    // digest can tell.
    bytes[100] ^= 1;
    desktop_test::write_file(host.root() / "p/bad-zh.pdf", bytes);
    desktop_test::TempDir temp;
    auto service = service_on(temp / "papers", host);
    service->refresh(never);
    // Papers are fetched in catalogue order: both files of "good" and the original of "bad" are
    // already stored when the changed translation stops the download.
    EXPECT_EQ(refusal([&] { service->download("0001-01-01", never, {}); }), paper_text::PAPER_INTEGRITY);
    // The files before it stay; nothing of the bad one, no part file.
    EXPECT_EQ(stored_files(temp / "papers"), (std::set<std::string>{pdf_name(good["original"]),
                                                                     pdf_name(good["translation"]),
                                                                     pdf_name(bad["original"])}));
    // A PDF longer than its declared size is cut off at the limit.
    desktop_test::write_file(host.root() / "p/bad-zh.pdf", paper_test::pdf_bytes("bad-zh", 5000) + "x");
    // The first 5000 bytes are the correct ones, so quietly cutting the file at its declared size
    // would even match the digest. The extra byte has to be an error.
    EXPECT_EQ(refusal([&] { service->download("0001-01-01", never, {}); }), paper_text::TOO_LARGE);
    EXPECT_EQ(stored_files(temp / "papers").size(), 3u);
    // A stored file that changed later is no longer verified.
    desktop_test::write_file(temp / "papers" / "files" / pdf_name(good["original"]),
                             paper_test::pdf_bytes("other"));
    // The replacement is 3000 bytes long like the original, so the change shows in the content and
    // not in the size.
    EXPECT_EQ(paper(service->status(), "good")["acquired"], false);
}

TEST(PaperStore, SharedDigestsSurviveADismissalAndADismissalBeatsARunningDownload) {
    Host host;
    Json first = host.add(paper_test::preprint("first"));
    Json second = host.add(paper_test::preprint("second"));
    // Copies path, size and digest, so both papers point at one file on the host and one in the
    // store.
    second["original"] = first["original"];  // the same original PDF
    host.publish(catalog_of({first, second}));
    desktop_test::TempDir temp;
    const fs::path store = temp / "papers";
    auto service = service_on(store, host);
    service->refresh(never);
    service->download("0001-01-01", never, {});
    // Four assets but only three different digests.
    EXPECT_EQ(stored_files(store).size(), 3u);
    service->remove_download("first");
    // The shared original stays because "second" still uses it; only the translation of "first" is
    // deleted.
    EXPECT_EQ(stored_files(store), (std::set<std::string>{pdf_name(first["original"]), pdf_name(second["translation"])}));
    service->remove_download("second");
    // With the last user dismissed, the shared file goes too.
    EXPECT_TRUE(stored_files(store).empty());

    // Bring "second" back by selection, but dismiss it again just before its
    // translation arrives: the fetched bytes are dropped, the original it
    // shares with "first" stays, and it stays dismissed.
    service->download("0001-01-01", never, {}, Json::array({"first"}));
    // Set before the dismissal and checked on each report, so the callback dismisses the paper
    // only once.
    bool dismissed = false;
    const auto progress = [&](const DownloadProgress& p) {
        // Acts on a report made before any byte has arrived. The dismissal runs inside the
        // download's own callback, so it must be able to finish while that download is still under
        // way.
        if (!dismissed && p.received == 0) {
            dismissed = true;
            service->remove_download("second");
        }
    };
    // The original is already there through "first", so only the translation has to be fetched.
    const Json status = service->download("0001-01-01", never, progress, Json::array({"second"}));
    EXPECT_TRUE(dismissed);
    // (nginx logs a request once it has answered it)
    for (int i = 0; i < 100 && host.host().requests_for("second-zh.pdf") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One request from the first download and one from this one: the bytes were really fetched,
    // and were then dropped instead of stored.
    EXPECT_EQ(host.host().requests_for("second-zh.pdf"), 2);
    EXPECT_EQ(paper(status, "first")["downloaded"], true);
    EXPECT_EQ(paper(status, "second")["dismissed"], true);
    EXPECT_EQ(stored_files(store), (std::set<std::string>{pdf_name(first["original"]), pdf_name(first["translation"])}));
    // Selecting "first" took it off this list. "second" was selected as well, but the later
    // dismissal wins.
    EXPECT_EQ(service->preferences()["removedRecommendations"], Json::array({"second"}));
}

TEST(PaperStore, SelectionDatesAndTheNotice) {
    Host host;
    Json old = host.add(paper_test::preprint("old"), true);
    Json future = host.add(paper_test::preprint("future"));
    // One day after the service's date, so the paper is not yet published.
    future["publishedAt"] = "2024-06-02";
    Json notice{{"id", "column"}, {"pdf", host.serve("n/column.pdf", paper_test::pdf_bytes("column"))},
                {"title", "栏目说明"}, {"authors", "编辑部"}, {"updatedAt", "2024-06-01"}, {"publishedAt", "2024-05-01"}};
    host.publish(catalog_of({old, future}, notice));
    desktop_test::TempDir temp;
    const fs::path store = temp / "papers";
    auto service = service_on(store, host);

    // Refresh places the shown notice.
    Json status = service->refresh(never);
    // No download was asked for: the refresh itself fetched the notice's PDF.
    EXPECT_EQ(status["notice"]["downloaded"], true);
    // In the status the notice's title appears as "version" and its "pdf" as "original", so it can
    // be read like a paper.
    EXPECT_EQ(status["notice"]["version"], "栏目说明");
    EXPECT_EQ(status["notice"]["original"], notice["pdf"]);
    EXPECT_TRUE(fs::exists(store / "files" / pdf_name(notice["pdf"])));
    // The notice is reached by its own id through the same call as the papers.
    EXPECT_EQ(service->asset("column", "original"), notice["pdf"]);

    // Since a date after every date: nothing whose original and translation are missing.
    service->download("2024-06-01", never, {});
    // The one file is the notice.
    EXPECT_EQ(stored_files(store).size(), 1u);
    // Naming a paper does not lift the date limit, and in the next check it does not lift the
    // publication date either.
    EXPECT_EQ(refusal([&] { service->download("2024-06-01", never, {}, Json::array({"old"})); }),
              paper_text::SELECTION_UNAVAILABLE);
    EXPECT_EQ(refusal([&] { service->download("0001-01-01", never, {}, Json::array({"future"})); }),
              paper_text::SELECTION_UNAVAILABLE);
    // A bare string is refused even though it names a listed paper; a selection has to be an
    // array.
    EXPECT_EQ(refusal([&] { service->download("0001-01-01", never, {}, Json("old")); }), paper_text::SELECTION_INVALID);
    // Month and day need two digits.
    EXPECT_EQ(refusal([&] { service->download("2024-6-01", never, {}); }), paper_text::DATE_INVALID);
    // With both present, a later `since` still completes the missing analysis.
    service->download("0001-01-01", never, {}, Json::array({"old"}));
    // Leaves the original and translation in place, the state in which the date limit no longer
    // holds back the rest.
    fs::remove(store / "files" / pdf_name(old["analysisPdf"]));
    status = service->download("2024-06-01", never, {});
    EXPECT_EQ(paper(status, "old")["analysisDownloaded"], true);
    EXPECT_EQ(paper(status, "future")["acquired"], false);

    // The day before its publication the notice is neither shown nor fetched.
    desktop_test::TempDir other;
    // Runs one day before the notice's publication date of 2024-05-01, against the same catalogue.
    auto early = service_on(other / "papers", host, "2024-04-30");
    status = early->refresh(never);
    EXPECT_TRUE(status["notice"].is_null());
    EXPECT_FALSE(fs::exists(other / "papers" / "files" / pdf_name(notice["pdf"])));
    // The hidden notice cannot be fetched by naming it either.
    EXPECT_EQ(refusal([&] { early->download("0001-01-01", never, {}, Json::array({"column"})); }),
              paper_text::SELECTION_UNAVAILABLE);
}

TEST(PaperStore, TheHostIsReadStrictly) {
    Host host;
    const Json a = host.add(paper_test::preprint("a"));
    host.publish(catalog_of({a}));
    desktop_test::TempDir temp;
    const fs::path store = temp / "papers";
    auto service = service_on(store, host);
    service->refresh(never);
    // Kept to show later that a refused refresh leaves the stored catalogue byte for byte as it
    // was.
    const std::string stored = desktop_test::read_file(store / "catalog.json");

    // A refused catalogue is not stored and the previous one stays in use.
    Json refused = catalog_of({a});
    // Only the capital extension is wrong, and this one path is enough to refuse the whole
    // catalogue.
    refused["papers"][0]["original"]["path"] = "p/a-en.PDF";
    host.publish(refused);
    EXPECT_EQ(refusal([&] { service->refresh(never); }), paper_text::ASSET_PATH);
    EXPECT_EQ(desktop_test::read_file(store / "catalog.json"), stored);
    EXPECT_EQ(service->status()["papers"].size(), 1u);
    // Malformed JSON from the host is not a paper failure.
    desktop_test::write_file(host.root() / "catalog.json", "{\"schema\":");
    // The parser's exception reaches the caller unchanged, so callers of refresh have to expect
    // more than PaperError.
    EXPECT_THROW(service->refresh(never), nlohmann::json::parse_error);
    // A catalogue over 4 MB.
    desktop_test::write_file(host.root() / "catalog.json", std::string(4'000'001, ' '));
    // One byte over the limit. Spaces alone are no valid JSON either, so this message shows that
    // the size is checked before parsing.
    EXPECT_EQ(refusal([&] { service->refresh(never); }), paper_text::TOO_LARGE);
    // Cancelled before the first piece.
    host.publish(catalog_of({a}));
    // The catalogue is valid again, so only the cancel flag can stop this refresh.
    EXPECT_EQ(refusal([&] { service->refresh([] { return true; }); }), paper_text::DOWNLOAD_CANCELLED);
    EXPECT_EQ(refusal([&] { service->download("0001-01-01", [] { return true; }, {}); }),
              paper_text::DOWNLOAD_CANCELLED);
    EXPECT_TRUE(stored_files(store).empty());

    // A redirect is never followed.
    PaperService moved(temp / "moved", [] { return std::string(TODAY); }, host.host().opener(),
                       host.host().base_url() + "moved/");
    // Asks for the catalogue one folder deeper, at an address the host answers with a redirect.
    EXPECT_EQ(refusal([&] { moved.refresh(never); }), paper_text::REDIRECTED);
    EXPECT_FALSE(fs::exists(temp / "moved" / "catalog.json"));
    // An unknown authority is a network failure, not a paper one.
    PaperService untrusted(temp / "untrusted", [] { return std::string(TODAY); },
                           curl_opener({.ca_file = std::nullopt, .resolve = {paper_test::host_name() + ":" +
                                                    host.host().base_url().substr(host.host().base_url().rfind(':') + 1,
                                                                                  5) +
                                                    ":127.0.0.1"}}),
                           host.host().base_url());
    // The host name is mapped to loopback as usual, but no private authority is given, so the TLS
    // check fails. The mapping takes the five characters after the last colon of the base address,
    // so the port must have five digits.
    EXPECT_THROW(untrusted.refresh(never), std::runtime_error);

    // An unreadable stored catalogue gives a warning until the next refresh.
    desktop_test::write_file(store / "catalog.json", "{}");
    // The damaged catalogue does not stop the service from opening: it starts with no papers and a
    // warning, and a good refresh clears the warning.
    PaperService reopened(store, [] { return std::string(TODAY); }, host.host().opener(), host.host().base_url());
    EXPECT_EQ(reopened.status()["warning"], paper_text::LOCAL_CATALOG_UNREADABLE);
    EXPECT_TRUE(reopened.status()["papers"].empty());
    EXPECT_EQ(reopened.refresh(never)["warning"], "");
}

TEST(PaperStore, ACancelReachesAFetchThatIsStillConnecting) {
    // A host that accepts the connection and never says a word: the TLS
    // handshake waits, and only the cancel can end it before the time limit.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, which lets the system choose a free one; it is read back after the bind
    // to build the address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections to a listening socket by itself, so accept is not needed
    // for the client to get as far as the TLS handshake.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    desktop_test::TempDir temp;
    PaperService service(temp / "papers", [] { return std::string(TODAY); }, curl_opener(),
                         "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/papers/");
    // Written by one thread and read by another, hence atomic.
    std::atomic<bool> cancel{false};
    std::thread canceller([&cancel] {
        // Long enough for the refresh to be waiting in the handshake before the cancel comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    std::string refused;
    try {
        // The outer try takes the failures that refusal() lets through. Leaving the test with the
        // thread still unjoined would end the whole program.
        refused = refusal([&] { service.refresh([&cancel] { return cancel.load(); }); });
    } catch (const std::exception& failure) {
        refused = failure.what();
    }
    canceller.join();
    EXPECT_EQ(refused, paper_text::DOWNLOAD_CANCELLED);
    // Ending well before the time limit shows that the cancel, and not the timeout, stopped the
    // fetch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, FETCH_TIMEOUT / 2);
    ::close(listener);
}

TEST(PaperStore, PreferencesAndRecommendationFolders) {
    desktop_test::TempDir temp;
    const fs::path store = temp / "papers";
    // Settings are purely local, so this address is never contacted.
    PaperService service(store, [] { return std::string(TODAY); }, curl_opener(), "https://127.0.0.1:9/papers/");
    Json status = service.status();
    EXPECT_EQ(status["autoReceive"], true);
    EXPECT_EQ(status["checkIntervalHours"], 6);
    EXPECT_EQ(status["folders"], Json::array());
    EXPECT_EQ(service.preferences(), (Json{{"autoReceive", true}, {"libraryRoot", ""}, {"checkIntervalHours", 6}}));
    // Reading gives the defaults without writing them to disk.
    EXPECT_FALSE(fs::exists(store / "preferences.json"));

    // 0.25 and 720 hours are accepted while 0.2 and 720.01 are refused below. The value comes back
    // as given, without rounding.
    for (const Json& hours : {Json(0.25), Json(720), Json(1.5)}) {
        EXPECT_EQ(service.set_interval(hours)["checkIntervalHours"], hours);
    }
    // Values just outside the range and values of the wrong type get the same message; true is not
    // read as 1.
    for (const Json& hours : {Json(0.2), Json(true), Json(720.01), Json("6"), Json(nullptr)}) {
        EXPECT_EQ(refusal([&] { service.set_interval(hours); }), paper_text::INTERVAL_INVALID) << hours;
    }
    EXPECT_EQ(service.set_auto_receive(false)["autoReceive"], false);
    EXPECT_EQ(refusal([&] { service.set_auto_receive(0); }), paper_text::AUTO_RECEIVE_INVALID);

    const std::string eighty(80, 'f');
    // The length is checked with the spaces still on: 2 + 80 + 1 = 83 characters are refused,
    // although the same 80 alone are accepted two lines further down.
    EXPECT_EQ(refusal([&] { service.recommendation_folder("  " + eighty + " "); }), paper_text::FOLDER_NAME_INVALID);
    // Nothing is left of this name once the spaces are trimmed.
    EXPECT_EQ(refusal([&] { service.recommendation_folder("   "); }), paper_text::FOLDER_NAME_INVALID);
    EXPECT_EQ(service.recommendation_folder(eighty)["folders"], Json::array({eighty}));
    status = service.recommendation_folder("  语音学 ");
    // Stored without the surrounding spaces, which is why the plain name below counts as a
    // duplicate. New folders go to the end.
    EXPECT_EQ(status["folders"], Json::array({eighty, "语音学"}));
    EXPECT_EQ(refusal([&] { service.recommendation_folder("语音学"); }), paper_text::FOLDER_EXISTS);
    // Only catalogue records can be collected (this catalogue is empty).
    EXPECT_EQ(refusal([&] { service.collect_recommendation("p1", "语音学"); }), paper_text::COLLECT_INVALID);
    // An empty name is treated as a folder that does not exist.
    EXPECT_EQ(refusal([&] { service.delete_recommendation_folder(""); }), paper_text::FOLDER_UNKNOWN);
    EXPECT_EQ(service.delete_recommendation_folder(eighty)["folders"], Json::array({"语音学"}));

    // Unreadable preferences are kept as they are and stop every operation.
    const std::string broken = "{\"autoReceive\": \"yes\"}";
    desktop_test::write_file(store / "preferences.json", broken);
    // The last three would write preferences if they went ahead; their arguments are valid, so the
    // stored file alone causes the refusals.
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { service.status(); }, [&] { service.set_interval(2); }, [&] { service.set_auto_receive(true); },
             [&] { service.recommendation_folder("x"); }}) {
        EXPECT_EQ(refusal(action), paper_text::PREFERENCES_UNREADABLE);
    }
    // The setting itself is valid here; the dismissed id with a dot in it is enough to make the
    // whole file unreadable.
    desktop_test::write_file(store / "preferences.json", "{\"autoReceive\": true, \"removedRecommendations\": [\"a.b\"]}");
    EXPECT_EQ(refusal([&] { service.preferences(); }), paper_text::PREFERENCES_UNREADABLE);
    desktop_test::write_file(store / "preferences.json", broken);
    EXPECT_EQ(desktop_test::read_file(store / "preferences.json"), broken);
}

}  // namespace
