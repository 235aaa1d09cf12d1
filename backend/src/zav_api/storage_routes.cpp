#include "zav_api/storage_routes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "phonetic_core/manipulation/m07_display.h"
#include "zav_api/http/query_values.h"
#include "zav_api/http/uuid_text.h"
#include "zav_contracts/egg_interactive_models.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/preview_models.h"
#include "zav_contracts/quota.h"
#include "zav_worker/storage.h"
#include "zav_contracts/storage_models.h"
#include "zav_worker/egg_interactive.h"
#include "zav_worker/io/annotations.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/parameter_preview.h"
#include "zav_worker/preview_cache.h"
#include "zav_worker/recording_preview.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_api {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

using zav_worker::http_status::CREATED;
using zav_worker::http_status::PARTIAL_CONTENT;
using zav_worker::http_status::RANGE_NOT_SATISFIABLE;

using http::number_query;
using http::whole_query;

HttpError invalid_request() { return HttpError(422, "invalid_request"); }

std::string asset_id(const Request& request) {
    // The store receives the id as given; it refuses one that is no UUID.
    return request.param("asset_id");
}

bool ends_with_folded(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
}

struct Acceptance {
    std::vector<std::string_view> suffixes;
    std::int64_t max_bytes;
    std::string_view refusal;
};

void accept(const Json& view, const Acceptance& rule) {
    const std::string name = view["name"].get<std::string>();
    const bool named = std::any_of(rule.suffixes.begin(), rule.suffixes.end(),
                                   [&](std::string_view suffix) { return ends_with_folded(name, suffix); });
    if (!named || view["size_bytes"].get<std::int64_t>() > rule.max_bytes) {
        throw HttpError(422, std::string(rule.refusal));
    }
}

// Runs `work` on the thread pool from a coroutine that has no Request.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> on_pool(asio::thread_pool* pool, Work work) {
    using Result = std::invoke_result_t<Work&>;
    co_return co_await asio::co_spawn(
        *pool, [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
        asio::use_awaitable);
}

// The session check repeated during a long read: the account must still be
// the owner.
void still_owner(const AccountContext& accounts, const std::string& cookie, const std::string& owner) {
    const auto record = accounts.lookup(cookie);
    if (!record) throw HttpError(401, "authentication_required");
    if (record->id != owner) throw HttpError(409, "account_changed");
}

struct Caller {
    SessionRecord who;
    std::string cookie;
};

class StorageRoutes {
public:
    StorageRoutes(const AccountContext& accounts, Storage* storage, zav_worker::egg_interactive::InteractivePreview* egg)
        : accounts_(accounts), storage_(storage), egg_(egg) {}

    void available() const {
        accounts_.available();
        if (storage_ == nullptr) throw HttpError(503, "storage_service_unavailable");
    }
    std::string cookie(const Request& request) const {
        return request_cookie(request, accounts_.settings()->cookie()).value_or("");
    }
    asio::awaitable<Caller> identity(Request& request) const {
        available();
        SessionRecord who = co_await accounts_.session(request);
        co_return Caller{std::move(who), cookie(request)};
    }
    asio::awaitable<Caller> mutation(Request& request) const {
        available();
        SessionRecord who = co_await accounts_.mutation(request);
        co_return Caller{std::move(who), cookie(request)};
    }

