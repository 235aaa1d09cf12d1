/*
 * Lets the desktop client see and steer how long local result files are kept. Each handler checks
 * the caller, then passes retention_gate, and then builds a short-lived LocalRetention over the
 * store's files inside the blocking call, so no retention object is shared between requests. The
 * two routes that take a body validate it against a model defined here before that call. The
 * caller's owner id is not used: the work covers the local store as a whole.
 */
#include "zav_api/local_retention_routes.h"

#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_retention.h"
#include "zav_worker/store.h"

namespace zav_api {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;
using namespace wire;

namespace {

// Looser than local_files_gate, as it needs no batch service, and it answers 409 instead of 404.
// It tests the store for null itself.
zav_worker::LocalAcousticFiles& retention_gate(const JobRouterContext& context) {
    zav_worker::LocalAcousticFiles* files = context.store == nullptr ? nullptr : context.store->local_files();
    if (context.mode != "local" || files == nullptr) throw HttpError(409, "local_retention_only");
    return *files;
}

Type days_type() {
    return whole().at_least(zav_worker::MIN_RETENTION_DAYS).at_most(zav_worker::MAX_RETENTION_DAYS);
}

}  // namespace

// Built once, on the first call, and shared from then on; C++ makes that first initialisation
// thread-safe. The last two fields carry defaults, while enabled and days have none.
const WireModel& RetentionPolicy() {
    static const WireModel model("RetentionPolicy", {
                                                        {"enabled", truth()},
                                                        {"days", days_type()},
                                                        {"exported_cache_days", days_type(),
                                                         zav_worker::DEFAULT_EXPORTED_CACHE_DAYS},
                                                        {"clean_unused_inputs", truth(), false},
                                                    });
    return model;
}

const WireModel& ExportReceipt() {
    static const WireModel model(
        "ExportReceipt",
        {{"assets", list_of(text().refine(
                                [](Json& value) {
                                    // The refinement rewrites the value in place, so later code
                                    // sees lower-case hyphenated ids whatever form the client
                                    // sent.
                                    auto id = normalize_uuid(value.get<std::string>());
                                    if (!id) throw RuleViolation("value is not a valid uuid");
                                    value = *id;
                                },
                                "uuid"))
                        .min_items(1)
                        .max_items(MAX_EXPORT_RECEIPT_IDS)}});
    return model;
}

void mount_local_retention_routes(http::Router& router, const JobRouterContext& context) {
    const std::string base = std::string(JOBS_PREFIX) + "/local-storage";
    router.add(verb::get, base, [context](Request& request) -> asio::awaitable<Response> {
        co_await identity(context, request);
        auto& files = retention_gate(context);
        co_return Response::json(200, co_await request.blocking([&] {
            return Json(zav_worker::LocalRetention(files).status());
        }));
    }, {.operation_id = "local_storage_status"});
    router.add(verb::post, base + "/policy", [context](Request& request) -> asio::awaitable<Response> {
        co_await mutation(context, request);
        auto& files = retention_gate(context);
        const Json policy = RetentionPolicy().validate(request.json_body());
        co_return Response::json(200, co_await request.blocking([&] {
            // The arguments go by position and convert from Json implicitly, so swapping the two
            // day counts would still compile.
            return Json(zav_worker::LocalRetention(files).configure(policy["enabled"], policy["days"],
                                                                    policy["exported_cache_days"],
                                                                    policy["clean_unused_inputs"]));
        }));
    }, {.operation_id = "configure_local_retention"});
    router.add(verb::post, base + "/cleanup", [context](Request& request) -> asio::awaitable<Response> {
        co_await mutation(context, request);
        auto& files = retention_gate(context);
        co_return Response::json(200, co_await request.blocking([&] {
            // Only the last flag differs from the clear-all route below; it separates cleaning
            // expired results from clearing them all. No body is read, so the client cannot narrow
            // the sweep.
            return Json(zav_worker::LocalRetention(files).sweep(std::nullopt, true, false));
        }));
    }, {.operation_id = "clean_expired_local_results"});
    router.add(verb::post, base + "/clear-all", [context](Request& request) -> asio::awaitable<Response> {
        co_await mutation(context, request);
        auto& files = retention_gate(context);
        co_return Response::json(200, co_await request.blocking([&] {
            return Json(zav_worker::LocalRetention(files).sweep(std::nullopt, true, true));
        }));
    }, {.operation_id = "clear_all_local_result_caches"});
    router.add(verb::post, base + "/export-receipt", [context](Request& request) -> asio::awaitable<Response> {
        co_await mutation(context, request);
        auto& files = retention_gate(context);
        const Json receipt = ExportReceipt().validate(request.json_body());
        co_return Response::json(200, co_await request.blocking([&] {
            // The list holds at least one id and at most MAX_EXPORT_RECEIPT_IDS, as the model has
            // already enforced.
            return Json(zav_worker::LocalRetention(files).exported(receipt["assets"]));
        }));
    }, {.operation_id = "acknowledge_local_export"});
}

}  // namespace zav_api
