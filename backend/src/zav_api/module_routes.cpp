/*
 * Turns the rows of the module route table into live HTTP routes and holds the handlers behind
 * them. mount_module_routes pairs a row with its handler through handler_of and wraps both in
 * gated_module_route. On a request that gate settles the caller, then availability, then the JSON
 * body and project, and only then awaits the handler. Handlers check their own parameters and run
 * the worker call through request.blocking, so that slow work stays off the event loop. They share
 * the job store, accounts and recording services through the context, and refusals travel as
 * exceptions that carry a status and a code.
 */
#include "zav_api/module_routes.h"

#include <functional>
#include <limits>
#include <span>
#include <string>

#include "zav_api/http/query_values.h"
#include "zav_api/http/uuid_text.h"
#include "zav_api/m09_components.h"
#include "zav_contracts/font_models.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/font_preflight.h"
#include "zav_worker/legacy_conversion.h"
#include "zav_worker/lpc_jobs.h"
#include "zav_worker/spectrogram_audio_jobs.h"
#include "zav_worker/spectrogram_audio_preview.h"
#include "zav_contracts/m05_models.h"
#include "zav_worker/m05_inputs.h"
#include "zav_worker/m05_task.h"
#include "zav_worker/m06_task.h"
#include "zav_worker/m07_task.h"
#include "zav_contracts/m11_models.h"
#include "zav_worker/m11_task.h"
#include "zav_worker/mfa/delivery.h"
#include "zav_worker/m14_task.h"
#include "zav_worker/recording_jobs.h"
#include "zav_worker/m08_results.h"
#include "zav_worker/m08_task.h"
#include "zav_worker/spectrogram_preview.h"
#include "zav_worker/store.h"

