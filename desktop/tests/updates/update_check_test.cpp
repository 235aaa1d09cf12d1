// The update check against real HTTPS servers on loopback: the production
// host names are mapped onto the test server and its certificate is trusted
// through an injected CA file, so the allow list under test is the real one.
#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>
#include <mutex>
#include <regex>

#include "support/desktop_support.h"
#include "updates/release_server.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/update_cache.h"
#include "zav_desktop/update_coordinator.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using zav_test::ServedReply;
using zav_test::ServedRequest;

const std::string SERVER_FEED = "corvane.app/releases/windows-x64/stable/latest.json";
const std::string GITHUB_PAGE = "api.github.com/repos/corvane/corvane/releases?per_page=100&page=";
const std::string TRACE = "www.cloudflare.com/cdn-cgi/trace";
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'B');

struct KeyPair {
    std::string public_key = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
    std::string secret_key = std::string(crypto_sign_SECRETKEYBYTES, '\0');
    KeyPair() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                            reinterpret_cast<unsigned char*>(secret_key.data()));
    }
};

json package(const std::string& kind, const std::string& digest, const std::string& url, std::uint64_t size = 1000) {
    return {{"kind", kind},
            {"platform", "windows-x64"},
            {"name", kind == "portable" ? "Corvane-1.4.0-portable.zip" : "Corvane Setup 1.4.0.exe"},
            {"size", size},
            {"sha256", digest},
            {"url", url}};
}

json manifest(const std::string& version, json packages, const std::string& notes = "新版本说明") {
    return {{"schemaVersion", "zav-release/1"}, {"version", version}, {"notes", notes},
            {"publishedAt", "2026-12-01T00:00:00Z"}, {"packages", std::move(packages)}};
}

json github_item(const std::string& tag, json assets) {
    return {{"tag_name", tag}, {"draft", false}, {"prerelease", false}, {"body", "GitHub 说明"},
            {"published_at", "2026-12-02T00:00:00Z"}, {"assets", std::move(assets)}};
}

class UpdateCheck : public ::testing::Test {
protected:
    UpdateCheck()
        : server_(dir_.path(),
                  {"corvane.app", "www.corvane.app", "api.github.com", "github.com", "objects.githubusercontent.com",
                   "www.cloudflare.com", "evil.example"},
                  [this](const ServedRequest& request) { return route(request); }) {}

    ServedReply route(const ServedRequest& request) {
        std::lock_guard guard(lock_);
        const auto it = routes_.find(request.host + request.target);
        if (it == routes_.end()) return {.status = 404, .body = "missing"};
        return it->second;
    }
    void serve(const std::string& where, ServedReply reply) {
        std::lock_guard guard(lock_);
        routes_[where] = std::move(reply);
    }
    void serve_json(const std::string& where, const json& value) { serve(where, {.body = value.dump()}); }

    json sign(json m) {
        const std::string signature = sign_detached(manifest_signed_payload(m), key_.secret_key);
        m["signature"] = {{"keyId", "test-key"}, {"value", base64_encode(signature)}, {"algorithm", "Ed25519"}};
        return m;
    }

    std::unique_ptr<UpdateService> service(UpdateServiceOptions options = {}) {
        if (!options.current_version) options.current_version = "1.3.0";
        if (!options.state_root) options.state_root = dir_ / "state";
        if (!options.data_root) options.data_root = dir_ / "data";
        options.transport = std::make_shared<HttpsTransport>(
            HttpsOptions{.ca_file = server_.ca_file(), .connect_to = server_.connect_to()});
        if (!options.trusted_keys) options.trusted_keys = TrustedKeys{{"test-key", base64_encode(key_.public_key)}};
        if (!options.wall_clock) options.wall_clock = [this] { return now_; };
        return std::make_unique<UpdateService>(std::move(options));
    }

    // Both sources offering 1.4.0; GitHub through a signed zav-release.json asset.
    void offer_both(const std::string& server_digest, const std::string& github_digest) {
        serve_json(SERVER_FEED, sign(manifest("1.4.0", {package("portable", server_digest, "https://corvane.app/releases/p.zip")})));
        serve_json("objects.githubusercontent.com/m/zav-release.json",
                   sign(manifest("1.4.0", {package("portable", github_digest, "https://objects.githubusercontent.com/p.zip")},
                                 "GitHub 清单说明")));
        serve_json(GITHUB_PAGE + "1",
                   json::array({github_item("v1.4.0", {{{"name", "zav-release.json"},
                                                        {"browser_download_url",
                                                         "https://objects.githubusercontent.com/m/zav-release.json"}}})}));
    }

    desktop_test::TempDir dir_;
    KeyPair key_;
    double now_ = 1'800'000'000;
    std::mutex lock_;
    std::map<std::string, ServedReply> routes_;
    zav_test::ReleaseServer server_;
};

