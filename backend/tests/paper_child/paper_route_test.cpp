// The paper route of the server: each request runs the paper child on a
// scratch folder rebuilt from the project's state in the file store and
// answers as JSON lines; one request runs at a time; a state another
// request committed meanwhile is never overwritten.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "accounts/account_fixture.h"
#include "support/path_leaks.h"
#include "support/pdf_writer.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_documents/papers.h"
#include "zav_api/papers.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/sha256.h"

namespace account_test {

const auto* paper_route_profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

namespace {

using OrderedJson = nlohmann::ordered_json;

// A one-page PDF with a line of text.
std::string pdf_bytes(const std::string& line) {
    return test_support::pdf_document({"BT /F1 18 Tf 20 100 Td (" + line + ") Tj ET\n"}, "/MediaBox [0 0 300 200]");
}

// Environment variables set for the life of the object (the paper child
// inherits the service's environment).
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values) {
        for (const auto& [name, value] : values) {
            ::setenv(name.c_str(), value.c_str(), 1);
            names_.push_back(name);
        }
    }
    ~ScopedEnvironment() {
        for (const std::string& name : names_) ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::string> names_;
};

// A loopback port whose connections the kernel accepts and nobody answers:
// a paper host that hangs in the TLS handshake.
class SilentHost {
public:
    SilentHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no silent loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentHost() { ::close(fd_); }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

std::string paper_host_name() {
    const std::string base(zav_documents::BASE_URL);
    const auto start = base.find("://") + 3;
    return base.substr(start, base.find('/', start) - start);
}

// nginx over TLS on loopback serving `root` under /papers/ for the paper
// host's name (files under slow/ trickle), through the project's script;
// its environment for the paper child is set while the object lives.
class PaperHost {
public:
    explicit PaperHost(const fs::path& root) {
        test_support::RunningProgram start({std::string(ZAV_SOURCE_DIR) + "/scripts/paper-test-host.sh", "start",
                                            root.string(), paper_host_name(), "--watch", std::to_string(::getpid())});
        std::string port, ca;
        while (const auto line = start.line_within(60.0)) {
            if (line->starts_with("dir=")) dir_ = line->substr(4);
            if (line->starts_with("port=")) port = line->substr(5);
            if (line->starts_with("ca=")) ca = line->substr(3);
            if (!dir_.empty() && !port.empty() && !ca.empty()) break;
        }
        if (dir_.empty() || port.empty() || ca.empty())
            throw std::runtime_error("the paper test host did not start: " + start.errors());
        environment_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
            {std::string(zav_documents::PAPER_HOST_CA_ENVIRONMENT), ca},
            {std::string(zav_documents::PAPER_HOST_CONNECT_ENVIRONMENT), paper_host_name() + ":443:127.0.0.1:" + port}});
    }
    ~PaperHost() {
        environment_.reset();
        test_support::RunningProgram stop({std::string(ZAV_SOURCE_DIR) + "/scripts/paper-test-host.sh", "stop", dir_});
        stop.exit_within(30.0);
    }
    PaperHost(const PaperHost&) = delete;
    PaperHost& operator=(const PaperHost&) = delete;

private:
    std::string dir_;
    std::optional<ScopedEnvironment> environment_;
};

// A catalogue record whose two PDFs lie at `original` and `translation`.
Json paper_record(const std::string& id, const std::pair<std::string, std::string>& original,
                  const std::pair<std::string, std::string>& translation) {
    const auto asset = [](const std::pair<std::string, std::string>& file) {
        return Json{{"path", file.first}, {"size", file.second.size()}, {"sha256", zav_worker::sha256_hex(file.second)}};
    };
    return Json{{"id", id}, {"title", "Vowel space of " + id}, {"titleZh", "元音空间 " + id}, {"authors", "A. Author"},
                {"version", "v1"}, {"translationNote", "机器初译，人工校对。"}, {"guide", "阅读提示"},
                {"publishedAt", "2024-03-01"}, {"submittedAt", "2024-02-20"},
                {"license", {{"id", "CC-BY-4.0"}, {"url", "https://creativecommons.org/licenses/by/4.0/"}}},
                {"sourceUrl", "https://arxiv.org/abs/2403.01234v2"}, {"original", asset(original)},
                {"translation", asset(translation)}};
}

struct PaperAnswer {
    HttpReply reply;
    std::vector<Json> lines;
    Json last() const { return lines.empty() ? Json() : lines.back(); }
};