namespace zav_api {

using http::HttpError;
using http::Request;
using http::Response;
using zav_worker::http_status::CREATED;

namespace {

// Passed to read_piece at each step of read_raw, so the size limit is tested between pieces and
// not after the whole upload has been gathered.
constexpr std::size_t RAW_READ_PIECE = 65'536;

using Call = ModuleCall;
using Handler = ModuleHandler;

// Returns the error without throwing it: callers must write `throw invalid_request()`. Sharing it
// keeps the status and code the same for a missing, mistyped or malformed value.
HttpError invalid_request() { return HttpError(422, "invalid_request"); }

// Runs while routes are mounted, so a bad method in the table stops mounting instead of failing on
// a request. Beast matches names by case: "GET" is known, while "get" gives verb::unknown and
// throws.
beast::http::verb verb_of(std::string_view method) {
    const auto verb = beast::http::string_to_verb(beast::string_view(method.data(), method.size()));
    if (verb == beast::http::verb::unknown) throw std::logic_error("module route with an unknown method");
    return verb;
}

// The recording handlers call this before they look at their input, so an absent service answers
// 503 even when the request is malformed too.
RecordingServices& recording_services(const ModuleRouterContext& context) {
    if (context.recording == nullptr) throw HttpError(503, std::string(RECORDING_UNAVAILABLE));
    return *context.recording;
}

// Gives back the normalized form of the id, not the text that was sent, so later comparisons and
// lookups see one spelling. A missing key, a value that is not a string and a string that is no
// UUID all end in the same 422.
std::string uuid_value(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw invalid_request();
    auto id = normalize_uuid(it->get<std::string>());
    if (!id) throw invalid_request();
    return *id;
}

// The result of accounts->project is dropped, so a refusal reaches the caller only as an
// exception. Without a session or without accounts there is nothing to ask and the function
// returns quietly.
void check_project(const ModuleRouterContext& context, const JobCaller& caller, const std::string& project) {
    if (caller.session && context.jobs.accounts != nullptr) context.jobs.accounts->project(*caller.session, project);
}

// ---- The handlers of the mounted rows, by operation id.

asio::awaitable<Response> read_recording_project(Call call) {
    // The order matters for the answer: service first, then the id, then the caller's right to the
    // project, and the lookup last. The project check has to use the normalized id, the same one
    // that services.current receives.
    auto& services = recording_services(call.context);
    const auto text = call.request.query("project_id");
    if (!text) throw invalid_request();
    const auto project = normalize_uuid(*text);
    if (!project) throw invalid_request();
    check_project(call.context, call.caller, *project);
    const std::string& owner = call.caller.owner;
    // The lambda captures by reference. That holds because this coroutine stays suspended at
    // co_await until the work is done, which keeps `owner` and `project` alive in its frame.
    Json asset = co_await call.request.blocking([&] { return services.current(owner, *project); });
    co_return Response::json(200, Json{{"asset", std::move(asset)}});
}

// Both ids are required, while `expected` is optional. Everything is parsed before the project
// check and the commit, so a malformed field leaves the stored state untouched.
asio::awaitable<Response> save_recording_project(Call call) {
    auto& services = recording_services(call.context);
    if (!call.body.is_object()) throw invalid_request();
    const std::string project = uuid_value(call.body, "project_id");
    const std::string asset = uuid_value(call.body, "asset_id");
    // Three forms mean "no expected asset" and leave the optional empty: the key left out, null,
    // and "". Any other value must be a UUID, so 5 or "abc" ends in 422 and is not treated as
    // absent.
    std::optional<std::string> expected;
    const auto it = call.body.find("expected");
    if (it != call.body.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
        expected = uuid_value(call.body, "expected");
    }
    check_project(call.context, call.caller, project);
    const std::string& owner = call.caller.owner;
    co_return Response::json(
        200, co_await call.request.blocking([&] { return services.commit(owner, project, asset, expected); }));
}

asio::awaitable<Response> create_recording_processing_job(Call call) {
    auto& services = recording_services(call.context);
    const std::string& owner = call.caller.owner;
    const Json& body = call.body;
    co_return Response::json(CREATED, co_await call.request.blocking([&] { return services.submit(owner, body); }));
}

// Reads a raw body as it arrives; `code` (413) as soon as it would pass `limit`.
asio::awaitable<std::string> read_raw(Request& request, std::uint64_t limit, std::string_view code, int status) {
    // A declared length above the limit is refused before a byte is read. It also keeps the
    // reserve below within the limit, since the sender chooses that number.
    const auto declared = request.declared_length();
    if (declared && *declared > limit) throw zav_worker::PreviewError(std::string(code), status);
    std::string body;
    if (declared) body.reserve(static_cast<std::size_t>(*declared));
    while (auto piece = co_await request.read_piece(RAW_READ_PIECE)) {
        // Tested before the append, so `body` never grows past the limit, even when no length was
        // declared. The limit itself is allowed: with a limit of 100,000, pieces of 65,536 and
        // 34,464 bytes fit exactly, and one byte more throws.
        if (body.size() + piece->size() > limit) throw zav_worker::PreviewError(std::string(code), status);
        body += *piece;
    }
    co_return body;
}

asio::awaitable<Response> recording_live_spectrogram(Call call) {
    auto& services = recording_services(call.context);
    Request& request = call.request;
    // The numbers and the media type are checked before the upload is read, so a bad request is
    // refused without taking in the audio.
    const std::int64_t start = http::whole_query(request, "start", 0, std::numeric_limits<std::int64_t>::max());
    const std::int64_t end = http::whole_query(request, "end", 1, std::numeric_limits<std::int64_t>::max());
    const std::int64_t channel = http::whole_query(request, "channel", 0, LIVE_PREVIEW_MAX_CHANNEL, 0);
    const auto types = request.header_values("Content-Type");
    // Exactly one Content-Type header is accepted. A missing or repeated one gives 415, and so
    // does a value with anything added, because the whole text is compared.
    if (types.size() != 1 || types.front() != http::BYTES_MEDIA_TYPE) throw HttpError(415, "binary_audio_required");
    const std::string wav = co_await read_raw(request, LIVE_PREVIEW_MAX_BYTES, "preview_too_large",
                                              zav_worker::http_status::PAYLOAD_TOO_LARGE);
    // The slot is taken inside the blocking work, after the upload has arrived, so a slow sender
    // does not occupy it. It is released when the lambda ends, also when render throws.
    // convert_local_legacy_lip takes its slot earlier, before reading.
    Json display = co_await request.blocking([&] {
        const zav_worker::PreviewSlot slot;
        return services.render(wav, start, end, channel, LIVE_PREVIEW_WIDTH);
    });
    // The session may have ended, or its account changed, while the picture
    // was drawn: such a caller gets its refusal instead.
    if (call.context.jobs.accounts != nullptr) co_await call.context.jobs.accounts->session(request);
    co_return Response::json(200, display);
}

// A job route: the operation's admission run off the loop, its job's
// public view answered with 201.
template <typename Submit>
asio::awaitable<Response> submit_job(Call call, Submit submit) {
    // `call` is this coroutine's own parameter and lives in its frame, so the references below
    // stay valid until the job is admitted. Taking it by value is what lets the thin route
    // functions return this awaitable and end at once; a reference parameter would dangle.
    const std::string& owner = call.caller.owner;
    const Json& body = call.body;
    // The store must be set by the time this runs, as the pointer is followed without a test.
    // create_lip_job_route ensures it by calling job_store first.
    auto& store = *call.context.jobs.store;
    co_return Response::json(CREATED, co_await call.request.blocking([&] { return submit(store, owner, body); }));
}

// A plain function, not a coroutine: it hands back the awaitable of submit_job, which starts when
// the gate awaits it. The other routes built on submit_job follow the same pattern and differ in
// the admission they name.
asio::awaitable<Response> create_egg_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return create_egg_job(store, owner, body);
    });
}

