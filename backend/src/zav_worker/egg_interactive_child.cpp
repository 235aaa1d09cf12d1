/*
 * Turns request lines from one descriptor into calls on a Session and writes the JSON replies to
 * another, mapping failures to public codes on the way. The persistent loop holds one Session
 * between requests, so a source has to be opened before a request with a config can be answered.
 * The one-shot driver builds a Session, restores a checkpoint into it, answers once and saves the
 * checkpoint. Both use the same bounded line reader and size check, but each has its own rule for
 * failure codes. Failure reasons go to standard error, because standard output carries the
 * protocol.
 */
#include "zav_worker/egg_interactive_child.h"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"
#include "phonetic_core/ports/acoustic.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/egg_memory_cache.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/egg_reply_text.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/reaper.h"


namespace zav_worker::egg_interactive_child {

namespace {

namespace egg = phonetic_core::egg;
namespace fs = std::filesystem;

// The native REAPER program's slot (its 16 kHz input WAV) and time.
constexpr std::int64_t NATIVE_SCRATCH_BYTES = 4'000'000;
// Below the host's 30 s BYTES_EXCHANGE_SECONDS and 60 s ONE_SHOT_SECONDS, so a stalled program can
// meet its own limit before the host gives up on the child.
constexpr double NATIVE_REAPER_SECONDS = 25;

[[noreturn]] void refuse(std::string_view code) { throw egg::EggError(std::string(code)); }

// A missing key, a value that is not a string and a header that is not an object all give the
// empty string. The contains test must come first: operator[] on a const object has no defined
// result for an absent key.
std::string text_field(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// The code a failure carries, or nothing.
std::optional<std::string> carried_code(const std::exception_ptr& failure) {
    // Rethrowing is how the type behind an exception_ptr is found. A type not listed here ends as
    // nothing, and each caller chooses its own fallback.
    try {
        std::rethrow_exception(failure);
    } catch (const egg::EggError& e) {
        return e.code();
    } catch (const AcousticFailure& e) {
        return e.code();
    } catch (const CodedError& e) {
        return e.code();
    } catch (const io::LimitError& e) {
        return std::string(e.code());
    } catch (...) {
    }
    return std::nullopt;
}

std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}


}  // namespace

namespace {

// What a native REAPER engine holds on to: the program's scratch slot, the
// program, and the engine over it.
struct NativeReaper {
    // The order of these members matters: the program is built over the scratch slot, and the
    // engine holds a reference to the program and its digest. Destruction runs in reverse. A moved
    // or copied object would leave the engine referring to the old program, so it is built in
    // place by make_shared.
    ReservedNativeScratch scratch;
    native::Reaper program;
    egg::ReaperEngine engine;
    NativeReaper(const fs::path& slot, const std::string& binary)
        : scratch(slot, NATIVE_SCRATCH_BYTES),
          program(binary, scratch,
                  io::Limits({.input_bytes = NATIVE_SCRATCH_BYTES, .timeout_seconds = NATIVE_REAPER_SECONDS})),
          engine{std::ref(program), phonetic_core::ports::NATIVE_REAPER, program.sha256()} {}
};

}  // namespace

std::shared_ptr<const egg::ReaperEngine> native_reaper_engine(const Json& native_header) {
    const std::string slot = text_field(native_header, "native_scratch");
    const std::string binary = text_field(native_header, "reaper_binary");
    // A slot without a program, or a program without a slot, counts as no engine.
    if (slot.empty() || binary.empty()) return nullptr;
    auto owner = std::make_shared<NativeReaper>(slot, binary);
    // The aliasing constructor gives a pointer to the engine that shares ownership of the whole
    // NativeReaper, so the program and its slot live until the last engine handle is gone.
    return std::shared_ptr<const egg::ReaperEngine>(owner, &owner->engine);
}

// A failure without a code becomes the empty string, matches no row and ends as FAILED. For
// example, the invalid_argument for an overlong request line gives egg_preview_failed, while
// invalid_roi is translated to egg_invalid_roi.
std::string persistent_code(const std::exception_ptr& failure) {
    const std::string code = carried_code(failure).value_or("");
    if (code == "invalid_audio" || code == "invalid_signal") return "invalid_audio";
    if (code == "filter_cutoff" || code == "invalid_filter_cutoff" || code == "filter_failed") return "egg_filter_failed";
    if (code == "invalid_roi") return "egg_invalid_roi";
    if (code.starts_with("egg_")) return code;
    return std::string(FAILED);
}

// Unlike persistent_code, this translates nothing: invalid_roi becomes egg_preview_failed. A plain
// exception can still pass its message through if that begins with "egg_" and has at most 79
// characters.
std::string one_shot_code(const std::exception_ptr& failure) {
    const std::string code = carried_code(failure).value_or(message_of(failure));
    if (code.starts_with("egg_") && code.size() < MAX_CODE_CHARS) return code;
    return std::string(FAILED);
}

namespace {

// Allocations below this come from the heap; free memory above the other
// is given back to the system.
constexpr int KEPT_BLOCK_BYTES = 64 * 1024 * 1024;
constexpr int KEPT_FREE_BYTES = 256 * 1024 * 1024;

Json error_reply(const std::string& code) { return Json{{"error", code}}; }

// Zero, 64,000,001, 1.0 and "5" are all refused. An unsigned value too large for int64 turns
// negative in the conversion (18446744073709551615 becomes -1) and fails the lower bound, so
// callers may read the size as size_t afterwards.
bool whole_size(const Json& header) {
    if (!header.contains("size")) return false;
    const Json& s = header["size"];
    if (!s.is_number_integer()) return false;
    const auto n = s.get<std::int64_t>();
    return n >= 1 && n <= INPUT_BYTES;
}

// Only a JSON true counts; 1 and "true" are read as false.
bool truth(const Json& request, const char* key) {
    return request.contains(key) && request[key].is_boolean() && request[key].get<bool>();
}

// A request line within the bound, without its line feed; nothing at the
// end of input. A longer line is skipped to its end and answered as broken.
std::optional<std::string> request_line(native::LineReader& lines, bool& broken) {
    broken = false;
    native::LineRead read = lines.read_line(REQUEST_LINE_BYTES);
    if (read.kind == native::LineRead::Kind::end && read.text.empty()) return std::nullopt;
    // Text without a final line feed is either a line over the bound or input that ended in
    // mid-line. Both are reported as broken, and the loop below stops at a line feed or at the end
    // of input.
    if (read.text.empty() || read.text.back() != '\n') {
        broken = true;
        while (read.kind == native::LineRead::Kind::line && (read.text.empty() || read.text.back() != '\n')) {
            read = lines.read_line(REQUEST_LINE_BYTES);
        }
        return std::string();
    }
    // A bare line feed leaves an empty string with broken still false; parsing then fails and the
    // request gets an error reply.
    read.text.pop_back();
    return read.text;
}

// The analysis reads a long recording in blocks of many megabytes, each
// freed before the next of the same size is made. The allocator's default
// would hand each back to the system and fault its pages in anew: the child
// keeps them instead (its address space is bounded by its host). The
// one-shot child reads one short recording and exits: it keeps the default.
void keep_freed_blocks() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, KEPT_BLOCK_BYTES);
    ::mallopt(M_TRIM_THRESHOLD, KEPT_FREE_BYTES);
#endif
}

}  // namespace

