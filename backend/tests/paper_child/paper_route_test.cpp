// The paper route of the server: each request runs the paper child on a
// scratch folder rebuilt from the project's state in the file store and
// answers as JSON lines; one request runs at a time; a state another
// request committed meanwhile is never overwritten.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "accounts/account_fixture.h"
#include "support/runtime_profile.h"
#include "zav_api/papers.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/sha256.h"

namespace account_test {

const auto* paper_route_profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

namespace {

using OrderedJson = nlohmann::ordered_json;

// A one-page PDF with a line of text and an exact cross-reference table.
std::string pdf_bytes(const std::string& line) {
    const std::string content = "BT /F1 18 Tf 20 100 Td (" + line + ") Tj ET";
    const std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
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

TEST_F(PaperRouteTest, OneRequestRunsAtATime) {
    auto alice = signed_in();
    const std::string p = project(alice);
    // Two requests at once: whichever comes second is refused at once.
    std::atomic<int> ready{0};
    PaperAnswer answers[2];
    std::vector<std::thread> threads;
    for (PaperAnswer& answer : answers) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            answer = paper(alice, p, "status");
        });
    }
    for (auto& thread : threads) thread.join();
    std::sort(std::begin(answers), std::end(answers),
              [](const PaperAnswer& a, const PaperAnswer& b) { return a.reply.status < b.reply.status; });
    ASSERT_EQ(answers[0].reply.status, 200) << answers[0].reply.body;
    EXPECT_EQ(answers[0].last()["ok"], true);
    ASSERT_EQ(answers[1].reply.status, 429) << answers[1].reply.body;
    EXPECT_EQ(body_of(answers[1].reply)["detail"], "paper_service_busy");
    EXPECT_EQ(answers[1].reply.header("Retry-After"), "2");
    // The slot is free again.
    EXPECT_EQ(paper(alice, p, "status").reply.status, 200);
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

}  // namespace
}  // namespace account_test