// Works from the body alone, without owner or store, and so answers 200 with the result of the
// check where the job routes answer 201.
asio::awaitable<Response> check_egg_fonts_route(Call call) {
    const Json& body = call.body;
    co_return Response::json(200, co_await call.request.blocking([&] { return check_egg_export_fonts(body); }));
}

asio::awaitable<Response> create_lpc_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::lpc_jobs::submit(store, owner, body);
    });
}

asio::awaitable<Response> create_spec2wav_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::spectrogram_audio_jobs::submit(store, owner, body);
    });
}

// Needs the store and the owner as a job route does, but goes around submit_job because it answers
// 200 with the preview itself.
asio::awaitable<Response> preview_spec2wav_route(Call call) {
    const std::string& owner = call.caller.owner;
    const Json& body = call.body;
    auto& store = *call.context.jobs.store;
    co_return Response::json(200, co_await call.request.blocking([&] {
        return zav_worker::spectrogram_audio_preview::preview_source(store, owner, body);
    }));
}

asio::awaitable<Response> local_vocoder_status_route(Call call) {
    co_return Response::json(200, co_await call.request.blocking([] { return m09_components::vocoder_status(); }));
}

// Answers when the install has ended (the desktop waits up to two hours).
asio::awaitable<Response> download_local_vocoder_route(Call call) {
    co_return Response::json(200, co_await call.request.blocking([] { return m09_components::download_vocoder(); }));
}

asio::awaitable<Response> create_phonology_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m14_task::submit(store, owner, body);
    });
}

asio::awaitable<Response> create_speech_synthesis_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m06_task::submit(store, owner, body);
    });
}

asio::awaitable<Response> create_phonation_synthesis_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m07_task::submit(store, owner, body);
    });
}

asio::awaitable<Response> create_m08_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m08_task::submit(store, owner, body);
    });
}

// The pitch result routes: each runs its operation off the loop.
asio::awaitable<Response> list_m08_results_route(Call call) {
    // The project id comes from the path here. The gate's project check works on a JSON body, so
    // this handler has to normalize the id and call check_project itself before it lists anything.
    const auto project = normalize_uuid(call.request.param("project_id"));
    if (!project) throw invalid_request();
    check_project(call.context, call.caller, *project);
    const std::string& owner = call.caller.owner;
    auto& store = *call.context.jobs.store;
    co_return Response::json(200, co_await call.request.blocking([&] {
        return zav_worker::m08_results::listing(store, owner, *project, std::nullopt);
    }));
}

template <typename Operation>
asio::awaitable<Response> m08_result_call(Call call, int status, Operation operation) {
    // Built like submit_job, with the same need to own `call` by value, but the status is chosen
    // by the caller, since these operations act on results and do not admit a job.
    const std::string& owner = call.caller.owner;
    const Json& body = call.body;
    auto& store = *call.context.jobs.store;
    co_return Response::json(status, co_await call.request.blocking([&] { return operation(store, owner, body); }));
}