class PaperRouteTest : public AccountTest {
protected:
    std::string project(AccountClient& c) {
        return body_of(c.change("POST", "/api/v1/projects", R"({"name": "papers"})"))["id"].get<std::string>();
    }
    // A whole upload in one block; the asset id.
    std::string upload(AccountClient& c, const std::string& project_id, const std::string& name, const std::string& bytes) {
        const Json body{{"project_id", project_id}, {"name", name}, {"expected_bytes", bytes.size()},
                        {"idempotency_key", "paper-upload-" + std::to_string(++uploads_) + "-key"}};
        const std::string id = body_of(c.change("POST", "/api/v1/uploads", body.dump()))["id"].get<std::string>();
        EXPECT_EQ(c.change("PUT", "/api/v1/uploads/" + id + "/blocks?offset=0", bytes,
                           {"Content-Type: application/octet-stream"})
                      .status,
                  200);
        const Json finalize{{"sha256", zav_worker::sha256_hex(bytes)}};
        EXPECT_EQ(c.change("POST", "/api/v1/uploads/" + id + "/finalize", finalize.dump()).status, 200);
        return id;
    }
    static PaperAnswer paper(const AccountClient& c, const std::string& project_id, const std::string& operation,
                             const Json& args = Json::object()) {
        auto lines = c.head(true, true);
        lines.push_back("Content-Type: application/json");
        PaperAnswer answer{test_support::http_request(c.port, "POST", "/api/v1/papers/" + project_id + "/request", lines,
                                                      Json{{"operation", operation}, {"args", args}}.dump(), 120.0),
                           {}};
        std::size_t start = 0;
        while (answer.reply.status == 200 && start < answer.reply.body.size()) {
            const auto end = answer.reply.body.find('\n', start);
            answer.lines.push_back(Json::parse(answer.reply.body.substr(start, end - start)));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return answer;
    }
    // The project's assets of one name.
    std::vector<Json> named(AccountClient& c, const std::string& project_id, std::string_view name) {
        std::vector<Json> found;
        const Json listed = body_of(c.get("/api/v1/assets?project_id=" + project_id));
        for (const Json& asset : listed["assets"]) {
            if (asset["name"] == std::string(name)) found.push_back(asset);
        }
        return found;
    }
    // The project's current paper state as the file store holds it.
    Json state(AccountClient& c, const std::string& project_id) {
        const auto states = named(c, project_id, zav_api::PAPER_STATE_NAME);
        if (states.size() != 1) return Json{{"states", states.size()}};
        return Json::parse(c.get("/api/v1/assets/" + states[0]["id"].get<std::string>() + "/content").body);
    }
    int uploads_ = 0;
};

TEST_F(PaperRouteTest, StateImportsAndListingLiveInTheFileStore) {
    auto alice = signed_in();
    const std::string p = project(alice);

    const PaperAnswer first = paper(alice, p, "status");
    ASSERT_EQ(first.reply.status, 200) << first.reply.body;
    EXPECT_EQ(first.reply.header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(first.reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(first.reply.header("X-Accel-Buffering"), "no");
    ASSERT_EQ(first.last()["ok"], true) << first.reply.body;
    const Json published = state(alice, p);
    ASSERT_EQ(published["schema"], "zav-web-papers/1") << published.dump();
    EXPECT_EQ(published["json"]["cache/preferences.json"]["libraryRoot"], "libraries/我的 PDF");
    EXPECT_TRUE(published["json"].contains("cache/first-launch.json")) << published.dump();
    EXPECT_NE(std::find(published["dirs"].begin(), published["dirs"].end(), "libraries/我的 PDF"), published["dirs"].end());
    // Nothing changed: the same state asset stays.
    const std::string state_id = named(alice, p, zav_api::PAPER_STATE_NAME).at(0)["id"];
    ASSERT_EQ(paper(alice, p, "status").last()["ok"], true);
    EXPECT_EQ(named(alice, p, zav_api::PAPER_STATE_NAME).at(0)["id"], state_id);

    const std::string bytes = pdf_bytes("Vowel space");
    const std::string pdf = upload(alice, p, "vowels.pdf", bytes);
    const PaperAnswer imported = paper(alice, p, "importLocal",
                                       Json{{"files", {{{"relative", "vowels.pdf"}, {"asset_id", pdf}}}}, {"folder", ""}});
    ASSERT_EQ(imported.last()["ok"], true) << imported.reply.body;
    // The imported PDF is the uploaded asset itself, not a copy.
    const Json after = state(alice, p);
    EXPECT_EQ(after["files"]["libraries/我的 PDF/vowels.pdf"], pdf) << after.dump();
    EXPECT_TRUE(named(alice, p, zav_api::PAPER_STATE_DRAFT_NAME).empty());
    EXPECT_EQ(named(alice, p, zav_api::PAPER_STATE_NAME).size(), 1u);

    const PaperAnswer listed = paper(alice, p, "library");
    ASSERT_EQ(listed.last()["ok"], true) << listed.reply.body;
    const Json listing = listed.last()["value"];
    EXPECT_EQ(listing["root"], "我的 PDF");
    ASSERT_EQ(listing["documents"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["documents"][0]["relative"], "vowels.pdf");
    EXPECT_EQ(listing["documents"][0]["contentVersion"], "sha256:" + zav_worker::sha256_hex(bytes));

    // Refusals before the stream begins; none changes the state.
    struct Refusal {
        Json body;
        int status;
        std::string detail;
    };
    const Refusal refusals[] = {
        {Json{{"operation", "createFolder"}, {"args", {{"name", ".hidden"}}}}, 422, "invalid_request"},
        {Json{{"operation", "createFolder"}, {"args", {{"name", "a"}, {"extra", 1}}}}, 422, "invalid_request"},
        {Json{{"operation", "format"}, {"args", Json::object()}}, 422, "invalid_request"},
        {Json{{"operation", "status"}, {"args", Json::object()}, {"more", 1}}, 422, "invalid_request"},
        {Json{{"operation", "status"}, {"args", Json::object()}, {"pad", std::string(1'000'001, 'x')}}, 413,
         "request_too_large"},
    };
    for (const Refusal& refusal : refusals) {
        const auto reply = alice.change("POST", "/api/v1/papers/" + p + "/request", refusal.body.dump());
        EXPECT_EQ(reply.status, refusal.status) << refusal.body.dump().substr(0, 120);
        EXPECT_EQ(body_of(reply)["detail"], refusal.detail) << refusal.body.dump().substr(0, 120);
    }
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/papers/not-a-project/request", R"({"operation": "status"})"))["detail"],
              "invalid_request");
    EXPECT_EQ(state(alice, p), after);
    // Another account does not reach the project's state.
    auto bob = signed_in("bob");
    const PaperAnswer foreign = paper(bob, p, "library");
    EXPECT_EQ(foreign.reply.status, 404);
    EXPECT_EQ(body_of(foreign.reply)["detail"], "project_not_found");
}

TEST_F(PaperRouteTest, APdfTheReaderCannotOpenIsRefusedInOurWordsWithoutAServerPath) {
    auto alice = signed_in();
    const std::string p = project(alice);
    ASSERT_EQ(paper(alice, p, "status").last()["ok"], true);
    // A page tree that holds itself: the reader's own text names the
    // scratch folder's temporary file it read.
    std::string loop = pdf_bytes("Loop");
    loop.replace(loop.find("/Kids [4 0 R ]"), 14, "/Kids [2 0 R ]");
    const std::string looped = upload(alice, p, "kids_loop.pdf", loop);
    const std::string fine = upload(alice, p, "fine.pdf", pdf_bytes("Fine"));
    const std::string unreadable = "kids_loop.pdf：" + std::string(zav_documents::paper_text::PDF_UNREADABLE);

    const PaperAnswer imported = paper(alice, p, "importLocal",
                                       Json{{"files", {{{"relative", "kids_loop.pdf"}, {"asset_id", looped}},
                                                       {{"relative", "fine.pdf"}, {"asset_id", fine}}}},
                                            {"folder", ""}});
    ASSERT_EQ(imported.last()["ok"], true) << imported.reply.body;
    EXPECT_EQ(imported.last()["value"]["failures"], Json::array({unreadable})) << imported.reply.body;
    EXPECT_EQ(imported.last()["value"]["imported"].size(), 1u) << imported.reply.body;
    EXPECT_EQ(test_support::absolute_paths(imported.reply.body), std::vector<std::string>{}) << imported.reply.body;

    // A new library of the same file fails as a whole with the same line.
    const PaperAnswer chosen = paper(alice, p, "chooseLibrary",
                                     Json{{"name", "second"}, {"files", {{{"relative", "a/kids_loop.pdf"}, {"asset_id", looped}}}}});
    ASSERT_EQ(chosen.last()["ok"], false) << chosen.reply.body;
    EXPECT_EQ(chosen.last()["error"], unreadable) << chosen.reply.body;
    EXPECT_EQ(test_support::absolute_paths(chosen.reply.body), std::vector<std::string>{}) << chosen.reply.body;
}

// Sends a paper request on a connection of its own and leaves its answer
// unread; closing the descriptor is the client going away.
int send_unanswered(const AccountClient& c, const std::string& project_id, const Json& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(c.port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no connection to the service");
    const std::string text = body.dump();
    std::string request = "POST /api/v1/papers/" + project_id + "/request HTTP/1.1\r\n";
    for (const std::string& line : c.head(true, true)) request += line + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("the request was not sent");
    return fd;
}

TEST_F(PaperRouteTest, EachAccountWaitsItsTurnWhileOtherAccountsRun) {
    auto alice = signed_in();
    auto bob = signed_in("bob");
    const std::string p = project(alice);
    const std::string q = project(bob);
    ASSERT_EQ(paper(alice, p, "status").last()["ok"], true);
    // The catalogue host takes the connection and never answers: alice's
    // refresh runs until she goes away.
    SilentHost host;
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    ASSERT_TRUE(fs::exists(bundle)) << "the system's certificate bundle (Debian package ca-certificates)";
    const ScopedEnvironment environment{
        {std::string(zav_documents::PAPER_HOST_CA_ENVIRONMENT), bundle},
        {std::string(zav_documents::PAPER_HOST_CONNECT_ENVIRONMENT), "::127.0.0.1:" + std::to_string(host.port())}};
    const auto began = std::chrono::steady_clock::now();
    const int hanging = send_unanswered(alice, p, Json{{"operation", "refresh"}, {"args", Json::object()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Alice's next request waits behind her first; one more is past her share.
    auto waiting = std::async(std::launch::async, [&] { return paper(alice, p, "status"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const PaperAnswer third = paper(alice, p, "status");
    ASSERT_EQ(third.reply.status, 429) << third.reply.body;
    EXPECT_EQ(body_of(third.reply)["detail"], "paper_service_busy");
    EXPECT_EQ(third.reply.header("Retry-After"), "2");

    // Bob is admitted meanwhile (his child then waits for the host's one
    // execution lane, which alice's hanging child holds).
    auto bobs = std::async(std::launch::async, [&] { return paper(bob, q, "status"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_LT(std::chrono::steady_clock::now() - began, zav_documents::FETCH_TIMEOUT);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "alice's second request ran beside her first: " << waiting.get().reply.body;

    // Alice leaves her first request: bob's and then her waiting one run.
    ::close(hanging);
    const PaperAnswer bob_answer = bobs.get();
    ASSERT_EQ(bob_answer.reply.status, 200) << bob_answer.reply.body;
    EXPECT_EQ(bob_answer.last()["ok"], true) << bob_answer.reply.body;
    const PaperAnswer second = waiting.get();
    ASSERT_EQ(second.reply.status, 200) << second.reply.body;
    EXPECT_EQ(second.last()["ok"], true) << second.reply.body;
    EXPECT_EQ(paper(alice, p, "status").reply.status, 200) << "her share is free again";
}

TEST_F(PaperRouteTest, AStateCommittedMeanwhileIsNotOverwritten) {
    auto alice = signed_in();
    const std::string p = project(alice);
    ASSERT_EQ(paper(alice, p, "status").last()["ok"], true);

    // While the child runs, another service process commits a state of its own.
    zav_api::WebPapers papers(*storage_);
    const fs::path intruding = base_ / "intruding.json";
    std::ofstream(intruding) << Json{{"schema", "zav-web-papers/1"}, {"json", Json::object()}, {"files", Json::object()},
                                     {"dirs", Json::array()}}
                                    .dump();
    std::string intruder;
    const auto commit_meanwhile = [&] {
        if (!intruder.empty()) return;
        intruder = papers.publish(alice_, p, intruding, std::string(zav_api::PAPER_STATE_NAME), {})["id"];
    };
    std::atomic<bool> cancel{false};
    std::string code;
    try {
        papers.call(alice_, p, "createFolder", OrderedJson{{"name", "Prosody"}}, cancel, {}, commit_meanwhile);
    } catch (const zav_worker::CodedError& error) {
        code = error.code();
        EXPECT_EQ(error.status(), 409);
    }
    EXPECT_EQ(code, "paper_state_conflict");
    ASSERT_FALSE(intruder.empty());
    // The intruder's state is current, the refused one left nothing behind.
    EXPECT_EQ(papers.current(alice_, p).value_or(OrderedJson())["id"], intruder);
    EXPECT_TRUE(named(alice, p, zav_api::PAPER_STATE_DRAFT_NAME).empty());
    for (const auto& entry : fs::directory_iterator(storage_->root().parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(zav_api::PAPER_SCRATCH_PREFIX)) << entry.path();
    }
}

TEST_F(PaperRouteTest, ScratchFoldersOfEndedServicesAreRetired) {
    // A process id that has surely ended: a child that exited and was reaped.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const fs::path parent = storage_->root().parent_path();
    struct Case {
        std::string name;
        Json owner;
        std::optional<pid_t> child;
        bool link;
        bool retired;
    };
    const Json scratch{{"schema", "zav-paper-scratch/1"}, {"instance", STORAGE_INSTANCE}};
    const auto owned = [&](pid_t pid, const std::string& instance = STORAGE_INSTANCE) {
        Json owner = scratch;
        owner["pid"] = pid;
        owner["instance"] = instance;
        return owner;
    };
    const Case cases[] = {
        {"zav-papers-ended", owned(ended), std::nullopt, false, true},
        {"zav-papers-alive", owned(::getpid()), std::nullopt, false, false},
        {"zav-papers-child-alive", owned(ended), ::getpid(), false, false},
        {"zav-papers-linked", owned(ended), std::nullopt, true, false},
        {"zav-papers-other-store", owned(ended, "another"), std::nullopt, false, false},
        {"zav-papers-foreign", Json{{"schema", "other/1"}, {"pid", ended}}, std::nullopt, false, false},
        {"not-papers-ended", owned(ended), std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        fs::create_directories(parent / c.name / "libraries");
        std::ofstream(parent / c.name / "owner.json") << c.owner.dump();
        if (c.child) std::ofstream(parent / c.name / "child.json") << Json{{"pid", *c.child}}.dump();
        if (c.link) fs::create_symlink(storage_->root(), parent / c.name / "libraries" / "outside");
    }
    zav_api::WebPapers(*storage_).cleanup();
    for (const Case& c : cases) EXPECT_EQ(!fs::exists(parent / c.name), c.retired) << c.name;
    EXPECT_TRUE(fs::exists(storage_->root() / ".zav-storage.json"));
}

TEST_F(PaperRouteTest, AChildPastItsTimeEndsWithTheStateAsItWas) {
    auto alice = signed_in();
    const std::string p = project(alice);
    ASSERT_EQ(paper(alice, p, "status").last()["ok"], true);
    const Json before = state(alice, p);
    const std::string before_id = named(alice, p, zav_api::PAPER_STATE_NAME).at(0)["id"];

    // The catalogue host takes the connection and never answers, so the
    // child waits far past its time.
    SilentHost host;
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    ASSERT_TRUE(fs::exists(bundle)) << "the system's certificate bundle (Debian package ca-certificates)";
    const ScopedEnvironment environment{
        {std::string(zav_documents::PAPER_HOST_CA_ENVIRONMENT), bundle},
        {std::string(zav_documents::PAPER_HOST_CONNECT_ENVIRONMENT), "::127.0.0.1:" + std::to_string(host.port())}};
    zav_api::WebPapers papers(*storage_, 2.0);
    std::atomic<bool> cancel{false};
    const auto started = std::chrono::steady_clock::now();
    std::string code;
    int status = 0;
    try {
        papers.call(alice_, p, "refresh", OrderedJson::object(), cancel, {}, {});
    } catch (const zav_worker::CodedError& error) {
        code = error.code();
        status = error.status();
    }
    EXPECT_EQ(code, "paper_timeout");
    EXPECT_EQ(status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    EXPECT_EQ(named(alice, p, zav_api::PAPER_STATE_NAME).at(0)["id"], before_id);
    EXPECT_EQ(state(alice, p), before);
    EXPECT_TRUE(named(alice, p, zav_api::PAPER_STATE_DRAFT_NAME).empty());
    for (const auto& entry : fs::directory_iterator(storage_->root().parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(zav_api::PAPER_SCRATCH_PREFIX)) << entry.path();
    }
}

TEST_F(PaperRouteTest, AClientLeavingMidDownloadKeepsThePapersThatArrivedWhole) {
    auto alice = signed_in();
    const std::string p = project(alice);
    // Paper "a" arrives at once, paper "b" trickles from the host's slow folder.
    const fs::path root = base_ / "host";
    fs::create_directories(root / "p");
    fs::create_directories(root / "slow");
    const std::pair<std::string, std::string> files[] = {
        {"p/a-en.pdf", pdf_bytes("Vowel space")},
        {"p/a-zh.pdf", pdf_bytes("Vowel space, translated")},
        {"slow/b-en.pdf", test_support::pdf_document({"BT /F1 18 Tf 20 100 Td (Tone) Tj ET\n" + std::string(120'000, ' ')})},
        {"slow/b-zh.pdf", test_support::pdf_document({"BT /F1 18 Tf 20 100 Td (Tone zh) Tj ET\n" + std::string(120'000, ' ')})},
    };
    for (const auto& [path, bytes] : files) std::ofstream(root / path, std::ios::binary) << bytes;
    const Json catalog{{"schema", "zav-papers/1"},
                       {"papers", {paper_record("a", files[0], files[1]), paper_record("b", files[2], files[3])}}};
    std::ofstream(root / "catalog.json") << catalog.dump();
    const PaperHost host(root);
    const PaperAnswer refreshed = paper(alice, p, "refresh");
    ASSERT_EQ(refreshed.last()["ok"], true) << refreshed.reply.body;
    const std::uint64_t arrived = files[0].second.size() + files[1].second.size();

    // The download streams its progress; the client goes once "a" is whole.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(alice.port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string body = Json{{"operation", "download"}, {"args", {{"since", "0001-01-01"}}}}.dump();
        std::string request = "POST /api/v1/papers/" + p + "/request HTTP/1.1\r\n";
        for (const std::string& line : alice.head(true, true)) request += line + "\r\n";
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        timeval read_wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_wait, sizeof read_wait);
        std::string seen;
        bool whole = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!whole && std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got == 0) break;
            if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
            // Each progress line is one JSON object inside a chunk of its own.
            for (std::size_t at = seen.find("{\"progress\""); at != std::string::npos && !whole;
                 at = seen.find("{\"progress\"", at + 1)) {
                const auto end = seen.find('\n', at);
                if (end == std::string::npos) break;
                const Json line = Json::parse(seen.substr(at, end - at));
                whole = line["progress"].value("received", std::uint64_t{0}) >= arrived;
            }
        }
        ::close(fd);
        ASSERT_TRUE(whole) << seen;
        EXPECT_EQ(seen.find("\"ok\""), std::string::npos) << "the download ended before the client left: " << seen;
    }

    // The service ends the child, keeps what arrived and frees its slot.
    PaperAnswer next;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        next = paper(alice, p, "status");
    } while (next.reply.status == 429 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(next.last()["ok"], true) << next.reply.body;
    const Json kept = state(alice, p);
    std::set<std::string> pdfs;
    for (const auto& item : kept["files"].items()) pdfs.insert(item.key());
    EXPECT_EQ(pdfs, (std::set<std::string>{"cache/files/" + zav_worker::sha256_hex(files[0].second) + ".pdf",
                                           "cache/files/" + zav_worker::sha256_hex(files[1].second) + ".pdf"}))
        << kept.dump();
    // Nothing half-arrived is stored: the project holds its state and the two PDFs, each whole.
    const Json listed = body_of(alice.get("/api/v1/assets?project_id=" + p));
    std::set<std::string> stored;
    for (const Json& asset : listed["assets"]) {
        stored.insert(asset["name"].get<std::string>());
        if (asset["name"] != std::string(zav_api::PAPER_STATE_NAME)) {
            EXPECT_EQ(asset["state"], "ready") << asset.dump();
            EXPECT_EQ(kept["files"]["cache/files/" + asset["sha256"].get<std::string>() + ".pdf"], asset["id"]) << asset.dump();
        }
    }
    EXPECT_EQ(stored.size(), 3u) << listed.dump();
    EXPECT_TRUE(stored.contains(std::string(zav_api::PAPER_STATE_NAME)));
}

}  // namespace
}  // namespace account_test