TEST_F(UpdateCheck, BothSourcesAgreeingGiveACandidateWithTheNotesAndBothPackageLists) {
    offer_both(DIGEST_A, DIGEST_A);
    serve(TRACE, {.body = "fl=1\nloc=JP\nip=x\n"});
    auto updater = service();
    const json result = updater->check({.manual = true});
    ASSERT_EQ(result["status"], "available") << result.dump(2);
    const std::string id = result["candidate"]["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(result["region"]["country"], "JP");
    EXPECT_EQ(result["preferredSource"], "github");
    // Equal versions: the preferred source's release is the candidate, and
    // the download list holds both sources' packages, the preferred first.
    EXPECT_EQ(result["candidate"]["source"], "github");
    EXPECT_EQ(result["candidate"]["notes"], "GitHub 清单说明");
    EXPECT_FALSE(result["candidate"]["packages"][0].contains("url"));
    const auto remembered = updater->candidate(id);
    ASSERT_TRUE(remembered.has_value());
    ASSERT_EQ(remembered->packages.size(), 2u);
    EXPECT_EQ(remembered->packages[0].source, "github");
    EXPECT_EQ(remembered->packages[1].url, "https://corvane.app/releases/p.zip");
    EXPECT_EQ(result["sources"]["server"], json({{"status", "checked"}, {"count", 1}, {"version", "1.4.0"}}));
    EXPECT_EQ(result["highestVersion"], "1.4.0");
    EXPECT_TRUE(result["shouldPrompt"].get<bool>());

    // The requests carried the updater's headers; the API version only to the API host.
    for (const auto& request : server_.log()) {
        EXPECT_EQ(request.headers.at("user-agent"), "Corvane-Updater/1") << request.target;
        EXPECT_EQ(request.headers.at("accept-encoding"), "identity");
        EXPECT_EQ(request.headers.count("x-github-api-version"), request.host == "api.github.com" ? 1u : 0u) << request.host;
        EXPECT_EQ(request.headers.at("accept"), request.target == "/m/zav-release.json" ? "application/octet-stream" : "application/json");
    }

    // state.json: two-space indentation, the last check's key, no candidate id.
    std::ifstream file(dir_ / "state" / "state.json");
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("\n  \"lastCheck\": {\n    \"key\": \"1.3.0|stable|auto\""), std::string::npos) << text;
    EXPECT_EQ(text.find(id), std::string::npos);
}

TEST_F(UpdateCheck, DifferentDigestsForOneVersionBlockTheUpdate) {
    offer_both(DIGEST_A, DIGEST_B);
    const json result = service()->check({.manual = true, .source = "server"});
    EXPECT_EQ(result["status"], "incomplete") << result.dump(2);
    EXPECT_TRUE(result["candidate"].is_null());
    EXPECT_EQ(result["candidate"], nullptr);
    EXPECT_EQ(result["region"]["source"], "manual");
    EXPECT_EQ(result["sources"]["github"]["code"], "PACKAGE_CONFLICT");
    EXPECT_EQ(result["sources"]["server"]["status"], "checked");
    // A manual source choice never asks the trace endpoint.
    for (const auto& request : server_.log()) EXPECT_NE(request.host, "www.cloudflare.com");
}

TEST_F(UpdateCheck, SignaturesAreRequiredOnceKeysExist) {
    // Unsigned server manifest, and a GitHub release without a signed manifest asset.
    serve_json(SERVER_FEED, manifest("1.4.0", {package("portable", DIGEST_A, "https://corvane.app/releases/p.zip")}));
    serve_json(GITHUB_PAGE + "1",
               json::array({github_item("1.4.0", {{{"name", "Corvane-1.4.0-win-x64-portable.zip"},
                                                   {"size", 10},
                                                   {"digest", "sha256:" + DIGEST_A},
                                                   {"browser_download_url", "https://objects.githubusercontent.com/p.zip"}}})}));
    const json result = service()->check({.manual = true, .source = "github"});
    EXPECT_EQ(result["status"], "incomplete");
    EXPECT_EQ(result["sources"]["server"]["code"], "MANIFEST_SIGNATURE");
    EXPECT_EQ(result["sources"]["server"]["message"], "更新清单签名校验失败，未采用此更新。");
    EXPECT_EQ(result["sources"]["github"]["message"], "此更新缺少已签名发布清单。");

    // A manifest signed by the right key but for another version than the tag.
    serve_json(SERVER_FEED, sign(manifest("1.4.0", {package("portable", DIGEST_A, "https://corvane.app/releases/p.zip")})));
    offer_both(DIGEST_A, DIGEST_A);
    serve_json(GITHUB_PAGE + "1", json::array({github_item("1.5.0", {{{"name", "zav-release.json"},
                                                                       {"browser_download_url",
                                                                        "https://objects.githubusercontent.com/m/zav-release.json"}}})}));
    const json mismatch = service()->check({.manual = true, .source = "github"});
    EXPECT_EQ(mismatch["sources"]["github"]["message"], "GitHub 标签与清单版本不一致。");
    EXPECT_EQ(mismatch["status"], "available");
    EXPECT_EQ(mismatch["candidate"]["source"], "server");
}