asio::awaitable<Response> m08_history_route(Call call) {
    return m08_result_call(call, 200, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m08_results::history(store, owner, body);
    });
}

asio::awaitable<Response> save_m08_result_route(Call call) {
    return m08_result_call(call, 200, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m08_results::save_copy(store, owner, body);
    });
}

// Removal and renaming share m08_results::manage. The literal passed last selects the action and
// the body goes through unchanged, so a request cannot turn one route into the other through this
// argument.
asio::awaitable<Response> remove_m08_results_route(Call call) {
    return m08_result_call(call, 200, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m08_results::manage(store, owner, body, "remove");
    });
}

asio::awaitable<Response> rename_m08_results_route(Call call) {
    return m08_result_call(call, 200, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m08_results::manage(store, owner, body, "rename");
    });
}

asio::awaitable<Response> check_lpc_fonts_route(Call call) {
    const Json& body = call.body;
    co_return Response::json(200, co_await call.request.blocking([&] { return zav_worker::inspect_fonts(body); }));
}

asio::awaitable<Response> convert_local_legacy_lip(Call call) {
    Request& request = call.request;
    // Held from before the first byte is read: a second conversion or a
    // preview is refused at once instead of waiting behind this upload.
    const zav_worker::PreviewSlot slot;
    // One fixed point in time for the whole upload, set once before reading. Pieces that keep
    // arriving do not push it back: with an allowance of 30 seconds, a body still incomplete at
    // second 31 is late however steadily it came. This bounds how long a slow sender can hold the
    // slot.
    request.set_body_deadline(http::BodyClock::now() + call.context.legacy_lip_read_deadline);
    std::string body;
    try {
        // Too large a body is reported with the conversion's own budget code and 413, so the
        // client sees one family of codes for this operation.
        body = co_await read_raw(request, LEGACY_LIP_MAX_BYTES, zav_worker::LEGACY_CONVERSION_BUDGET,
                                 zav_worker::http_status::PAYLOAD_TOO_LARGE);
    } catch (const http::BodyDeadlineError&) {
        // A missed deadline is turned into the conversion's timeout error with the UNAVAILABLE
        // status. Other errors from the read pass through as they are. Either way the slot is
        // given back as the coroutine unwinds.
        throw zav_worker::PreviewError(std::string(zav_worker::LEGACY_CONVERSION_TIMEOUT),
                                       zav_worker::http_status::UNAVAILABLE);
    }
    // `body` must stay unchanged during this call, because the span points into its bytes and does
    // not copy them. The slot is still held here, so reading and converting count as one
    // occupation.
    std::string document = co_await request.blocking([&] {
        return zav_worker::convert_legacy_lip(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    });
    // The converter returns finished JSON text. The reply is filled in by hand because
    // Response::json would take that string as a value and encode it a second time, with quotes
    // around it.
    Response reply;
    reply.status = 200;
    reply.content_type = http::JSON_MEDIA_TYPE;
    reply.body = std::move(document);
    co_return reply;
}

// The mode is read into a bool before the blocking call, so the work gets the answer and does not
// touch the context.
asio::awaitable<Response> mfa_catalog_route(Call call) {
    const bool local = call.context.jobs.mode == "local";
    co_return Response::json(200, co_await call.request.blocking([&] { return zav_worker::m11_task::catalog(local); }));
}

asio::awaitable<Response> create_mfa_alignment_job_route(Call call) {
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m11_task::submit(store, owner, body);
    });
}

// Component operations: every refusal is 422 with its m11_ code.
asio::awaitable<Response> manage_mfa_component_route(Call call) {
    // Validation stands outside the try below, so its errors keep their own form and are not
    // rewritten as component failures. From here on the validated value is used, not the raw body.
    const Json request = zav_api::LocalM11ComponentRequest().validate(call.body);
    co_return Response::json(200, co_await call.request.blocking([&] {
        try {
            return zav_worker::mfa::operate(request);
        } catch (const std::exception& error) {
            // Copied into a string for the tests below. A message is passed on as a code only if
            // it starts with "m11_" and is shorter than 80 characters: "m11_busy" goes out as it
            // is, while "cannot open file" becomes m11_component_failed. This keeps free text,
            // such as paths in system errors, out of the reply.
            const std::string text = error.what();
            throw zav_worker::JobError(text.starts_with("m11_") && text.size() < 80 ? text : "m11_component_failed",
                                       zav_worker::http_status::UNPROCESSABLE);
        }
    }));
}