    // The verified read of a whole asset: its view and its bytes.
    std::pair<Json, std::string> verified_read(const Caller& caller, const std::string& asset,
                                               const Acceptance& rule) const {
        const Json view = storage_->metadata(caller.who.id, asset);
        accept(view, rule);
        const std::int64_t size = view["size_bytes"].get<std::int64_t>();
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(size));
        // The request's own session check stands for the first block; every
        // later block checks the session again.
        bool checked = true;
        while (static_cast<std::int64_t>(bytes.size()) < size) {
            if (!checked) still_owner(accounts_, caller.cookie, caller.who.id);
            checked = false;
            const auto offset = static_cast<std::int64_t>(bytes.size());
            const std::string block =
                storage_->read_block(caller.who.id, asset, offset, std::min(CHUNK_BYTES, size - offset));
            if (block.empty()) throw HttpError(503, "storage_read_failed");
            bytes += block;
        }
        const auto recorded = view["sha256"];
        if (!recorded.is_string() || zav_worker::sha256_hex(bytes) != recorded.get<std::string>()) {
            throw HttpError(409, "asset_changed");
        }
        return {view, std::move(bytes)};
    }

    // After a preview: the asset still readable, the session still the owner's.
    void recheck(const Caller& caller, const std::string& asset, bool session) const {
        storage_->metadata(caller.who.id, asset);
        if (session) still_owner(accounts_, caller.cookie, caller.who.id);
    }

    static void mount(const std::shared_ptr<StorageRoutes>& self, http::Router& router);

private:
    static void mount_totals(const std::shared_ptr<StorageRoutes>& self, http::Router& router);
    static void mount_uploads(const std::shared_ptr<StorageRoutes>& self, http::Router& router);
    static void mount_metadata(const std::shared_ptr<StorageRoutes>& self, http::Router& router);
    static void mount_previews(const std::shared_ptr<StorageRoutes>& self, http::Router& router);
    static void mount_content(const std::shared_ptr<StorageRoutes>& self, http::Router& router);
    static void mount_deletion(const std::shared_ptr<StorageRoutes>& self, http::Router& router);
    static void mount_egg_preview(const std::shared_ptr<StorageRoutes>& self, http::Router& router);

    const AccountContext& accounts_;
    Storage* storage_;
    zav_worker::egg_interactive::InteractivePreview* egg_;
};

Json tiers_json(const std::vector<phonetic_core::models::Tier>& tiers) {
    Json out = Json::array();
    for (const auto& tier : tiers) {
        Json intervals = Json::array();
        for (const auto& interval : tier.intervals()) {
            Json item = Json::object();
            item["xmin"] = interval.xmin;
            item["xmax"] = interval.xmax;
            item["text"] = interval.text;
            intervals.push_back(std::move(item));
        }
        Json entry = Json::object();
        entry["name"] = tier.name();
        entry["intervals"] = std::move(intervals);
        out.push_back(std::move(entry));
    }
    return out;
}

// The memo scope of one account's previews of one asset.
std::string preview_scope(const std::string& account, const std::string& asset) { return account + "/" + asset; }

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void StorageRoutes::mount(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    // In this order: a route registered earlier is matched first.
    mount_totals(self, router);
    mount_uploads(self, router);
    mount_metadata(self, router);
    mount_previews(self, router);
    mount_content(self, router);
    mount_deletion(self, router);
    mount_egg_preview(self, router);
}

// The account's usage and its project listing.
void StorageRoutes::mount_totals(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    router.add(verb::get, "/api/v1/storage/usage", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        Storage* storage = self->storage_;
        Json usage = co_await request.blocking([&] { return storage->usage(caller.who.id); });
        co_return Response::json(200, StorageUsage().validate(usage));
    });

    router.add(verb::get, "/api/v1/assets", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        const auto project_text = request.query("project_id");
        const auto project = project_text ? normalize_uuid(*project_text) : std::nullopt;
        if (!project) throw invalid_request();
        const std::string order = request.query("order").value_or("expires");
        if (order != "expires" && order != "size" && order != "created") throw invalid_request();
        self->accounts_.project(caller.who, *project);
        Storage* storage = self->storage_;
        Json list = co_await request.blocking([&] { return storage->list(caller.who.id, *project, order); });
        co_return Response::json(200, AssetList().validate(list));
    });
}