TEST_F(UpdateCheck, UnsignedGithubAssetsCountOnlyWithoutKeysAndTenFullPagesAreIncomplete) {
    serve(SERVER_FEED, {.status = 500, .body = "down"});
    const json asset = {{"name", "Corvane-1.4.0-windows-x64-portable.zip"},
                        {"size", 10},
                        {"digest", "sha256:" + DIGEST_B},
                        {"browser_download_url", "https://objects.githubusercontent.com/p.zip"}};
    serve_json(GITHUB_PAGE + "1", json::array({github_item("v1.4.0", {asset})}));
    const json result = service({.trusted_keys = TrustedKeys{}})->check({.manual = true, .source = "github"});
    ASSERT_EQ(result["status"], "available") << result.dump(2);
    EXPECT_EQ(result["candidate"]["packages"][0]["sha256"], std::string(64, 'b'));
    EXPECT_EQ(result["sources"]["server"]["code"], "HTTP_ERROR");
    EXPECT_EQ(result["sources"]["server"]["message"], "发布来源返回 HTTP 500。");
    EXPECT_EQ(result["sources"]["server"]["display"],
              json({{"key", "native.errors.updates.sourceHttp"}, {"values", {{"status", 500}}}}));

    // The server may answer an index; one over 1,000 entries fails only that source.
    const json entry = manifest("1.2.0", {package("portable", DIGEST_A, "https://corvane.app/releases/p.zip")});
    serve_json(SERVER_FEED, {{"schemaVersion", "zav-release-index/1"}, {"releases", {entry, entry}}});
    const json indexed = service({.trusted_keys = TrustedKeys{}})->check({.manual = true, .source = "github"});
    EXPECT_EQ(indexed["sources"]["server"], json({{"status", "checked"}, {"count", 2}, {"version", "1.2.0"}}));
    EXPECT_EQ(indexed["status"], "available");
    {
        json index = {{"schemaVersion", "zav-release-index/1"}, {"releases", json::array()}};
        for (int i = 0; i < 1001; ++i) index["releases"].push_back(entry);
        serve_json(SERVER_FEED, index);
    }
    const json too_many = service({.trusted_keys = TrustedKeys{}})->check({.manual = true, .source = "github"});
    EXPECT_EQ(too_many["sources"]["server"]["message"], "发布索引无效。");
    EXPECT_EQ(too_many["sources"]["github"]["count"], 1);

    // An equal-or-newer release without a usable Windows asset fails the source.
    serve_json(GITHUB_PAGE + "1", json::array({github_item("v1.4.0", {{{"name", "notes.txt"}}})}));
    EXPECT_EQ(service({.trusted_keys = TrustedKeys{}})->check({.manual = true})["sources"]["github"]["code"], "CHECKSUM_MISSING");

    // Ten full pages of older releases: the list is too long to know the highest.
    json page = json::array();
    for (int i = 0; i < 100; ++i) page.push_back(github_item("1.0." + std::to_string(i), json::array()));
    for (int n = 1; n <= 10; ++n) serve_json(GITHUB_PAGE + std::to_string(n), page);
    const json incomplete = service({.trusted_keys = TrustedKeys{}})->check({.manual = true});
    EXPECT_EQ(incomplete["sources"]["github"]["code"], "LIST_INCOMPLETE");
    EXPECT_EQ(incomplete["status"], "incomplete");
    std::size_t pages = 0;
    for (const auto& request : server_.log()) pages += request.target.starts_with("/repos/corvane/corvane/releases") ? 1 : 0;
    EXPECT_EQ(pages, 4u + 10u);  // one page for each of the four earlier checks, then ten
}

TEST_F(UpdateCheck, RedirectsAreFollowedOnlyToAllowedTargets) {
    offer_both(DIGEST_A, DIGEST_A);
    // The server's feed moves to its other host name: followed.
    const ServedReply feed = routes_[SERVER_FEED];
    serve("www.corvane.app/releases/moved.json", feed);
    serve(SERVER_FEED, {.status = 302, .headers = {{"Location", "https://www.corvane.app/releases/moved.json"}}});
    auto updater = service();
    EXPECT_EQ(updater->check({.manual = true, .source = "server"})["sources"]["server"]["status"], "checked");

    // To a host outside the list (which the test server would also answer): refused before it is asked.
    serve(SERVER_FEED, {.status = 302, .headers = {{"Location", "https://evil.example/releases/x.json"}}});
    serve("evil.example/releases/x.json", feed);
    json result = updater->check({.manual = true, .source = "server"});
    EXPECT_EQ(result["sources"]["server"]["message"], "更新地址不在此软件的发布来源内。");
    // A relative redirect climbing out of the release folder.
    serve(SERVER_FEED, {.status = 301, .headers = {{"Location", "/releases/%2e%2e/x.json"}}});
    result = updater->check({.manual = true, .source = "server"});
    EXPECT_EQ(result["sources"]["server"]["message"], "更新地址路径无效。");
    serve(SERVER_FEED, {.status = 302, .headers = {{"Location", "https://corvane.app:8443/releases/x.json"}}});
    EXPECT_EQ(updater->check({.manual = true, .source = "server"})["sources"]["server"]["code"], "URL_INVALID");
    for (const auto& request : server_.log()) EXPECT_NE(request.host, "evil.example") << request.target;
}