// ---- Lip analysis: availability, admission, repetition and the chunked
// video upload of the local service.

zav_worker::JobStore& job_store(const Call& call) {
    // Gives the lip routes a clear 503 in place of following a null pointer.
    if (call.context.jobs.store == nullptr) throw HttpError(503, "task_service_unavailable");
    return *call.context.jobs.store;
}

asio::awaitable<Response> lip_catalog_route(Call call) {
    const bool local = call.context.jobs.mode == "local";
    // Kept as a pointer and handed on even when null, unlike in the job routes. The catalog
    // reports availability, so it is still asked when there is no store, and m05_task::catalog has
    // to accept null.
    zav_worker::JobStore* store = call.context.jobs.store;
    co_return Response::json(200, co_await call.request.blocking([&] {
        return zav_worker::m05_task::catalog(store, local);
    }));
}

asio::awaitable<Response> create_lip_job_route(Call call) {
    // Called for its exception alone; the reference is dropped. submit_job follows the store
    // pointer without a test, so this line must stay ahead of it.
    job_store(call);
    return submit_job(call, [](auto& store, const auto& owner, const auto& body) {
        return zav_worker::m05_task::submit(store, owner, body);
    });
}

asio::awaitable<Response> repeat_lip_job_route(Call call) {
    auto& store = job_store(call);
    // The key names a job in the path, so a malformed one is answered 404 like a job that does not
    // exist, not 422 as for ids in a body.
    const auto key = normalize_uuid(call.request.param("key"));
    if (!key) throw HttpError(404, "job_not_found");
    const std::string& owner = call.caller.owner;
    const Json& body = call.body;
    co_return Response::json(CREATED, co_await call.request.blocking([&] {
        return zav_worker::m05_task::repeat(store, owner, *key, body);
    }));
}

zav_worker::LocalAcousticFiles& lip_upload_files(const Call& call) {
    // The store is tested before it is asked for its files, so a context without a store ends in
    // the 409 below and not in a null access.
    zav_worker::LocalAcousticFiles* files =
        call.context.jobs.store != nullptr ? call.context.jobs.store->local_files() : nullptr;
    // Uploads need both the local mode and a store that has local files. If either is lacking the
    // answer is the same 409, and the four upload routes call this before they look at key or
    // body.
    if (call.context.jobs.mode != "local" || files == nullptr) throw HttpError(409, "m05_local_only");
    return *files;
}

// Normalizes the key from the path for the write, finalize and abort steps. A malformed key gets
// 404 before the upload files are touched.
std::string upload_key(const Call& call) {
    const auto key = normalize_uuid(call.request.param("key"));
    if (!key) throw HttpError(404, "input_unavailable");
    return *key;
}

// First step of an upload: it announces name and size and is answered with 201. The later steps
// name the upload by the key in their path, carry blocks with an offset, and end in finalize or
// abort.
asio::awaitable<Response> begin_lip_upload_route(Call call) {
    auto& files = lip_upload_files(call);
    const Json upload = M05Upload().validate(call.body);
    const std::string name = upload.at("name").get<std::string>();
    const std::int64_t size = upload.at("size").get<std::int64_t>();
    co_return Response::json(CREATED, co_await call.request.blocking([&] {
        return zav_worker::m05_inputs::begin(files, name, size);
    }));
}

asio::awaitable<Response> write_lip_upload_route(Call call) {
    auto& files = lip_upload_files(call);
    const std::string key = upload_key(call);
    // The block is validated on the loop, but its base64 text is passed on undecoded, so the
    // decoding is left to the blocking call.
    const Json block = M05Block().validate(call.body);
    const std::int64_t offset = block.at("offset").get<std::int64_t>();
    const std::string text = block.at("base64").get<std::string>();
    co_return Response::json(200, co_await call.request.blocking([&] {
        return zav_worker::m05_inputs::block(files, key, offset, text);
    }));
}