// Uploads: creation, blocks at exact offsets, finalization.
void StorageRoutes::mount_uploads(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    router.add(verb::post, "/api/v1/uploads", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->mutation(request);
        const Json upload = UploadInput().validate(request.json_body());
        self->accounts_.project(caller.who, upload["project_id"].get<std::string>());
        Storage* storage = self->storage_;
        Json view = co_await request.blocking([&] { return storage->create(caller.who.id, upload); });
        co_return Response::json(CREATED, AssetView().validate(view));
    });

    router.add(verb::put, "/api/v1/uploads/{asset_id}/blocks", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->mutation(request);
        const auto types = request.header_values("Content-Type");
        if (types.size() != 1 || types.front() != http::BYTES_MEDIA_TYPE) throw HttpError(415, "binary_chunk_required");
        const std::int64_t offset = whole_query(request, "offset", 0, std::numeric_limits<std::int64_t>::max());
        const std::string block = co_await request.read_all(static_cast<std::uint64_t>(CHUNK_BYTES), "request_too_large");
        Storage* storage = self->storage_;
        Json view = co_await request.blocking([&] {
            return storage->append(caller.who.id, asset_id(request), offset, block);
        });
        co_return Response::json(200, AssetView().validate(view));
    });

    router.add(verb::post, "/api/v1/uploads/{asset_id}/finalize", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->mutation(request);
        const Json input = FinalizeInput().validate(request.json_body());
        std::optional<std::string> digest;
        if (input["sha256"].is_string()) digest = input["sha256"].get<std::string>();
        Storage* storage = self->storage_;
        Json view = co_await request.blocking([&] {
            return storage->finalize(caller.who.id, asset_id(request), digest);
        });
        co_return Response::json(200, AssetView().validate(view));
    });
}

// One asset's record.
void StorageRoutes::mount_metadata(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    router.add(verb::get, "/api/v1/assets/{asset_id}", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        Storage* storage = self->storage_;
        Json view = co_await request.blocking([&] { return storage->metadata(caller.who.id, asset_id(request)); });
        co_return Response::json(200, AssetView().validate(view));
    });
}