int run(int in, int out) {
    keep_freed_blocks();
    native::write_all(out, std::to_string(::getpid()) + "\n");
    native::LineReader lines(in);
    std::unique_ptr<Session> session;
    for (;;) {
        bool broken = false;
        std::optional<std::string> line;
        try {
            line = request_line(lines, broken);
        } catch (const std::exception&) {
            // A failed read is treated like the end of input: no further request can arrive, so
            // the loop ends normally.
            return EXIT_OK;
        }
        if (!line) return EXIT_OK;
        Json reply;
        try {
            // Thrown inside the try so that a broken line gets an ordinary error reply and the
            // loop goes on with the session it has.
            if (broken) throw std::invalid_argument("Request line too long");
            const Json request = Json::parse(*line);
            if (!request.is_object()) throw std::invalid_argument("Request must be an object");
            // The order of the tests decides mixed requests: source_path wins over size, and size
            // over config. A line with both size and config therefore opens a new session and its
            // config is not applied here.
            if (request.contains("source_path")) {
                if (!request["source_path"].is_string()) throw std::invalid_argument("Invalid source path");
                // The request doubles as the native header, which is how native_scratch and
                // reaper_binary reach the Session.
                auto opened = std::make_unique<Session>(fs::path(request["source_path"].get<std::string>()), request);
                reply = opened->open_reply(true);
                // The new session takes over only once its open reply exists, so a failed open
                // leaves the earlier one answering. Until this line both are in memory.
                session = std::move(opened);
            } else if (request.contains("size")) {
                if (!whole_size(request)) refuse("egg_input_budget");
                // The WAV bytes follow the line directly and are taken through the same reader,
                // which may already have read past the line feed.
                const std::string bytes = lines.read_exact(request["size"].get<std::size_t>());
                if (bytes.size() != request["size"].get<std::size_t>()) throw std::runtime_error("Short source read");
                auto opened = std::make_unique<Session>(Bytes(bytes.begin(), bytes.end()), request);
                reply = opened->open_reply(false);
                session = std::move(opened);
            } else if (session && request.contains("config")) {
                // Clearing audio_key drops the record of which audio the caller already holds, so
                // it must happen before the reply is made.
                if (truth(request, "need_audio")) session->audio_key.reset();
                reply = session->reply(request["config"], truth(request, "auto_db"));
            } else {
                throw std::invalid_argument("Unknown request");
            }
        } catch (const std::bad_alloc&) {
            // Maps to the same code as an uncoded failure, but without building and printing a
            // reason while memory is short.
            reply = error_reply(std::string(FAILED));
        } catch (...) {
            const std::string code = persistent_code(std::current_exception());
            std::fprintf(stderr, "egg_interactive_failed code=%s reason=%s\n", code.c_str(),
                         message_of(std::current_exception()).c_str());
            reply = error_reply(code);
        }
        const std::string text = egg_reply_text::write_reply(reply);
        // Checked before anything is written, so the host sees the child exit rather than a frame
        // beyond its limit.
        if (static_cast<std::int64_t>(text.size()) > REPLY_MAX_BYTES) return EXIT_REPLY_TOO_LARGE;
        try {
            // The length counts the JSON bytes alone, not its own line. At the limit of 64,000,000
            // it takes 8 digits and a line feed, well within the host's LENGTH_LINE_BYTES of 32.
            native::write_all(out, std::to_string(text.size()) + "\n" + text);
        } catch (const std::exception&) {
            return EXIT_OK;  // the host has gone
        }
    }
}