asio::awaitable<Response> finalize_lip_upload_route(Call call) {
    auto& files = lip_upload_files(call);
    const std::string key = upload_key(call);
    co_return Response::json(200, co_await call.request.blocking([&] {
        return zav_worker::m05_inputs::finish(files, key);
    }));
}

asio::awaitable<Response> abort_lip_upload_route(Call call) {
    auto& files = lip_upload_files(call);
    const std::string key = upload_key(call);
    co_return Response::json(200, co_await call.request.blocking([&] {
        return zav_worker::m05_inputs::abort(files, key);
    }));
}

// Maps the table's operation ids to functions, and the two names often differ:
// "render_lip_animation" leads to repeat_lip_job_route. A new row in MODULE_ROUTES needs a line
// here as well. Without one the throw stops mounting, so the gap shows at startup and not on the
// first request.
Handler handler_of(std::string_view operation) {
    if (operation == "manage_local_mfa_component") return manage_mfa_component_route;
    if (operation == "mfa_component_catalog") return mfa_catalog_route;
    if (operation == "create_mfa_alignment_job") return create_mfa_alignment_job_route;
    if (operation == "read_recording_project") return read_recording_project;
    if (operation == "save_recording_project") return save_recording_project;
    if (operation == "create_recording_processing_job") return create_recording_processing_job;
    if (operation == "recording_live_spectrogram") return recording_live_spectrogram;
    if (operation == "create_lpc_job") return create_lpc_job_route;
    if (operation == "check_lpc_export_fonts") return check_lpc_fonts_route;
    if (operation == "create_egg_job") return create_egg_job_route;
    if (operation == "create_phonology_job") return create_phonology_job_route;
    if (operation == "check_egg_export_fonts") return check_egg_fonts_route;
    if (operation == "create_spec2wav_job") return create_spec2wav_job_route;
    if (operation == "preview_spec2wav_source") return preview_spec2wav_route;
    if (operation == "local_vocoder_status") return local_vocoder_status_route;
    if (operation == "download_local_vocoder") return download_local_vocoder_route;
    if (operation == "convert_local_legacy_lip") return convert_local_legacy_lip;
    if (operation == "create_m08_job") return create_m08_job_route;
    if (operation == "list_m08_results") return list_m08_results_route;
    if (operation == "m08_history") return m08_history_route;
    if (operation == "save_m08_result") return save_m08_result_route;
    if (operation == "remove_m08_results") return remove_m08_results_route;
    if (operation == "rename_m08_results") return rename_m08_results_route;
    if (operation == "create_speech_synthesis_job") return create_speech_synthesis_job_route;
    if (operation == "create_phonation_synthesis_job") return create_phonation_synthesis_job_route;
    if (operation == "lip_catalog") return lip_catalog_route;
    if (operation == "create_lip_job") return create_lip_job_route;
    if (operation == "render_lip_animation") return repeat_lip_job_route;
    if (operation == "begin_local_lip_video") return begin_lip_upload_route;
    if (operation == "write_local_lip_video") return write_lip_upload_route;
    if (operation == "finalize_local_lip_video") return finalize_lip_upload_route;
    if (operation == "abort_local_lip_video") return abort_lip_upload_route;
    throw std::logic_error("module route without a handler: " + std::string(operation));
}

}  // namespace

// Asked by the gate on each request, not once at mounting, so an unavailable route still exists
// and answers with its row's own status and code. Rows marked `both` are available whatever the
// context holds, even without a store.
bool module_route_available(const ModuleRoute& row, const ModuleRouterContext& context) {
    const JobRouterContext& jobs = context.jobs;
    switch (row.where) {
    case Availability::both:
        return true;
    case Availability::server_with_workspaces:
        return jobs.mode == "server" && context.workspaces;
    case Availability::local:
        // The null test has to come first, as the ports below are asked of the store. For example,
        // a local row on batch_service is unavailable when the store has files but batches() is
        // null, while a row on the plain store port is available.
        if (jobs.mode != "local" || jobs.store == nullptr) return false;
        switch (row.port) {
        case LocalPort::store:
            return true;
        case LocalPort::job_resources:
            return jobs.store->files() != nullptr;
        case LocalPort::batch_service:
            return jobs.store->batches() != nullptr;
        }
    }
    // Reached when `where` or `port` holds a value that no case names. Such a row counts as
    // unavailable.
    return false;
}

