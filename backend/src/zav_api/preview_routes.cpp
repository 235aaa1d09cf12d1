#include "zav_api/preview_routes.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <system_error>

#include "zav_api/http/query_values.h"
#include "zav_api/http/token.h"
#include "zav_contracts/egg_interactive_models.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/preview_models.h"
#include "zav_worker/egg_interactive.h"
#include "zav_worker/native/descriptors.h"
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

void caller_check(const PreviewRouterContext& context, const Request& request, bool egg = false) {
    if (context.mode != "local" || !context.local_token || !context.local_origin || (egg && context.egg == nullptr)) {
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

// The private scratch folder of one posted EGG source and its file, removed
// on any failure unless handed over.
class EggScratch {
public:
    explicit EggScratch(const std::string& parent_folder) {
        const std::filesystem::path parent =
            parent_folder.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent_folder);
        std::string pattern = (parent / (std::string(EGG_SCRATCH_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder_ = pattern;
        file_ = folder_ / EGG_SOURCE_NAME;
        fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            const int error = errno;
            remove();
            throw std::system_error(error, std::generic_category(), "open");
        }
    }
    ~EggScratch() {
        close();
        if (!handed_over_) remove();
    }
    EggScratch(const EggScratch&) = delete;
    EggScratch& operator=(const EggScratch&) = delete;

    // Writes one block after the free-space check of its file system.
    void write(const std::string& block) {
        struct statvfs fs {};
        if (::fstatvfs(fd_, &fs) != 0) throw std::system_error(errno, std::generic_category(), "fstatvfs");
        const auto free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        if (free_bytes < block.size() + EGG_DISK_HEADROOM_BYTES) throw HttpError(413, "disk_space_low");
        zav_worker::native::write_all(fd_, block);
    }
    void close() {
        if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) {
            fd_ = -1;
            throw std::system_error(errno, std::generic_category(), "close");
        }
        fd_ = -1;
    }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& file() const { return file_; }
    void hand_over() { handed_over_ = true; }

private:
    void remove() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::filesystem::path folder_;
    std::filesystem::path file_;
    int fd_ = -1;
    bool handed_over_ = false;
};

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

    router.add(
        verb::post, "/api/v1/preview/egg",
        [context](Request& request) -> asio::awaitable<Response> {
            caller_check(context, request, true);
            require_binary(request);
            auto scratch = co_await request.blocking([&] { return std::make_shared<EggScratch>(context.egg_scratch_parent); });
            // Whatever ends the request early (a refusal, the caller going
            // away) drops the last reference on the pool, which removes the folder.
            struct Release {
                Request& request;
                std::shared_ptr<EggScratch>& scratch;
                ~Release() {
                    if (scratch) asio::post(*request.pool(), [held = std::move(scratch)]() mutable { held.reset(); });
                }
            } release{request, scratch};
            std::uint64_t total = 0;
            while (auto block = co_await request.read_piece(EGG_SOURCE_BLOCK_BYTES)) {
                total += block->size();
                if (total > EGG_SOURCE_MAX_BYTES) throw HttpError(413, "egg_input_budget");
                co_await request.blocking([&] { scratch->write(*block); });
            }
            co_await request.blocking([&] { scratch->close(); });
            if (total == 0) throw HttpError(413, "egg_input_budget");
            Json session = co_await request.blocking([&] {
                Json opened = context.egg->open(std::string(LOCAL_EGG_OWNER), {}, scratch->file(), scratch->folder());
                scratch->hand_over();
                return opened;
            });
            // Checked in place: the overview of a long recording is megabytes of
            // text, and the service keeps as few copies of it as it can.
            session = EggPreviewSession().validate(session);
            co_return Response::json(200, session);
        },
        {.operation_id = "open_local_egg_preview"});

    router.add(
        verb::post, "/api/v1/preview/egg/{session_id}",
        [context](Request& request) -> asio::awaitable<Response> {
            const Json config = EggTaskConfig().validate(request.json_body());
            caller_check(context, request, true);
            const std::string token = request.param("session_id");
            Json answer = co_await request.blocking(
                [&] { return context.egg->update(std::string(LOCAL_EGG_OWNER), token, config); });
            co_return Response::json(200, checked_interactive_result(answer));
        },
        {.operation_id = "update_local_egg_preview"});

    router.add(
        verb::delete_, "/api/v1/preview/egg/{session_id}",
        [context](Request& request) -> asio::awaitable<Response> {
            caller_check(context, request, true);
            const std::string token = request.param("session_id");
            co_await request.blocking([&] { context.egg->release(std::string(LOCAL_EGG_OWNER), token); });
            co_return Response::json(200, Json{{"closed", true}});
        },
        {.operation_id = "close_local_egg_preview"});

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