TEST_F(UpdateCheck, ReadsAreBoundedInSizeTimeAndCancellation) {
    auto updater = service();
    const std::string url = "https://corvane.app/releases/feed.json";
    serve("corvane.app/releases/feed.json", {.body = std::string(FEED_LIMIT_BYTES, ' ')});
    EXPECT_EQ(updater->read(url, "server").size(), FEED_LIMIT_BYTES);
    // 2 MiB + 1, also when the announced length is small.
    serve("corvane.app/releases/feed.json", {.body = std::string(FEED_LIMIT_BYTES + 1, ' '), .content_length = FEED_LIMIT_BYTES + 1});
    std::string code;
    try {
        updater->read_json(url, "server");
    } catch (const UpdateError& error) {
        code = error.code();
    }
    EXPECT_EQ(code, "RESPONSE_TOO_LARGE");
    // A body trickling in is stopped at the time limit, not at the socket's.
    serve("corvane.app/releases/feed.json", {.body = std::string(200, ' '), .piece_delay = std::chrono::milliseconds(100), .piece = 1});
    const auto started = std::chrono::steady_clock::now();
    try {
        updater->read(url, "server", FEED_LIMIT_BYTES, 1.0);
        code = "read";
    } catch (const UpdateError& error) {
        code = error.code();
    }
    EXPECT_EQ(code, "TIMEOUT");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    // A body shorter than announced is a network failure; bad JSON is MANIFEST_INVALID.
    serve("corvane.app/releases/feed.json", {.body = "{\"a\":1}", .content_length = 100, .cut_after = 7});
    EXPECT_THROW(updater->read(url, "server"), NetworkError);
    serve("corvane.app/releases/feed.json", {.body = "{\"a\":"});
    try {
        updater->read_json(url, "server");
    } catch (const UpdateError& error) {
        code = std::string(error.code()) + " " + error.what();
    }
    EXPECT_EQ(code, "MANIFEST_INVALID 发布信息无法解析。");
    // A cancelled check fails as a whole.
    offer_both(DIGEST_A, DIGEST_A);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    try {
        updater->check({.manual = true, .cancel = cancel});
        code = "ran";
    } catch (const UpdateError& error) {
        code = error.code();
    }
    EXPECT_EQ(code, "CANCELLED");
}

TEST_F(UpdateCheck, TheRegionComesFromTheTraceThenTheSystemCountry) {
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, json>> cases = {
        {"loc=CN  \n", std::nullopt, {{"country", "CN"}, {"source", "network"}, {"preferredSource", "server"}}},
        {"h=x\nloc=JP\n", "CN", {{"country", "JP"}, {"source", "network"}, {"preferredSource", "github"}}},
        {"loc=jp\nloc=JPN\n", "DE", {{"country", "DE"}, {"source", "system"}, {"preferredSource", "github"}}},
        {std::nullopt, "CN", {{"country", "CN"}, {"source", "system"}, {"preferredSource", "server"}}},
        {std::nullopt, "deu", {{"country", nullptr}, {"source", "unknown"}, {"preferredSource", "server"}}},
        {std::string(9000, 'x'), std::nullopt, {{"country", nullptr}, {"source", "unknown"}, {"preferredSource", "server"}}},
    };
    for (const auto& item : cases) {
        const auto& trace = std::get<0>(item);
        const std::optional<std::string> country = std::get<1>(item);
        const json& expected = std::get<2>(item);
        if (trace) {
            serve(TRACE, {.body = *trace});
        } else {
            serve(TRACE, {.status = 404});
        }
        const json region = service({.system_country = [&] { return country; }})->region();
        for (const auto& [key, value] : expected.items()) EXPECT_EQ(region[key], value) << region.dump();
    }
}

