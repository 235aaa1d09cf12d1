// The application factory: its argument errors, its lifespan (background
// maintenance, the order of the end, one pool close per connection string,
// on a real PostgreSQL server too) and the capabilities' request-scope
// filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/job_database.h"
#include "support/postgres_server.h"
#include "zav_api/account_store.h"
#include "zav_api/capabilities.h"
#include "zav_api/main.h"
#include "zav_worker/storage.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/store.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using zav_api::Json;

const std::string KEY(40, 'k');

// What the stand-ins saw, in order, from every thread.
class Trace {
public:
    void add(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& event) const {
        const auto all = events();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class StandInWorkspaces final : public zav_api::WorkspaceService {
public:
    StandInWorkspaces(zav_api::Storage* storage, Trace* trace = nullptr) : storage_(storage), trace_(trace) {}
    zav_api::Storage* storage() const override { return storage_; }
    void authorize(const std::string&, const std::string&, const std::string&) override {
        if (refusal) throw zav_api::StorageError(refusal->first, refusal->second);
    }
    // What authorize() answers: nothing, or a refusal's code and status.
    std::optional<std::pair<std::string, int>> refusal;
    void release_expired_preview(zav_worker::egg_interactive::InteractivePreview*) override {
        if (trace_ == nullptr) return;
        trace_->add("maintenance");
        // The first round fails; the task must go on to the next.
        if (trace_->count("maintenance") == 1) throw std::runtime_error("preview store unreachable");
    }
    std::optional<double> project_deadline(zav_worker::db::PgConnection&, const std::string&, const std::string&,
                                           std::optional<double> deadline) override {
        return deadline;
    }
    std::int64_t default_quota() override { return 0; }
    void expire_quota(zav_worker::db::PgConnection&, const std::optional<std::string>&) override {}
    void cleanup() override {}

private:
    zav_api::Storage* storage_;
    Trace* trace_;
};

class StandInRegistration final : public zav_api::RegistrationService {
public:
    explicit StandInRegistration(std::string origin) : origin_(std::move(origin)) {}
    const std::string& origin() const override { return origin_; }

private:
    std::string origin_;
};

class StandInFeedback final : public zav_api::FeedbackMaintenance {
public:
    explicit StandInFeedback(Trace& trace) : trace_(trace) {}
    void maintain() override { trace_.add("feedback"); }

private:
    Trace& trace_;
};

class StandInVocal final : public zav_api::SessionHost {
public:
    explicit StandInVocal(Trace& trace) : trace_(trace) {}
    void close() override { trace_.add("vocal_close"); }

private:
    Trace& trace_;
};

std::string thrown_by(const std::function<void()>& build) {
    try {
        build();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(built)";
}

TEST(AppFactory, RefusesInconsistentServicesWithTheirMessages) {
    db_test::TempDir dir;
    zav_api::Storage storage("postgresql://unused", dir.path());
    zav_api::Storage other("postgresql://unused", dir.path());
    zav_api::PostgresAccountStore accounts("postgresql://unused");
    const zav_api::AuthSettings auth("https://zav.example", KEY);
    StandInWorkspaces unbound(&storage);
    StandInWorkspaces foreign(&other);
    StandInRegistration registration("https://zav.example");
    StandInRegistration elsewhere("https://other.example");
    other.attach_workspaces(&foreign);

    using Options = zav_api::AppOptions;
    const std::vector<std::pair<Options, std::string_view>> cases{
        {{.mode = "desktop"}, zav_api::UNSUPPORTED_MODE},
        {{.mode = "local", .registration_service = &registration}, zav_api::REGISTRATION_SERVER_ONLY},
        {{.mode = "local", .storage = &other, .workspace_service = &foreign}, zav_api::WORKSPACES_NEED_SERVER_STORAGE},
        {{.storage = &storage, .workspace_service = &foreign}, zav_api::WORKSPACES_NEED_SERVER_STORAGE},
        {{.storage = &storage, .workspace_service = &unbound}, zav_api::WORKSPACE_NOT_ACTIVATED},
        {{.registration_service = &registration}, zav_api::REGISTRATION_ORIGIN_MISMATCH},
        {{.auth_settings = auth, .registration_service = &elsewhere}, zav_api::REGISTRATION_ORIGIN_MISMATCH},
        {{.mode = "local", .vocal_resources = dir.path()}, zav_api::VOCAL_NEEDS_SERVER_ACCOUNTS},
        {{.auth_settings = auth, .vocal_resources = dir.path()}, zav_api::VOCAL_NEEDS_SERVER_ACCOUNTS},
        {{.web_admin_key = std::string(48, 'o')}, zav_api::OPERATIONS_REQUIRE_WORKSPACES},
    };
    for (const auto& row : cases) {
        const Options& options = row.first;
        EXPECT_EQ(thrown_by([&] { zav_api::create_app(options); }), row.second);
    }
    // The consistent server: registration on the account origin, workspaces
    // activated on the very storage, an operations key.
    storage.attach_workspaces(&unbound);
    EXPECT_EQ(thrown_by([&] {
                  zav_api::create_app({.account_store = &accounts,
                                       .auth_settings = auth,
                                       .storage = &storage,
                                       .workspace_service = &unbound,
                                       .registration_service = &registration,
                                       .web_admin_key = std::string(48, 'o'),
                                       .close_pool = nullptr});
              }),
              "(built)");
}

Trace* pool_trace = nullptr;
void record_pool_close(const std::string& dsn) { pool_trace->add("pool " + dsn); }

TEST(AppFactory, LifespanMaintainsThenEndsInOrder) {
    db_test::TempDir dir;
    Trace trace;
    pool_trace = &trace;
    zav_api::Storage storage("postgresql://shared", dir.path());
    zav_api::PostgresAccountStore accounts("postgresql://shared");
    StandInWorkspaces workspaces(&storage, &trace);
    storage.attach_workspaces(&workspaces);
    StandInFeedback feedback(trace);
    auto app = zav_api::create_app(
        {.account_store = &accounts,
         .auth_settings = zav_api::AuthSettings("https://zav.example", KEY),
         .storage = &storage,
         .workspace_service = &workspaces,
         .feedback_service = &feedback,
         .vocal_resources = dir.path(),
         .vocal_sessions = [&trace](const std::filesystem::path&, zav_api::VocalIdentityTest) {
             return std::make_unique<StandInVocal>(trace);
         },
         .close_pool = &record_pool_close});
    EXPECT_EQ(app->pool_dsns(), std::vector<std::string>{"postgresql://shared"});
    app->start();
    // The first maintenance round fails; the next ones still come.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((trace.count("maintenance") < 2 || trace.count("feedback") < 1) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(trace.count("maintenance"), 2U);
    ASSERT_GE(trace.count("feedback"), 1U);
    app->stop();
    const auto ended = trace.events();
    // The background work has ended before the sessions close, and the pool
    // shared by storage and accounts closes once, last.
    ASSERT_GE(ended.size(), 5U);
    EXPECT_EQ(ended[ended.size() - 2], "vocal_close");
    EXPECT_EQ(ended.back(), "pool postgresql://shared");
    EXPECT_EQ(trace.count("pool postgresql://shared"), 1U);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(trace.events(), ended) << "no maintenance after the end";
    app.reset();  // a second end does nothing
    EXPECT_EQ(trace.events(), ended);
    pool_trace = nullptr;
}

// An account store that knows one session and one project.
class StandInAccounts final : public zav_api::AccountStore {
public:
    std::optional<zav_api::UserRow> get_user(const std::string&) override { return std::nullopt; }
    std::optional<int> account_wait(const std::string&) override { return std::nullopt; }
    bool allow_login(const std::string&, const std::string&) override { return false; }
    void login_succeeded(const std::string&, const std::string&) override {}
    bool issue_session(const zav_api::UserRow&, const std::string&, const std::string&, double,
                       const std::string&) override {
        return false;
    }
    std::optional<zav_api::SessionRecord> session(const std::string& hash) override {
        if (hash != "hash-of-alice") return std::nullopt;
        return zav_api::SessionRecord{.id = "alice", .session_hash = hash};
    }
    void revoke(const std::string&) override {}
    std::vector<zav_api::ProjectRecord> list_projects(const std::string&) override { return {}; }
    std::optional<zav_api::ProjectRecord> create_project(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<zav_api::ProjectRecord> get_project(const std::string& owner, const std::string& project) override {
        if (owner != "alice" || project != "takes") return std::nullopt;
        return Json{{"id", project}};
    }
    std::optional<zav_api::ProjectRecord> rename_project(const std::string&, const std::string&,
                                                         const std::string&) override {
        return std::nullopt;
    }
};

class NullVocal final : public zav_api::SessionHost {
public:
    void close() override {}
};

TEST(AppFactory, VocalSessionsCheckTheirIdentityAgainstSessionWorkspaceAndProject) {
    db_test::TempDir dir;
    zav_api::Storage storage("postgresql://unused", dir.path());
    StandInAccounts accounts;
    StandInWorkspaces workspaces(&storage);
    storage.attach_workspaces(&workspaces);
    zav_api::VocalIdentityTest valid;
    auto app = zav_api::create_app({.account_store = &accounts,
                                    .auth_settings = zav_api::AuthSettings("https://zav.example", KEY),
                                    .storage = &storage,
                                    .workspace_service = &workspaces,
                                    .vocal_resources = dir.path(),
                                    .vocal_sessions =
                                        [&valid](const std::filesystem::path&, zav_api::VocalIdentityTest test) {
                                            valid = std::move(test);
                                            return std::make_unique<NullVocal>();
                                        },
                                    .close_pool = nullptr});
    ASSERT_TRUE(valid);
    EXPECT_TRUE(valid({"alice", "hash-of-alice", "takes"}));
    EXPECT_FALSE(valid({"alice", "hash-of-nobody", "takes"}));
    EXPECT_FALSE(valid({"bob", "hash-of-alice", "takes"}));
    EXPECT_FALSE(valid({"alice", "hash-of-alice", "other project"}));
    for (const int status : {401, 404, 409, 410}) {
        workspaces.refusal = std::make_pair(std::string("workspace_expired"), status);
        EXPECT_FALSE(valid({"alice", "hash-of-alice", "takes"})) << status;
    }
    workspaces.refusal = std::make_pair(std::string("storage_service_unavailable"), 503);
    EXPECT_THROW(valid({"alice", "hash-of-alice", "takes"}), zav_api::StorageError);
}

class AppFactoryPostgres : public test_support::PostgresTest {};

std::vector<std::string>* closed_pools = nullptr;
void close_and_count(const std::string& dsn) {
    closed_pools->push_back(dsn);
    zav_worker::db::close_pool(dsn);
}

TEST_F(AppFactoryPostgres, EachSharedPoolClosesOnce) {
    db_test::TempDir dir;
    zav_api::Storage storage(dsn(), dir.path());
    zav_api::PostgresAccountStore accounts(dsn());
    zav_worker::PostgresJobStore jobs(dsn());
    std::vector<std::string> closed;
    closed_pools = &closed;
    // The pool is in use before the end.
    const auto pool = zav_worker::db::pool_for(dsn());
    pool->connection()->execute("SELECT 1");
    auto app = zav_api::create_app({.account_store = &accounts,
                                    .auth_settings = zav_api::AuthSettings("https://zav.example", KEY),
                                    .storage = &storage,
                                    .job_store = &jobs,
                                    .close_pool = &close_and_count});
    app->stop();
    EXPECT_EQ(closed, std::vector<std::string>{dsn()});
    EXPECT_TRUE(pool->stats().closed);
    closed_pools = nullptr;
}

// The layer a deployment could put in front of the application to narrow
// what one request may see; here only in the tests.
class ScopeLayer final : public zav_api::http::Handler {
public:
    ScopeLayer(zav_api::http::Handler& inner, Json allowed, bool readonly)
        : inner_(inner), allowed_(std::move(allowed)), readonly_(readonly) {}
    asio::awaitable<zav_api::http::Response> handle(zav_api::http::Request& request) override {
        if (!allowed_.is_null()) request.set_scope(std::string(zav_api::ALLOWED_OPERATIONS_KEY), allowed_);
        if (readonly_) request.set_scope(std::string(zav_api::STORAGE_READONLY_KEY), true);
        co_return co_await inner_.handle(request);
    }

private:
    zav_api::http::Handler& inner_;
    Json allowed_;
    bool readonly_;
};

Json capabilities_through(zav_api::http::Handler& handler) {
    asio::io_context loop;
    asio::thread_pool pool(1);
    zav_api::http::Head head;
    head.method(bhttp::verb::get);
    head.target("/api/v1/capabilities");
    head.set(bhttp::field::host, "127.0.0.1:8000");
    zav_api::http::Response reply;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            zav_api::http::Request request(head, nullptr, &pool);
            reply = co_await handler.handle(request);
        },
        asio::detached);
    loop.run();
    pool.join();
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
}

// A host whose validated runtime admits these operations.
class ValidatedHost final : public zav_api::ScienceCapabilityProvider {
public:
    zav_api::ScienceCapabilities science(zav_worker::JobStore*, bool) const override {
        std::vector<std::string> ops{"lpc_analysis", "egg_analysis", "acoustic_analysis", "recording_audio",
                                     "spectrogram_to_audio"};
        return {ops, zav_api::linux_algorithms(ops), {}};
    }
};

TEST(AppCapabilities, RequestScopeNarrowsOperationsAndAlgorithms) {
    test_support::JobDatabase database;
    auto store = database.store();
    const ValidatedHost host;
    auto app = zav_api::create_app({.mode = "local", .job_store = store.get(), .science = &host});
    EXPECT_TRUE(app->pool_dsns().empty()) << "a SQLite job store has no pool to close";

    const Json whole = capabilities_through(*app);
    EXPECT_EQ(whole["algorithms"], Json::array({"M04", "M03", "M01", "M16", "M09"}));
    ScopeLayer egg_only(*app, Json::array({"egg_analysis"}), false);
    const Json narrowed = capabilities_through(egg_only);
    EXPECT_EQ(narrowed["task_operations"], Json::array({"egg_analysis"}));
    EXPECT_EQ(narrowed["algorithms"], Json::array({"M03"}));
    ScopeLayer acoustic(*app, Json::array({"pipeline_check", "acoustic_analysis", "recording_audio"}), false);
    const Json m01 = capabilities_through(acoustic);
    EXPECT_EQ(m01["task_operations"], Json::array({"pipeline_check", "acoustic_analysis", "recording_audio"}));
    // recording_audio stays an operation, but M16 has no entry and is dropped.
    EXPECT_EQ(m01["algorithms"], Json::array({"M01"}));
    EXPECT_EQ(m01["stage"], whole["stage"]);

    // Read-only storage keeps the download alone.
    Json stored = whole;
    stored["storage_operations"] = Json::array({"upload", "download", "delete"});
    EXPECT_EQ(zav_api::filter_capabilities(stored, {.storage_readonly = true})["storage_operations"],
              Json::array({"download"}));
}

TEST(AppCapabilities, ModuleTestsAddTheirOperationsInTableOrder) {
    const std::array<zav_api::ModuleCapability, 3> modules{{
        {"lip_analysis", "M05", [](const zav_api::ModuleCapabilityQuery& q) { return q.store != nullptr; }},
        {"mfa_alignment", "M11", [](const zav_api::ModuleCapabilityQuery& q) { return q.local; }},
        {"phonation_synthesis", "M07"},  // not in this build: absent
    }};
    zav_api::ScienceCapabilities science{{"acoustic_analysis"}, {"M01"}, {}};
    zav_api::add_module_capabilities(science, {.store = nullptr, .local = true}, modules);
    EXPECT_EQ(science.operations, (std::vector<std::string>{"acoustic_analysis", "mfa_alignment"}));
    EXPECT_EQ(science.algorithms, (std::vector<std::string>{"M01", "M11"}));
}

TEST(PrivateResponses, OperationsRoutesGetTheNoStoreHeaders) {
    for (const char* path : {"/api/v1/_ops", "/api/v1/_ops/workspaces", "/api/v1/jobs/egg/create"}) {
        zav_api::http::Response reply;
        reply.set_header("Cache-Control", "max-age=60");
        zav_api::private_responses(path, reply);
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << path;
        EXPECT_EQ(reply.header("Pragma"), "no-cache") << path;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << path;
    }
    zav_api::http::Response health;
    zav_api::private_responses("/api/v1/health", health);
    EXPECT_FALSE(health.header("Cache-Control").has_value());
}

}  // namespace