int once(int in, int out) {
    Json reply;
    try {
        native::LineReader lines(in);
        bool broken = false;
        const std::optional<std::string> line = request_line(lines, broken);
        if (!line || broken) throw std::invalid_argument("Invalid request line");
        const Json request = Json::parse(*line);
        if (!request.is_object()) throw std::invalid_argument("Request must be an object");
        // The size is required even when source_memory names the source, because it is passed on
        // to source_bytes.
        if (!whole_size(request)) refuse("egg_input_budget");
        const auto size = request["size"].get<std::size_t>();
        Bytes bytes;
        if (request.contains("source_memory")) {
            if (!request["source_memory"].is_string()) throw std::invalid_argument("Invalid source memory");
            bytes = egg_memory_cache::source_bytes(request["source_memory"].get<std::string>(), size);
        } else {
            const std::string read = lines.read_exact(size);
            // A short payload is answered as egg_input_budget here, whereas the persistent loop
            // answers it as egg_preview_failed.
            if (read.size() != size) refuse("egg_input_budget");
            bytes.assign(read.begin(), read.end());
        }
        Session session(std::move(bytes), request);
        const std::optional<std::string> checkpoint =
            request.contains("checkpoint") && request["checkpoint"].is_string()
                ? std::optional(request["checkpoint"].get<std::string>())
                : std::nullopt;
        // Restoring must precede the reply, which can then build on the carried state, and must
        // precede the audio_key choice below, which overrides whatever was restored.
        egg_memory_cache::restore(session, checkpoint);
        const Json config = request.contains("config") ? request["config"] : Json(nullptr);
        if (config.is_null()) {
            reply = session.open_reply(false);
        } else {
            // The caller says it already has the audio, so the key is set to the orientation in
            // this config, false when flip_channels is absent. Without audio_ready the key is
            // cleared.
            if (truth(request, "audio_ready") && config.is_object()) {
                session.audio_key = Json(config.contains("flip_channels") ? config["flip_channels"] : Json(false));
            } else {
                session.audio_key.reset();
            }
            reply = session.reply(config, truth(request, "auto_db"));
        }
        // Reached only after a reply was made, so a failed request saves nothing. An exception
        // thrown here replaces the finished reply with an error.
        egg_memory_cache::save(session, checkpoint);
    } catch (const std::bad_alloc&) {
        reply = error_reply(std::string(FAILED));
    } catch (...) {
        const std::string code = one_shot_code(std::current_exception());
        std::fprintf(stderr, "egg_interactive_failed code=%s reason=%s\n", code.c_str(),
                     message_of(std::current_exception()).c_str());
        reply = error_reply(code);
    }
    const std::string text = egg_reply_text::write_reply(reply);
    if (static_cast<std::int64_t>(text.size()) > REPLY_MAX_BYTES) return EXIT_REPLY_TOO_LARGE;
    try {
        native::write_all(out, text);
    } catch (const std::exception&) {
        return EXIT_USAGE;
    }
    // An error reply also exits with 0; the caller has to look for "error" in the JSON. Status 2
    // means that no complete reply was delivered.
    return EXIT_OK;
}

int egg_interactive_child_main(const std::vector<std::string>& argv) {
    // The final 1 makes setenv replace values inherited from the host.
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) ::setenv(name, "1", 1);
    // Exactly one switch is accepted; an extra argument falls through to the usage message.
    if (argv.size() == 2 && argv[1] == PERSISTENT_SWITCH) return run(STDIN_FILENO, STDOUT_FILENO);
    if (argv.size() == 2 && argv[1] == ONE_SHOT_SWITCH) return once(STDIN_FILENO, STDOUT_FILENO);
    std::fprintf(stderr, "usage: %s --interactive | --preview\n", std::string(MODULE).c_str());
    return EXIT_USAGE;
}

}  // namespace zav_worker::egg_interactive_child