TEST_F(UpdateCheck, AutomaticChecksDeferWithinTheIntervalAndPromptsRespectAcknowledgement) {
    offer_both(DIGEST_A, DIGEST_A);
    serve(TRACE, {.body = "loc=CN\n"});
    auto updater = service();
    const json first = updater->check();
    ASSERT_EQ(first["status"], "available");
    EXPECT_TRUE(first["shouldPrompt"].get<bool>());
    const std::size_t asked = server_.log().size();
    const json second = updater->check();
    EXPECT_EQ(second["status"], "deferred");
    EXPECT_EQ(second["reason"], "interval");
    EXPECT_FALSE(second["shouldPrompt"].get<bool>());
    EXPECT_EQ(second["candidate"], first["candidate"]);
    EXPECT_EQ(server_.log().size(), asked);

    // Acknowledged: later automatic checks do not prompt for that version within a day.
    EXPECT_EQ(updater->acknowledge_notice(first["candidate"]["id"]), json({{"acknowledged", true}}));
    now_ += CHECK_INTERVAL_SECONDS;  // the interval has passed: the check runs again
    json later = updater->check();
    EXPECT_EQ(later["status"], "available");
    EXPECT_FALSE(later["shouldPrompt"].get<bool>());
    EXPECT_TRUE(updater->check({.manual = true})["shouldPrompt"].get<bool>());
    now_ += PROMPT_INTERVAL_SECONDS;
    EXPECT_TRUE(updater->check()["shouldPrompt"].get<bool>());
    now_ -= 3 * PROMPT_INTERVAL_SECONDS;  // the acknowledgement now lies in the future
    EXPECT_TRUE(updater->check({.manual = true})["shouldPrompt"].get<bool>());

    // A new process forgets its candidates but keeps the acknowledgement.
    now_ += 2 * PROMPT_INTERVAL_SECONDS + 10;
    auto restarted = service();
    std::string code;
    try {
        restarted->acknowledge_notice(first["candidate"]["id"]);
    } catch (const UpdateError& error) {
        code = std::string(error.code()) + " " + error.what();
    }
    EXPECT_EQ(code, "RELEASE_UNKNOWN 版本信息已失效，请重新检查。");
    EXPECT_FALSE(restarted->check()["shouldPrompt"].get<bool>());

    EXPECT_EQ(restarted->set_preferences({{"autoCheck", false}})["autoCheck"], false);
    EXPECT_EQ(restarted->check()["reason"], "disabled");
    EXPECT_EQ(restarted->check({.manual = true})["status"], "available");
}

TEST_F(UpdateCheck, PreferencesAndArgumentsAreValidated) {
    auto updater = service({.current_version = "1.3.0-rc.1"});
    EXPECT_EQ(updater->preferences(), json({{"source", "auto"}, {"channel", "preview"}, {"autoCheck", true},
                                            {"currentVersion", "1.3.0-rc.1"}, {"packageKind", "portable"},
                                            {"checkIntervalHours", 6.0}, {"applyAvailable", false},
                                            {"systemPlatform", "windows-x64"}, {"packagePlatform", "windows-x64"}}));
    for (const json& bad : {json::array(), json({{"source", "gitlab"}}), json({{"autoCheck", "true"}}),
                            json({{"channel", "beta"}}), json({{"other", 1}})}) {
        std::string message;
        try {
            updater->set_preferences(bad);
        } catch (const UpdateError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, "更新设置无效。") << bad.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "state.json"));
    updater->set_preferences({{"source", "github"}, {"channel", "stable"}});
    EXPECT_EQ(service()->preferences()["source"], "github");

    for (const CheckRequest& bad : {CheckRequest{.manual = "true"}, CheckRequest{.source = "gitlab"},
                                    CheckRequest{.channel = json::array()}}) {
        std::string message;
        try {
            updater->check(bad);
        } catch (const UpdateError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, "检查更新参数无效。");
    }
    EXPECT_THROW(UpdateService({.current_version = "1.0.0", .state_root = dir_ / "s", .package_kind = "msi"}), std::invalid_argument);
}

// ---- downloads ------------------------------------------------------------------

std::string package_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

class UpdateDownload : public UpdateCheck {
protected:
    // Both sources offer the same 3 MiB package; the server's copy is served from `server_reply`.
    std::string offer_package(const ServedReply& server_reply, const ServedReply& github_reply) {
        const std::string digest = zav_worker::sha256_hex(payload_);
        json server_manifest = manifest("1.4.0", {package("portable", digest, "https://corvane.app/releases/p.zip", payload_.size())});
        json github_manifest =
            manifest("1.4.0", {package("portable", digest, "https://objects.githubusercontent.com/p.zip", payload_.size())});
        serve_json(SERVER_FEED, sign(server_manifest));
        serve_json("objects.githubusercontent.com/m/zav-release.json", sign(github_manifest));
        serve_json(GITHUB_PAGE + "1",
                   json::array({github_item("v1.4.0", {{{"name", "zav-release.json"},
                                                        {"browser_download_url",
                                                         "https://objects.githubusercontent.com/m/zav-release.json"}}})}));
        serve("corvane.app/releases/p.zip", server_reply);
        serve("objects.githubusercontent.com/p.zip", github_reply);
        return digest;
    }

    std::string candidate_of(UpdateService& updater) {
        const json result = updater.check({.manual = true, .source = "server"});
        EXPECT_EQ(result["status"], "available") << result.dump(2);
        return result["candidate"]["id"];
    }

    std::string failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const UpdateError& error) {
            return error.code() + " " + error.what();
        }
        return "no failure";
    }

    std::string payload_ = package_bytes(3 * 1024 * 1024 + 17);
};

