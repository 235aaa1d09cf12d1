/*
 * Turns HTTP requests for jobs, acoustic batches and local files into calls on the job store and
 * its services. A handler first settles the caller with identity() or mutation(), then passes any
 * gate its service needs, then parses ids, queries or body, and only then calls the service
 * through request.blocking. That order matters: the caller check also proves that context.store is
 * set, which the gates dereference without looking. Refusals travel as thrown HttpError values.
 * The streamed upload is the one handler with state across several awaits, and it has its own
 * release path.
 */
#include "zav_api/job_routes.h"

#include <algorithm>
#include <array>
#include <memory>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <span>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_extended.h"
#include "zav_api/http/token.h"
#include "zav_api/http/uuid_text.h"
#include "zav_contracts/models.h"
#include "zav_contracts/font_models.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/font_preflight.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/lpc_jobs.h"
#include "zav_worker/parameter_bundle_preview.h"
#include "zav_worker/spectrogram_preview.h"
#include "zav_worker/store.h"

namespace zav_api {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

using zav_worker::http_status::CREATED;

// A view, not a copy: the text must stay alive and unchanged until the reader of the bytes is
// done, also when that reader runs in a blocking call.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

HttpError invalid_request() { return HttpError(422, "invalid_request"); }

// Only absence is refused here; an empty value is handed on to the caller.
std::string required_query(const Request& request, std::string_view name) {
    auto value = request.query(name);
    if (!value) throw invalid_request();
    return *value;
}

// A whole number in decimal digits within [low, high]; the default when absent.
std::int64_t integer_query(const Request& request, std::string_view name, std::int64_t low, std::int64_t high,
                           std::optional<std::int64_t> fallback = std::nullopt) {
    const auto text = request.query(name);
    if (!text) {
        // An absent "after" on the events route gives its default 0, while an absent "size" on the
        // stream route has no default and ends in 422.
        if (fallback) return *fallback;
        throw invalid_request();
    }
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over by hand:
    // "+5" reads as 5. A lone "+" leaves no digits and fails below.
    if (!text->empty() && *begin == '+') ++begin;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    // The stop != end test refuses trailing text: "12x" parses as 12 but stops before the x. A
    // number too large for 64 bits comes back as an error in ec, so it never wraps into the range.
    if (text->empty() || ec != std::errc() || stop != end || value < low || value > high) throw invalid_request();
    return value;
}

// The fallback stands for an absent parameter only. "Yes" and "ON" are true in any letter case,
// but a present value outside the two word lists, the empty one included, gives 422 and not the
// fallback.
bool truth_query(const Request& request, std::string_view name, bool fallback) {
    const auto text = request.query(name);
    if (!text) return fallback;
    std::string lower(*text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
    if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
    throw invalid_request();
}

// Callers must use the returned text, not the raw parameter, so that the services see one spelling
// of an id however the client wrote it.
std::string uuid_or_422(std::string_view text) {
    auto id = normalize_uuid(text);
    if (!id) throw invalid_request();
    return *id;
}

std::string project_query(const Request& request) { return uuid_or_422(required_query(request, "project_id")); }

// The cast gives null both when the store has no batch service and when it has one of another
// type; either way the route answers 503. Call it after identity() or mutation(), since
// context.store is dereferenced unchecked.
zav_worker::AcousticBatches& batches_gate(const JobRouterContext& context) {
    auto* batches = dynamic_cast<zav_worker::AcousticBatches*>(context.store->batches());
    if (batches == nullptr) throw HttpError(503, "acoustic_tasks_unavailable");
    return *batches;
}

// Upper-case digits are refused, not folded, unlike in ids: the digest is passed on exactly as the
// client sent it.
bool lower_hex_digest(std::string_view text) {
    constexpr std::size_t DIGEST_CHARS = 64;
    return text.size() == DIGEST_CHARS &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Fills `out` from the body until it is full or the body ends; answers the
// bytes read.
asio::awaitable<std::size_t> read_block(Request& request, std::string& out, std::size_t size) {
    out.clear();
    while (out.size() < size) {
        // Asks only for what is still missing, and loops because a piece may be shorter than
        // asked. The result is therefore below size only when the body has ended, and 0 means that
        // nothing was left.
        auto piece = co_await request.read_piece(size - out.size());
        if (!piece) break;
        out += *piece;
    }
    co_return out.size();
}

}  // namespace

// An unknown role is not an error here; it falls to the smallest bound. For example, "image"
// allows 16'000'000 bytes and an unlisted role 2'000'000.
std::uint64_t buffered_input_bound(std::string_view role) {
    if (role == "audio") return AUDIO_INPUT_BOUND;
    if (role == "dictionary" || role == "parent_result" || role == "legacy_result" || role == "image") {
        return LARGE_INPUT_BOUND;
    }
    return OTHER_INPUT_BOUND;
}

namespace {

// The server's guards; 503 account_service_unavailable when the application
// was built without them.
const AccountContext& server_accounts(const JobRouterContext& context) {
    if (context.accounts == nullptr) throw HttpError(503, "account_service_unavailable");
    return *context.accounts;
}

std::string local_identity(const JobRouterContext& context, const Request& request) {
    const auto values = request.header_values("Authorization");
    // The order of the tests matters: the token is dereferenced only when set, and front() is
    // reached only with exactly one header. With no token configured every local caller is
    // refused, and so is a request that repeats the header.
    if (!context.local_token || values.size() != 1 || !http::bearer_matches(values.front(), *context.local_token)) {
        throw HttpError(403, "permission_denied");
    }
    return std::string(LOCAL_OWNER_ID);
}

}  // namespace

asio::awaitable<JobCaller> identity(const JobRouterContext& context, Request& request) {
    if (context.store == nullptr) throw HttpError(503, "task_service_unavailable");
    // Any mode other than "local" takes the account path, so a misspelt mode does not fall back to
    // the local token.
    if (context.mode != "local") {
        SessionRecord record = co_await server_accounts(context).session(request);
        // Braced initialisers are evaluated left to right, so the id is copied into owner before
        // the record is moved from. Swapping the two fields of JobCaller would break this.
        co_return JobCaller{record.id, std::move(record)};
    }
    co_return JobCaller{local_identity(context, request), std::nullopt};
}

asio::awaitable<JobCaller> mutation(const JobRouterContext& context, Request& request) {
    if (context.store == nullptr) throw HttpError(503, "task_service_unavailable");
    if (context.mode != "local") {
        SessionRecord record = co_await server_accounts(context).mutation(request);
        co_return JobCaller{record.id, std::move(record)};
    }
    // The token is checked before the origin, so a request wrong in both answers
    // permission_denied.
    std::string owner = local_identity(context, request);
    const auto origins = request.header_values("Origin");
    // The origin is compared as exact text, so another letter case or a trailing slash is refused.
    // Without a configured origin no change is accepted in local mode.
    if (!context.local_origin || origins.size() != 1 || origins.front() != *context.local_origin) {
        throw HttpError(403, "origin_rejected");
    }
    co_return JobCaller{std::move(owner), std::nullopt};
}

void project_check(const JobRouterContext& context, const JobCaller& caller, const Json& body) {
    // Local callers carry no session and skip the check. A body that is no object, or whose
    // project_id is missing or no string, also passes silently: judging its shape is left to the
    // submit call, which gets the same body.
    if (!caller.session || context.accounts == nullptr || !body.is_object()) return;
    const auto project = body.find("project_id");
    if (project == body.end() || !project->is_string()) return;
    context.accounts->project(*caller.session, project->get<std::string>());
}

zav_worker::LocalAcousticFiles& local_files_gate(const JobRouterContext& context) {
    // Reads the store before looking at the mode, so a caller check must have run first. Unlike
    // batches_gate, this asks only that a batch service exists, not which type it has.
    zav_worker::LocalAcousticFiles* files = context.store->local_files();
    if (context.mode != "local" || context.store->batches() == nullptr || files == nullptr) {
        throw HttpError(404, "unavailable");
    }
    return *files;
}

// Takes the owner as given and checks no caller, so the route must get it from mutation() first.
Json create_egg_job(zav_worker::JobStore& store, const std::string& owner, const Json& body) {
    return zav_worker::egg_jobs::submit(store, owner, body);
}

// The snapshot is validated before the font check starts, and the check gets the validated value.
// The call is synchronous and may last up to its time limit, so it belongs in a blocking call.
Json check_egg_export_fonts(const Json& body) {
    return zav_worker::inspect_fonts(FigureFontSnapshot().validate(body), EGG_FONTS_TIMEOUT_SECONDS);
}

void mount_job_routes(http::Router& router, const JobRouterContext& context) {
    const std::string prefix(JOBS_PREFIX);
    auto path = [&](std::string_view tail) { return prefix + std::string(tail); };

    // The handlers copy the context, so the argument may go away after mounting, but the store and
    // accounts it points to may not. A coroutine lambda reads its captures from the closure, not
    // from its own frame, so the router must keep the handler until the request has ended.
    router.add(verb::post, prefix, [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await mutation(context, request);
        const std::string& owner = caller.owner;
        const Json body = request.json_body();
        // Must come before the submit, so that a project the account may not use is refused before
        // a job exists.
        project_check(context, caller, body);
        // The lambda borrows owner and body from this coroutine's frame; awaiting it here keeps
        // them alive while the store works.
        Json view = co_await request.blocking([&] { return context.store->submit(owner, body); });
        co_return Response::json(CREATED, view);
    }, {.operation_id = "create_job"});
    router.add(verb::get, prefix, [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await identity(context, request);
        const std::string& owner = caller.owner;
        const auto project = project_query(request);
        Json jobs = co_await request.blocking([&] { return context.store->list(owner, project); });
        // The list is wrapped in an object and run through its model before it is sent, so the
        // reply has the declared shape.
        co_return Response::json(200, JobList().validate(Json{{"jobs", std::move(jobs)}}));
    }, {.operation_id = "list_jobs"});
    router.add(verb::get, path("/{job_id}"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await identity(context, request);
        const std::string& owner = caller.owner;
        const auto id = uuid_or_422(request.param("job_id"));
        co_return Response::json(200, co_await request.blocking([&] { return context.store->get(owner, id); }));
    }, {.operation_id = "get_job"});
    router.add(verb::get, path("/{job_id}/events"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await identity(context, request);
        const std::string& owner = caller.owner;
        const auto id = uuid_or_422(request.param("job_id"));
        const auto after = integer_query(request, "after", 0, MAX_EVENTS_AFTER, 0);
        Json events = co_await request.blocking([&] { return context.store->events(owner, id, after); });
        co_return Response::json(200, JobEvents().validate(Json{{"events", std::move(events)}}));
    }, {.operation_id = "get_job_events"});
    router.add(verb::post, path("/{job_id}/cancel"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await mutation(context, request);
        const std::string& owner = caller.owner;
        const auto id = uuid_or_422(request.param("job_id"));
        co_return Response::json(200, co_await request.blocking([&] { return context.store->cancel(owner, id); }));
    }, {.operation_id = "cancel_job"});
    router.add(verb::post, path("/{job_id}/retry"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await mutation(context, request);
        const std::string& owner = caller.owner;
        const auto id = uuid_or_422(request.param("job_id"));
        // The key is read from a const Json, where operator[] cannot add a missing member, so the
        // body has to pass its model first.
        const Json body = RetryInput().validate(request.json_body());
        const std::string key = body["idempotency_key"].get<std::string>();
        co_return Response::json(CREATED,
                                 co_await request.blocking([&] { return context.store->retry(owner, id, key); }));
    }, {.operation_id = "retry_job"});

    // ---- Batches
    router.add(verb::post, path("/batches/create"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await mutation(context, request);
        const std::string& owner = caller.owner;
        // Gated before the body is parsed: without a batch service the answer is 503 whatever the
        // body holds.
        auto& batches = batches_gate(context);
        const Json body = request.json_body();
        project_check(context, caller, body);
        co_return Response::json(CREATED, co_await request.blocking([&] { return batches.submit(owner, body); }));
    }, {.operation_id = "create_acoustic_batch"});
    // Has to be added before "/batches/{batch_id}", because paths match in the order added;
    // otherwise "list" would be taken as a batch id and answered with 422.
    router.add(verb::get, path("/batches/list"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await identity(context, request);
        const std::string& owner = caller.owner;
        auto& batches = batches_gate(context);
        const auto project = project_query(request);
        Json views = co_await request.blocking([&] { return batches.list(owner, project); });
        co_return Response::json(200, BatchList().validate(Json{{"batches", std::move(views)}}));
    }, {.operation_id = "list_acoustic_batches"});
    router.add(verb::get, path("/batches/{batch_id}"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await identity(context, request);
        const std::string& owner = caller.owner;
        auto& batches = batches_gate(context);
        const auto id = uuid_or_422(request.param("batch_id"));
        co_return Response::json(200, co_await request.blocking([&] { return batches.get(owner, id); }));
    }, {.operation_id = "get_acoustic_batch"});
    router.add(verb::post, path("/batches/{batch_id}/cancel"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await mutation(context, request);
        const std::string& owner = caller.owner;
        auto& batches = batches_gate(context);
        const auto id = uuid_or_422(request.param("batch_id"));
        co_return Response::json(200, co_await request.blocking([&] { return batches.cancel(owner, id); }));
    }, {.operation_id = "cancel_acoustic_batch"});

    // ---- The parameter window, local inputs, parent lookup and result reads
    router.add(verb::post, path("/local-parameter-window"), [context](Request& request) -> asio::awaitable<Response> {
        co_await mutation(context, request);
        auto& files = local_files_gate(context);
        const Json body = ParameterWindowRequest().validate(request.json_body());
        const std::string asset_id = body["asset_id"].get<std::string>();
        std::optional<nlohmann::json> view;
        // A null view stays an empty optional, so render can tell "no view given" from a view.
        if (!body["view"].is_null()) view = nlohmann::json(body["view"]);
        Json window = co_await request.blocking([&] {
            // Built before the render and destroyed after it returns, even by an exception. It
            // sits inside the blocking call so that it covers just the render and not the parsing
            // or the reply.
            const zav_worker::PreviewSlot slot;
            return Json(zav_worker::render(files, asset_id, view));
        });
        co_return Response::json(200, window);
    }, {.operation_id = "read_local_parameter_window"});
    router.add(verb::post, path("/local-inputs/stream"), [context](Request& request) -> asio::awaitable<Response> {
        co_await mutation(context, request);
        auto& files = local_files_gate(context);
        const auto role = required_query(request, "role");
        const auto name = required_query(request, "name");
        // The declared size needs 64 bits: its limit of 4'000'000'000 does not fit a signed 32-bit
        // number. A size of 0 is refused.
        const auto size =
            integer_query(request, "size", 1, static_cast<std::int64_t>(MAX_STREAM_DECLARED_BYTES));
        // Stays outside the try block: if this throws there is no key yet, and so nothing to
        // release.
        const std::string key =
            co_await request.blocking([&] { return files.begin_stream_input(name, role, size); });
        // Two blocks: the next one arrives while the last one is written.
        std::array<std::string, 2> blocks;
        // Index of the block being filled; the other one may still be in use by a write. The
        // blocks are declared outside the try block so that they outlive a write left over after a
        // failure.
        std::size_t current = 0;
        std::shared_ptr<http::PendingWork> pending;
        std::exception_ptr failure;
        try {
            for (;;) {
                std::string& block = blocks[current];
                const std::size_t received = co_await read_block(request, block, zav_worker::MAX_PIECE_BYTES);
                // Waits for the previous write before starting the next, so the appends run one at
                // a time and in body order. Moving the pointer out leaves pending null, so a write
                // that fails here is not awaited again during the release.
                if (pending) {
                    auto written = std::move(pending);
                    co_await written->wait();
                }
                // Tested after the wait, so the last write has finished before the input is
                // completed. A body of two and a half blocks is read as full, full, half and then
                // empty, which ends the loop.
                if (received == 0) break;
                // The reference is bound to one array element, so flipping current afterwards does
                // not redirect the running write.
                pending = co_await request.start_blocking(
                    [&files, &key, &block] { files.append_stream_input(key, as_bytes(block)); });
                current ^= 1;
            }
            const auto stored = co_await request.blocking([&] { return files.finish_stream_input(key); });
            co_return Response::json(200, stored.to_json());
        } catch (...) {
            // C++ forbids co_await inside a catch handler, so the exception is kept and the
            // awaiting clean-up follows the block.
            failure = std::current_exception();
        }
        // Set only when something failed while a write was running, such as an error in receiving
        // the second block while the first is written. An error of that write is dropped, since
        // the first failure is the one reported.
        if (pending) {
            // The block must outlive its write, and the release must come after it.
            try {
                co_await pending->wait();
            } catch (const std::exception&) {
            }
        }
        // A failing release is only logged; letting it escape would hide the failure that is
        // rethrown below.
        co_await request.blocking([&] {
            try {
                files.stream_input_failed(key);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "local_stream_release_failed error=%s\n", e.what());
            }
        });
        std::rethrow_exception(failure);
    }, {.operation_id = "stream_local_acoustic_input"});
    router.add(verb::post, path("/local-inputs"), [context](Request& request) -> asio::awaitable<Response> {
        co_await mutation(context, request);
        auto& files = local_files_gate(context);
        const auto role = required_query(request, "role");
        const auto name = required_query(request, "name");
        // The role picks the bound before any of the body is read. This route holds the whole body
        // in memory, unlike the streamed one.
        const std::string body = co_await request.read_all(buffered_input_bound(role), "input_budget_exceeded");
        const auto stored = co_await request.blocking([&] { return files.import_input(as_bytes(body), name, role); });
        co_return Response::json(200, stored.to_json());
    }, {.operation_id = "register_local_acoustic_input"});
    router.add(verb::get, path("/parents/latest"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await identity(context, request);
        const std::string& owner = caller.owner;
        auto& batches = batches_gate(context);
        const auto project = project_query(request);
        const auto digest = required_query(request, "sha256");
        if (!lower_hex_digest(digest)) throw invalid_request();
        const bool table = truth_query(request, "table", false);
        co_return Response::json(
            200, co_await request.blocking([&] { return batches.parent_result(owner, project, digest, table); }));
    }, {.operation_id = "find_acoustic_parent"});
    router.add(verb::get, path("/local-results/{asset_id}"), [context](Request& request) -> asio::awaitable<Response> {
        const auto caller = co_await identity(context, request);
        const std::string& owner = caller.owner;
        auto& files = local_files_gate(context);
        const auto id = uuid_or_422(request.param("asset_id"));
        // Byte ranges let a client page through a result: with the default size it asks for
        // offsets 0, 65'536, 131'072 and so on.
        const auto offset = integer_query(request, "offset", 0, INT64_MAX, 0);
        const auto size = integer_query(request, "size", 1, MAX_RESULT_READ_BYTES, DEFAULT_RESULT_READ);
        const auto bytes = co_await request.blocking([&] { return files.read_result(owner, id, offset, size); });
        co_return Response::bytes(std::string(bytes.begin(), bytes.end()));
    }, {.operation_id = "read_local_acoustic_result"});
}

}  // namespace zav_api