// Attaches the admissions first and then adds the routes. Without a store the admissions are
// skipped but the routes are still added, and the gate decides about them per request.
void mount_module_routes(http::Router& router, const ModuleRouterContext& context) {
    // Retries of EGG, LPC and spectrogram-to-audio jobs come back through
    // their own admissions.
    if (context.jobs.store != nullptr) {
        // Ties the operation name to the function that admits a retried job of that kind. A new
        // kind of job that can be retried needs its own line in this block.
        context.jobs.store->attach_admission(zav_worker::egg_jobs::OPERATION, &zav_worker::egg_jobs::readmit);
        context.jobs.store->attach_admission(zav_worker::lpc_jobs::OPERATION, &zav_worker::lpc_jobs::readmit);
        context.jobs.store->attach_admission(zav_worker::spectrogram_audio_jobs::OPERATION,
                                             &zav_worker::spectrogram_audio_jobs::readmit);
        context.jobs.store->attach_admission(zav_worker::m08_task::OPERATION, &zav_worker::m08_task::readmit);
        context.jobs.store->attach_admission(zav_worker::m06_task::OPERATION, &zav_worker::m06_task::readmit);
        context.jobs.store->attach_admission(zav_worker::m07_task::OPERATION, &zav_worker::m07_task::readmit);
        context.jobs.store->attach_admission(zav_worker::m11_task::OPERATION, &zav_worker::m11_task::readmit);
        context.jobs.store->attach_admission(zav_worker::m05_task::OPERATION, &zav_worker::m05_task::readmit);
        context.jobs.store->attach_admission(zav_worker::m14_task::OPERATION, &zav_worker::m14_task::readmit);
        context.jobs.store->attach_admission(zav_worker::recording_jobs::OPERATION,
                                             &zav_worker::recording_jobs::readmit);
    }
    const std::string prefix(JOBS_PREFIX);
    // Must iterate by reference: gated_module_route keeps the address of the row, and a copy made
    // by the loop would be gone when the first request arrives. Paths in the table leave out
    // JOBS_PREFIX, which is put in front here and cut off again by find_module_route.
    for (const ModuleRoute& row : MODULE_ROUTES) {
        router.add(verb_of(row.method), prefix + std::string(row.path),
                   gated_module_route(row, context, handler_of(row.operation_id)),
                   {.operation_id = std::string(row.operation_id)});
    }
}

// Wraps a handler in the checks its row asks for. The context and handler are copied into the
// closure, but the row is kept as a pointer and must outlive the route. The coroutine reaches its
// captures through the closure, so the closure must also live until a running request has ended.
http::Route gated_module_route(const ModuleRoute& row, const ModuleRouterContext& context, ModuleHandler handler) {
    const ModuleRoute* entry = &row;
    return [context, entry, handler = std::move(handler)](Request& request) -> asio::awaitable<Response> {
        // (Two statements: GCC 12 miscompiles co_await inside a conditional expression.)
        JobCaller caller;
        // Rows marked `read` go through identity, and any other value takes the mutation check, so
        // a new CallerCheck value would fall to that branch by default.
        if (entry->check == CallerCheck::read) {
            caller = co_await identity(context.jobs, request);
        } else {
            caller = co_await mutation(context.jobs, request);
        }
        // Comes after the caller check, so a caller who is refused gets that refusal and does not
        // learn whether the module is available.
        if (!module_route_available(*entry, context)) {
            throw HttpError(entry->unavailable_status, std::string(entry->unavailable_code));
        }
        Json body;
        // For other body kinds the body is left unread and `body` stays null. Handlers of raw
        // uploads depend on this, since they read the pieces themselves with their own limit and
        // deadline.
        if (entry->body == BodyKind::json) {
            body = request.json_body();
            // Runs only for rows with a JSON body, as the project is looked up in that body.
            // Handlers that take the id from the query or the path call check_project themselves.
            if (entry->project_check) project_check(context.jobs, caller, body);
        }
        // Awaited here and not returned directly, so `caller` and `body` stay alive in this frame
        // for as long as the handler runs.
        co_return co_await handler(ModuleCall{context, caller, request, body});
    };
}

}  // namespace zav_api