TEST_F(UpdateDownload, ADroppedFirstSourceFallsBackToTheIdenticalPackageAndApplyReverifies) {
    const std::string digest = offer_package({.body = payload_, .cut_after = 1024 * 1024}, {.body = payload_});
    std::vector<std::pair<fs::path, std::string>> applied;
    auto updater = service({.apply_handler = [&](const fs::path& file, const std::string& kind) {
        applied.emplace_back(file, kind);
        return json{{"handedOver", true}};
    }});
    const std::string id = candidate_of(*updater);
    std::vector<json> events;
    const json result = updater->download({.candidate_id = id, .confirmed = true, .progress = [&](const json& e) { events.push_back(e); }});
    EXPECT_EQ(result["source"], "github");
    EXPECT_EQ(result["sha256"], digest);
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["applyAvailable"], true);
    // Events: some server progress, one fallback naming the failure, then GitHub to the end.
    const auto fallback = std::find_if(events.begin(), events.end(), [](const json& e) { return e["phase"] == "fallback"; });
    ASSERT_NE(fallback, events.end());
    EXPECT_EQ((*fallback)["source"], "server");
    EXPECT_EQ((*fallback)["message"], "连接失败或超时，请稍后重试。");
    EXPECT_EQ(events.back(), json({{"phase", "verified"}, {"source", "github"}, {"received", payload_.size()}, {"total", payload_.size()}}));
    for (auto it = events.begin(); it != fallback; ++it) EXPECT_LE((*it)["received"].get<std::size_t>(), 1024u * 1024u);

    const fs::path downloads = dir_ / "data" / "downloads";
    const fs::path folder = downloads / result["downloadId"].get<std::string>();
    const fs::path file = folder / "Corvane-1.4.0-portable.zip";
    EXPECT_EQ(json::parse(std::ifstream(folder / "verified.json")),
              json({{"name", "Corvane-1.4.0-portable.zip"}, {"sha256", digest}, {"size", payload_.size()}, {"source", "github"}}));
    std::size_t failed_folders = 0;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        if (fs::exists(entry.path() / "payload.failed")) {
            ++failed_folders;
            EXPECT_LE(fs::file_size(entry.path() / "payload.failed"), 1024u * 1024u);
        }
    }
    EXPECT_EQ(failed_folders, 1u);

    EXPECT_EQ(failure([&] { updater->apply(result["downloadId"], "true"); }), "CONFIRM_REQUIRED 请确认退出并更新后再继续。");
    EXPECT_EQ(updater->apply(result["downloadId"], true), json({{"handedOver", true}}));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].second, "portable");
    EXPECT_EQ(fs::canonical(applied[0].first), fs::canonical(file));

    // One byte changed in the cache: nothing is handed over.
    {
        std::fstream change(file, std::ios::in | std::ios::out | std::ios::binary);
        change.seekp(12345);
        change.put(static_cast<char>(payload_[12345] ^ 1));
    }
    EXPECT_EQ(failure([&] { updater->apply(result["downloadId"], true); }), "CACHE_INVALID 更新缓存已变化，已阻止使用。");
    EXPECT_EQ(applied.size(), 1u);
    // The folder replaced by a link elsewhere.
    fs::rename(folder, dir_ / "moved");
    fs::create_directory_symlink(dir_ / "moved", folder);
    EXPECT_EQ(failure([&] { updater->resolve_download(result["downloadId"]); }), "CACHE_INVALID 更新缓存位置无效。");
    // A new process knows no download.
    EXPECT_EQ(failure([&] { service()->resolve_download(result["downloadId"]); }), "DOWNLOAD_UNKNOWN 下载记录已失效，请重新下载。");
}

TEST_F(UpdateDownload, SizesAndDigestsAreCheckedWhileStreaming) {
    auto updater = service();
    const auto attempt = [&](const ServedReply& server_reply, const ServedReply& github_reply) {
        offer_package(server_reply, github_reply);
        const std::string id = candidate_of(*updater);
        return failure([&] { updater->download({.candidate_id = id, .confirmed = true}); });
    };
    std::string wrong = payload_;
    wrong[100] ^= 1;
    const std::string longer = payload_ + "X";
    const ServedReply missing{.status = 404};
    EXPECT_EQ(attempt({.body = wrong}, {.body = payload_, .content_length = payload_.size() - 1, .cut_after = payload_.size() - 1}),
              "DOWNLOAD_FAILED 下载或校验失败。server: 更新包校验不一致，已阻止使用。 github: 下载响应大小与发布清单不一致。");
    EXPECT_EQ(attempt({.body = longer, .omit_length = true}, {.body = payload_.substr(1), .omit_length = true}),
              "DOWNLOAD_FAILED 下载或校验失败。server: 下载内容超过发布清单大小。 github: 更新包未完整下载。");
    EXPECT_EQ(attempt({.body = payload_, .omit_length = true}, missing).substr(0, 8), "no failu");
    EXPECT_EQ(attempt(missing, missing), "DOWNLOAD_FAILED 下载或校验失败。server: 发布来源返回 HTTP 404。 github: 发布来源返回 HTTP 404。");
    // The extra byte was never written: every failed payload holds at most the announced size.
    for (const auto& entry : fs::directory_iterator(dir_ / "data" / "downloads")) {
        if (fs::exists(entry.path() / "payload.failed")) EXPECT_LE(fs::file_size(entry.path() / "payload.failed"), payload_.size());
        EXPECT_FALSE(fs::exists(entry.path() / "payload.partial"));
    }
}

