#include "zav_api/preview_routes.h"

#include <charconv>
#include <cmath>
#include <span>
#include <stdexcept>

#include "zav_api/http/query_values.h"
#include "zav_api/http/token.h"
#include "zav_contracts/preview_models.h"
#include "zav_worker/parameter_preview.h"
#include "zav_worker/preview_cache.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"
#include "zav_worker/spectrogram_session.h"

namespace zav_api {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

using http::number_query;
using http::whole_query;

HttpError invalid_request() { return HttpError(422, "invalid_request"); }

void caller_check(const PreviewRouterContext& context, const Request& request) {
    if (context.mode != "local" || !context.local_token || !context.local_origin) {
        throw HttpError(404, "local_preview_unavailable");
    }
    const auto origins = request.header_values("Origin");
    const auto authorizations = request.header_values("Authorization");
    if (origins.size() != 1 || origins.front() != *context.local_origin || authorizations.size() != 1 ||
        !http::bearer_matches(authorizations.front(), *context.local_token)) {
        throw HttpError(403, "permission_denied");
    }
}

// The required query text `name` of at most `max_chars` code points.
std::string text_query(const Request& request, std::string_view name, std::size_t max_chars) {
    const auto text = request.query(name);
    if (!text) throw invalid_request();
    std::size_t chars = 0;
    for (const char c : *text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    if (chars > max_chars) throw invalid_request();
    return std::string(*text);
}

void require_binary(const Request& request) {
    const auto types = request.header_values("Content-Type");
    if (types.size() != 1 || types.front() != http::BYTES_MEDIA_TYPE) throw HttpError(415, "binary_audio_required");
}

}  // namespace

void mount_preview_routes(http::Router& router, const PreviewRouterContext& context) {
    router.add(verb::post, "/api/v1/preview/spectrogram",
               [context](Request& request) -> asio::awaitable<Response> {
                   const std::int64_t channel = whole_query(request, "channel", 0, SPECTROGRAM_MAX_CHANNEL);
                   const double start = number_query(request, "start", 0.0, false);
                   const double end = number_query(request, "end", 0.0, true);
                   const std::int64_t width = whole_query(request, "width", SPECTROGRAM_MIN_WIDTH,
                                                          SPECTROGRAM_MAX_WIDTH, SPECTROGRAM_ROUTE_DEFAULT_WIDTH);
                   caller_check(context, request);
                   require_binary(request);
                   const std::string body = co_await request.read_all(SPECTROGRAM_BODY_MAX_BYTES, "preview_too_large");
                   Json answer = co_await request.blocking([&] {
                       const zav_worker::PreviewSlot slot;
                       const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                                 body.size());
                       // One pass over the bytes: the reply's digest is also the memo's key.
                       const std::string digest = zav_worker::sha256_hex(body);
                       constexpr double timeout = zav_worker::PREVIEW_DEFAULT_TIMEOUT_SECONDS;
                       nlohmann::ordered_json view =
                           context.spectrogram != nullptr
                               ? context.spectrogram->render(bytes, channel, start, end, width, timeout, digest)
                               : zav_worker::render(bytes, channel, start, end, width, timeout, digest);
                       view["sha256"] = digest;
                       return view;
                   });
                   Json checked;
                   try {
                       checked = SpectrogramPreview().validate(answer);
                   } catch (const ValidationError& e) {
                       // The display answered something the model refuses: our fault, not the caller's.
                       throw std::runtime_error(std::string("spectrogram display misfit: ") + e.what());
                   }
                   co_return Response::json(200, checked);
               });

    router.add(verb::post, "/api/v1/preview/parameters", [context](Request& request) -> asio::awaitable<Response> {
        const std::string name = text_query(request, "name", PARAMETER_NAME_MAX_CHARS);
        caller_check(context, request);
        const std::string body =
            co_await request.read_all(PARAMETER_BODY_MAX_BYTES, zav_worker::PARAMETER_INPUT_BUDGET);
        Json table = co_await request.blocking([&] {
            const zav_worker::PreviewSlot slot;
            const zav_worker::PreviewScope scope{std::string(LOCAL_PREVIEW_SCOPE)};
            return zav_worker::render(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), name);
        });
        co_return Response::json(200, table);
    });
}

}  // namespace zav_api