// Previews of an asset's content: TextGrid tiers, recording, spectrogram, parameter table.
void StorageRoutes::mount_previews(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    router.add(verb::get, "/api/v1/assets/{asset_id}/textgrid", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        const std::string id = asset_id(request);
        Json reply = co_await request.blocking([&] {
            auto [view, bytes] = self->verified_read(
                caller, id, {{".textgrid"}, TEXTGRID_PREVIEW_MAX_BYTES, "unsupported_textgrid"});
            std::vector<phonetic_core::models::Tier> tiers;
            try {
                tiers = zav_worker::io::decode_textgrid(as_bytes(bytes));
            } catch (const std::exception&) {
                throw HttpError(422, "invalid_textgrid");
            }
            self->recheck(caller, id, false);
            Json out = Json::object();
            out["asset_id"] = view["id"];
            out["sha256"] = view["sha256"];
            out["tiers"] = tiers_json(tiers);
            return out;
        });
        co_return Response::json(200, TextGridPreview().validate(reply));
    });

    router.add(verb::get, "/api/v1/assets/{asset_id}/recording-preview",
               [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        // The recording display is served with web workspaces only.
        if (self->storage_->workspaces() == nullptr) throw HttpError(404, "recording_server_unavailable");
        const std::string id = asset_id(request);
        const std::int64_t start = whole_query(request, "start", 0, std::numeric_limits<std::int64_t>::max());
        const std::int64_t end = whole_query(request, "end", 1, std::numeric_limits<std::int64_t>::max());
        const std::int64_t channel = whole_query(request, "channel", 0, RECORDING_PREVIEW_MAX_CHANNEL, 0);
        const std::int64_t width = whole_query(request, "width", RECORDING_PREVIEW_MIN_WIDTH,
                                               RECORDING_PREVIEW_MAX_WIDTH, RECORDING_PREVIEW_MAX_WIDTH);
        Json reply = co_await request.blocking([&] {
            const zav_worker::PreviewScope scope{preview_scope(caller.who.id, id)};
            const zav_worker::PreviewSlot slot;
            auto [view, bytes] = self->verified_read(
                caller, id, {{".wav"}, zav_worker::recording_preview::PAYLOAD_MAX_BYTES, "unsupported_preview_audio"});
            Json out = zav_worker::recording_preview::render(as_bytes(bytes), start, end, channel, width);
            self->recheck(caller, id, true);
            out["sha256"] = view["sha256"];
            return out;
        });
        co_return Response::json(200, reply);
    });

    router.add(verb::get, "/api/v1/assets/{asset_id}/spectrogram", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        const std::string id = asset_id(request);
        const std::int64_t channel = whole_query(request, "channel", 0, SPECTROGRAM_MAX_CHANNEL);
        const double start = number_query(request, "start");
        const double end = number_query(request, "end");
        if (start < 0 || end <= 0) throw invalid_request();
        const std::int64_t width =
            whole_query(request, "width", SPECTROGRAM_MIN_WIDTH, SPECTROGRAM_MAX_WIDTH, SPECTROGRAM_ROUTE_DEFAULT_WIDTH);
        Json reply = co_await request.blocking([&] {
            const zav_worker::PreviewScope scope{preview_scope(caller.who.id, id)};
            zav_worker::PreviewSlot slot;
            auto [view, bytes] = self->verified_read(
                caller, id, {{".wav"}, SPECTROGRAM_PREVIEW_MAX_BYTES, "unsupported_preview_audio"});
            Json out = zav_worker::render(as_bytes(bytes), channel, start, end, width);
            self->recheck(caller, id, true);
            out["sha256"] = view["sha256"];
            return out;
        });
        co_return Response::json(200, reply);
    });

    router.add(
        verb::get, "/api/v1/assets/{asset_id}/phonation-f0",
        [self](Request& request) -> asio::awaitable<Response> {
            const Caller caller = co_await self->identity(request);
            const std::string id = asset_id(request);
            Json display = co_await request.blocking([&] {
                auto [view, bytes] = self->verified_read(
                    caller, id, {{PHONATION_DOCUMENT_NAME}, PHONATION_DOCUMENT_MAX_BYTES, "unsupported_phonation_document"});
                Json out;
                try {
                    out = phonetic_core::manipulation::synthesis_f0_display(Json::parse(bytes));
                } catch (const std::exception&) {
                    // Not a generation's document, or not JSON at all.
                    throw HttpError(422, "m07_display_snapshot");
                }
                self->recheck(caller, id, true);
                return out;
            });
            co_return Response::json(200, display);
        },
        {.operation_id = "get_asset_phonation_f0"});

    router.add(verb::get, "/api/v1/assets/{asset_id}/parameters", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        const std::string id = asset_id(request);
        Json table = co_await request.blocking([&] {
            // Memoised tables are shared only between requests of this
            // account for this asset.
            const zav_worker::PreviewScope scope{preview_scope(caller.who.id, id)};
            const zav_worker::PreviewSlot slot;
            auto [view, bytes] = self->verified_read(caller, id,
                                                     {{".xlsx", ".zav.sqlite", ".zav.sqlite3"},
                                                      PARAMETER_PREVIEW_MAX_BYTES, "unsupported_parameter_table"});
            Json out = zav_worker::render(as_bytes(bytes), view["name"].get<std::string>());
            self->recheck(caller, id, true);
            return out;
        });
        co_return Response::json(200, table);
    });
}