TEST_F(UpdateDownload, OnAnotherSystemTheWindowsPackageIsNamedButNeverFetched) {
    offer_package({.body = payload_}, {.body = payload_});
    auto updater = service({.system_platform = "linux-x64"});
    const json preferences = updater->preferences();
    EXPECT_EQ(preferences["systemPlatform"], "linux-x64");
    EXPECT_EQ(preferences["packagePlatform"], "windows-x64");
    // The check still tells of the new version...
    const std::string id = candidate_of(*updater);
    const std::size_t asked = server_.log().size();
    // ...but nothing for another system is downloaded.
    EXPECT_EQ(failure([&] { updater->download({.candidate_id = id, .confirmed = true}); }),
              "PACKAGE_PLATFORM 此更新是 Windows 版程序包，本系统无法安装，未下载。");
    EXPECT_EQ(server_.log().size(), asked);
    EXPECT_FALSE(fs::exists(dir_ / "data" / "downloads"));
    // The same release on the packages' own system downloads as before.
    auto windows = service({.system_platform = "windows-x64"});
    EXPECT_EQ(windows->preferences()["systemPlatform"], "windows-x64");
    EXPECT_EQ(windows->download({.candidate_id = candidate_of(*windows), .confirmed = true})["verified"], true);
}

TEST_F(UpdateDownload, RequestsAreRefusedBeforeAnyTransferAndOneDownloadRunsAtATime) {
    offer_package({.body = payload_}, {.body = payload_});
    auto updater = service();
    const std::string id = candidate_of(*updater);
    const std::size_t asked = server_.log().size();
    EXPECT_EQ(failure([&] { updater->download({.candidate_id = id, .confirmed = "true"}); }), "CONFIRM_REQUIRED 请确认后再下载更新。");
    EXPECT_EQ(failure([&] { updater->download({.candidate_id = id, .confirmed = 1}); }), "CONFIRM_REQUIRED 请确认后再下载更新。");
    EXPECT_EQ(failure([&] { updater->download({.candidate_id = id, .kind = "installer", .confirmed = true}); }),
              "PACKAGE_KIND 更新包类型与当前安装方式不一致。");
    EXPECT_EQ(failure([&] { updater->download({.candidate_id = std::string(32, 'a'), .confirmed = true}); }),
              "RELEASE_UNKNOWN 版本信息已失效，请重新检查。");
    EXPECT_EQ(server_.log().size(), asked);

    // Another window's download holds the lock: refused here, and the cache clean-up skips its sweep.
    {
        FileLock other(dir_ / "data" / ".download.lock");
        other.acquire(0);
        EXPECT_EQ(failure([&] { updater->download({.candidate_id = id, .confirmed = true}); }), "DOWNLOAD_BUSY 已有更新包正在下载。");
        EXPECT_FALSE(clean_update_cache_locked(dir_ / "data", true).has_value());
    }
    EXPECT_TRUE(clean_update_cache_locked(dir_ / "data", true).has_value());

    // Cancelled during the first attempt: no fallback, the partial bytes kept as payload.failed.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<json> events;
    serve("corvane.app/releases/p.zip", {.body = payload_, .piece_delay = std::chrono::milliseconds(5), .piece = 65536});
    EXPECT_EQ(failure([&] {
                  updater->download({.candidate_id = id, .confirmed = true, .cancel = cancel, .progress = [&](const json& e) {
                                         events.push_back(e);
                                         cancel->store(true);
                                     }});
              }),
              "CANCELLED 更新操作已取消。");
    for (const auto& e : events) EXPECT_EQ(e["phase"], "downloading");
    std::size_t failed = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "data" / "downloads")) failed += fs::exists(entry.path() / "payload.failed");
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(failure([&] { updater->apply(std::string(32, 'b'), true); }), "APPLY_UNAVAILABLE 当前运行方式尚未接入换版，请保留已下载包。");
}


// The apply handler of the close coordination: it blocks its updater thread
// until the page answered the close question on the window's thread.
TEST_F(UpdateDownload, ApplyWaitsForThePageAndHandsOverOnlyAtTheClose) {
    offer_package({.body = payload_}, {.body = payload_});
    std::shared_ptr<UpdateService> updater = service();
    const json download = updater->download({.candidate_id = candidate_of(*updater), .confirmed = true});
    const fs::path file = dir_ / "data" / "downloads" / download["downloadId"].get<std::string>() / "Corvane-1.4.0-portable.zip";

    std::string busy;
    std::vector<std::string> prepared_versions;
    std::vector<std::string> launched;
    CoordinatorOptions options;
    options.busy = [&](bool jobs, const std::function<bool()>&) { return jobs ? busy : std::string(); };
    int handoffs = 0;
    options.handoff.prepare = [&](const VerifiedDownload& verified, const std::string& kind) {
        prepared_versions.push_back(verified.version + " " + kind + " " + verified.package.sha256.substr(0, 8));
        const fs::path folder = dir_ / ("handoff-" + std::to_string(++handoffs));
        fs::create_directories(folder);
        return Handoff{folder, "token-" + std::to_string(handoffs)};
    };
    options.handoff.launch = [&](const Handoff& handoff) { launched.push_back(handoff.token); };
    options.wait_seconds = 5;
    UpdateCoordinator coordinator(updater, options);

    // The window's thread is this one: delayed calls queue here until pumped.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queued;
    std::vector<std::string> prepared;
    coordinator.attach({.prepare_close = [&](const std::string& token) { prepared.push_back(token); },
                        .close_cancelled = [](const std::string&) {},
                        .later = [&](int ms, std::function<void()> work) {
                            if (ms > 0) return;  // the 300 s timer and the close delay are not run here
                            std::lock_guard guard(lock);
                            queued.push_back(std::move(work));
                            changed.notify_all();
                        },
                        .close_window = [] {}});
    const auto pump = [&] {  // runs the first queued call
        std::function<void()> work;
        {
            std::unique_lock guard(lock);
            if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return !queued.empty(); })) return false;
            work = std::move(queued.front());
            queued.pop_front();
        }
        work();
        return true;
    };
    const auto apply_on_thread = [&](std::string* outcome) {
        return std::thread([&coordinator, &file, outcome, this] {
            *outcome = failure([&] { *outcome = coordinator.apply(file, "portable").dump(); });
            if (outcome->starts_with("no failure")) *outcome = "started";
        });
    };
    const auto status_of = [&](int handoff) {
        return json::parse(std::ifstream(dir_ / ("handoff-" + std::to_string(handoff)) / "status.json"));
    };

    // Refusals before any hand-over is prepared.
    busy = BUSY_JOBS;
    EXPECT_EQ(failure([&] { coordinator.apply(file, "portable"); }), "APPLY_BUSY 仍有正在运行或排队的任务，请完成或取消后更新。");
    busy.clear();
    EXPECT_EQ(failure([&] { coordinator.apply(dir_ / "elsewhere.zip", "portable"); }), "DOWNLOAD_UNKNOWN 更新包身份已失效。");
    EXPECT_EQ(handoffs, 0);

    // The page refuses with a long message: cut to 240 characters.
    std::string refused;
    std::thread first = apply_on_thread(&refused);
    ASSERT_TRUE(pump());
    ASSERT_EQ(prepared, std::vector<std::string>{"token-1"});
    EXPECT_EQ(failure([&] { coordinator.apply(file, "portable"); }), "APPLY_BUSY 已有退出更新请求，请先处理。");
    EXPECT_EQ(failure([&] { coordinator.clear_caches(); }), "APPLY_BUSY 请先处理当前退出请求。");
    std::string long_message;
    for (int i = 0; i < 300; ++i) long_message += "保";
    coordinator.reply("token-1", false, long_message);
    first.join();
    EXPECT_EQ(refused, "APPLY_CANCELLED " + long_message.substr(0, 240 * 3));
    EXPECT_EQ(status_of(1), json({{"state", "cancelled"}, {"message", long_message.substr(0, 240 * 3)}}));
    EXPECT_FALSE(coordinator.closed());

    // The page agrees: the apply answers at once, the hand-over starts at the close.
    std::string agreed;
    std::thread second = apply_on_thread(&agreed);
    ASSERT_TRUE(pump());
    coordinator.reply("token-2", true, "");
    second.join();
    EXPECT_EQ(agreed, "started");
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(coordinator.closed());
    EXPECT_EQ(launched, std::vector<std::string>{"token-2"});
    EXPECT_EQ(prepared_versions, (std::vector<std::string>{"1.4.0 portable " + zav_worker::sha256_hex(payload_).substr(0, 8),
                                                           "1.4.0 portable " + zav_worker::sha256_hex(payload_).substr(0, 8)}));

    // The page never answers: the wait runs out, the status says so and a
    // late answer is ignored.
    queued.clear();
    UpdateCoordinator impatient(updater, [&] {
        CoordinatorOptions o = options;
        o.wait_seconds = 0.3;
        return o;
    }());
    impatient.attach({.prepare_close = [&](const std::string& token) { prepared.push_back(token); }});
    EXPECT_EQ(failure([&] { impatient.apply(file, "portable"); }), "APPLY_TIMEOUT 退出更新等待超时，程序和更新包保留。");
    EXPECT_EQ(status_of(3), json({{"state", "failed"}, {"code", "APPLY_TIMEOUT"}}));
    impatient.reply("token-3", true, "");
    EXPECT_FALSE(impatient.closed());
    EXPECT_EQ(launched.size(), 1u);
}

}  // namespace
}  // namespace zav_desktop