// The download of an asset's bytes.
void StorageRoutes::mount_content(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    router.add(verb::get, "/api/v1/assets/{asset_id}/content", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        if (const auto expected = request.query("expected_account")) {
            const auto id = normalize_uuid(*expected);
            if (!id) throw invalid_request();
            if (*id != caller.who.id) throw HttpError(409, "account_changed");
        }
        const std::string id = asset_id(request);
        Storage* storage = self->storage_;
        const auto ranges = request.header_values("Range");
        // The asset's view and the range's first block in one pass through
        // the store's gate; the request's own session check stands for that
        // block, and every later block checks the session again.
        ContentRange span;
        bool unsatisfiable = false;
        auto [view, first] = co_await request.blocking([&] {
            return storage->metadata_and_block(
                caller.who.id, id, [&](const Json& found) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
                    const std::int64_t size = found["size_bytes"].get<std::int64_t>();
                    try {
                        if (ranges.size() > 1) throw StorageError("range_not_satisfiable", RANGE_NOT_SATISFIABLE);
                        span = content_range(
                            ranges.empty() ? std::nullopt : std::optional<std::string_view>(ranges.front()), size);
                    } catch (const StorageError&) {
                        unsatisfiable = true;
                        return std::nullopt;
                    }
                    if (span.end <= span.start) return std::nullopt;
                    return std::pair<std::int64_t, std::int64_t>{span.start, std::min(CHUNK_BYTES, span.end - span.start)};
                });
        });
        const std::int64_t size = view["size_bytes"].get<std::int64_t>();
        if (unsatisfiable) {
            Response refused;
            refused.status = RANGE_NOT_SATISFIABLE;
            refused.content_type.clear();
            refused.set_header("Content-Range", "bytes */" + std::to_string(size));
            refused.set_header("Cache-Control", "no-store");
            co_return refused;
        }
        if (span.end > span.start && first.empty()) throw HttpError(503, "storage_read_failed");

        // What the stream needs after the route has returned. Lambdas handed
        // to coroutine functions capture only pointers and numbers.
        struct Download {
            const AccountContext* accounts;
            Storage* storage;
            Caller caller;
            std::string id;
            std::int64_t next;
            std::int64_t end;
            asio::thread_pool* pool;
            std::optional<std::string> first;
        };
        auto state = std::make_shared<Download>(
            Download{&self->accounts_, storage, caller, id, span.start, span.end, request.pool(), std::nullopt});
        if (span.end > span.start) state->first = std::move(first);
        auto stream = [state]() -> asio::awaitable<std::optional<std::string>> {
            Download* d = state.get();
            if (d->next >= d->end) co_return std::nullopt;
            const std::int64_t offset = d->next;
            const std::int64_t size = std::min(CHUNK_BYTES, d->end - offset);
            std::string block;
            if (d->first) {
                block = std::move(*d->first);
                d->first.reset();
            } else {
                block = co_await on_pool(d->pool, [d, offset, size] {
                    still_owner(*d->accounts, d->caller.cookie, d->caller.who.id);
                    return d->storage->read_block(d->caller.who.id, d->id, offset, size);
                });
            }
            if (block.empty()) throw HttpError(503, "storage_read_failed");
            if (static_cast<std::int64_t>(block.size()) > size) block.resize(static_cast<std::size_t>(size));
            d->next += static_cast<std::int64_t>(block.size());
            co_return block;
        };
        Response reply = Response::streamed(span.partial ? PARTIAL_CONTENT : 200,
                                            static_cast<std::uint64_t>(span.end - span.start), std::move(stream));
        reply.set_header("Content-Disposition", attachment_disposition(view["name"].get<std::string>()));
        reply.set_header("Accept-Ranges", "bytes");
        reply.set_header("Cache-Control", "no-store");
        reply.set_header("X-Content-Type-Options", "nosniff");
        if (span.partial) {
            reply.set_header("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                  std::to_string(span.end - 1) + "/" + std::to_string(size));
        }
        co_return reply;
    });
}

// Deletion and what it would hit.
void StorageRoutes::mount_deletion(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    router.add(verb::delete_, "/api/v1/assets/{asset_id}", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->mutation(request);
        Storage* storage = self->storage_;
        Json view = co_await request.blocking([&] { return storage->delete_asset(caller.who.id, asset_id(request)); });
        co_return Response::json(200, AssetView().validate(view));
    });

    router.add(verb::get, "/api/v1/assets/{asset_id}/delete-impact", [self](Request& request) -> asio::awaitable<Response> {
        const Caller caller = co_await self->identity(request);
        Storage* storage = self->storage_;
        Json impact = co_await request.blocking([&] { return storage->impact(caller.who.id, asset_id(request)); });
        co_return Response::json(200, DeleteImpact().validate(impact));
    });
}

// A truth-valued query, false when absent.
bool truth_query(const Request& request, std::string_view name) {
    const auto text = request.query(name);
    if (!text || *text == "false") return false;
    if (*text == "true") return true;
    throw invalid_request();
}

// The interactive EGG preview of a stored recording.
void StorageRoutes::mount_egg_preview(const std::shared_ptr<StorageRoutes>& self, http::Router& router) {
    router.add(
        verb::post, "/api/v1/assets/{asset_id}/egg-preview",
        [self](Request& request) -> asio::awaitable<Response> {
            const Caller caller = co_await self->mutation(request);
            if (self->egg_ == nullptr) throw HttpError(503, "egg_runtime_unavailable");
            const std::string id = asset_id(request);
            Json session = co_await request.blocking([&] {
                auto [view, bytes] = self->verified_read(caller, id, {{".wav"}, EGG_PREVIEW_MAX_BYTES, "egg_input_budget"});
                const std::string owner = egg_owner_key(caller.who.id, id);
                Json opened = self->egg_->open(owner, zav_worker::egg_interactive::Bytes(bytes.begin(), bytes.end()));
                try {
                    self->recheck(caller, id, true);
                } catch (...) {
                    self->egg_->release(owner, opened["session_id"].get<std::string>());
                    throw;
                }
                return opened;
            });
            co_return Response::json(200, EggPreviewSession().validate(session));
        },
        {.operation_id = "open_asset_egg_preview"});

    router.add(
        verb::post, "/api/v1/assets/{asset_id}/egg-preview/{session_id}",
        [self](Request& request) -> asio::awaitable<Response> {
            const Caller caller = co_await self->mutation(request);
            if (self->egg_ == nullptr) throw HttpError(503, "egg_runtime_unavailable");
            const Json config = EggTaskConfig().validate(request.json_body());
            const bool auto_db = truth_query(request, "auto_db");
            const bool need_audio = truth_query(request, "need_audio");
            const std::string id = asset_id(request);
            const std::string token = request.param("session_id");
            Json answer = co_await request.blocking([&] {
                self->storage_->metadata(caller.who.id, id);
                Json reply = self->egg_->update(egg_owner_key(caller.who.id, id), token, config, auto_db, need_audio);
                self->recheck(caller, id, true);
                return reply;
            });
            co_return Response::json(200, checked_interactive_result(answer));
        },
        {.operation_id = "update_asset_egg_preview"});

    router.add(
        verb::delete_, "/api/v1/assets/{asset_id}/egg-preview/{session_id}",
        [self](Request& request) -> asio::awaitable<Response> {
            const Caller caller = co_await self->mutation(request);
            if (self->egg_ != nullptr) {
                const std::string owner = egg_owner_key(caller.who.id, asset_id(request));
                const std::string token = request.param("session_id");
                co_await request.blocking([&] { self->egg_->release(owner, token); });
            }
            co_return Response::json(200, Json{{"closed", true}});
        },
        {.operation_id = "close_asset_egg_preview"});
}

}  // namespace

std::string attachment_disposition(std::string_view name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "attachment; filename*=UTF-8''";
    for (unsigned char c : name) {
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c == '_' || c == '.' || c == '-' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

void create_storage_router(http::Router& router, const AccountContext& accounts, Storage* storage,
                           zav_worker::egg_interactive::InteractivePreview* egg) {
    // Every route holds the shared state, so it lives as long as the router.
    StorageRoutes::mount(std::make_shared<StorageRoutes>(accounts, storage, egg), router);
}

std::string egg_owner_key(const std::string& account, const std::string& asset) {
    return Json::array({account, asset}).dump();
}

}  // namespace zav_api
