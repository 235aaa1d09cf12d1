// The browser build's entry: the embind exports of the in-browser
// computation host, and the Praat bridge's view of the Praat module that the
// front end loads beside it (stored as Module.zavPraat, then attached).
//
// Bytes cross as an address and a length in this module's memory (the JS
// wrapper copies a typed array in and frees it after the call); results and
// failures come back as the envelope {"ok", "value" | "error"} that the
// wrapper turns into a value or a thrown Error(text).
#include <emscripten/bind.h>
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "phonetic_core/browser/praat.h"
#include "phonetic_core/sha256.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/browser_compute.h"

// The exports of the Praat module, reached through Module.zavPraat.
// Addresses are unsigned (memories up to 4 GB).
EM_JS(int, zav_praat_present, (), { return Module.zavPraat ? 1 : 0; });
// Wasm hands 32-bit integers to JavaScript as signed numbers, so an address of 2 GB or more
// arrives negative; `>>> 0` makes it unsigned again (-2147483648 becomes 2147483648). The address
// returned lies in the Praat module's own memory and must not be dereferenced here.
EM_JS(std::uint32_t, zav_praat_malloc, (std::uint32_t n), { return Module.zavPraat._malloc(n >>> 0) >>> 0; });
EM_JS(void, zav_praat_free, (std::uint32_t address), { Module.zavPraat._free(address >>> 0); });
// The two modules have separate memories, so bytes must be copied from this heap to the other.
// HEAPU8 is looked up on each call because memory growth replaces the views. `dst` must already
// have room for n bytes.
EM_JS(void, zav_praat_write, (std::uint32_t dst, const std::uint8_t* src, std::uint32_t n), {
    src >>>= 0;
    Module.zavPraat.HEAPU8.set(HEAPU8.subarray(src, src + (n >>> 0)), dst >>> 0);
});
// Here n counts doubles, not bytes, and both addresses become HEAPF64 indices: address 4096 is
// element 512. Both must therefore be multiples of 8, or the index is no longer whole.
EM_JS(void, zav_praat_read_f64, (std::uint32_t src, double* dst, std::uint32_t n), {
    const from = (src >>> 0) / 8;
    HEAPF64.set(Module.zavPraat.HEAPF64.subarray(from, from + (n >>> 0)), (dst >>> 0) / 8);
});
// The sample address is one in Praat's memory, so the samples have to be written there first. The
// integer result is passed back unchanged.
EM_JS(int, zav_praat_spectrogram,
      (std::uint32_t samples, std::uint32_t n, double rate, double start, double window_length, double top,
       double time_step, double frequency_step),
      {
          return Module.zavPraat._zav_spectrogram(samples >>> 0, n >>> 0, rate, start, window_length, top, time_step,
                                                  frequency_step);
      });
EM_JS(int, zav_praat_pitch,
      (std::uint32_t samples, std::uint32_t n, double rate, double start, double time_step, double floor,
       double ceiling),
      { return Module.zavPraat._zav_pitch(samples >>> 0, n >>> 0, rate, start, time_step, floor, ceiling); });
EM_JS(std::uint32_t, zav_praat_grid, (), { return Module.zavPraat._zav_grid() >>> 0; });
EM_JS(std::uint32_t, zav_praat_values, (), { return Module.zavPraat._zav_values() >>> 0; });
EM_JS(std::uint32_t, zav_praat_error, (), { return Module.zavPraat._zav_error() >>> 0; });
// A text of the Praat module copied into this module's memory (freed by the caller).
EM_JS(char*, zav_praat_text, (std::uint32_t address, int version), {
    const praat = Module.zavPraat;
    let text;
    if (version) {
        // A Praat module without this export yields an empty text, which JsPraatModule::version()
        // replaces with the built-in constant. The address argument is ignored on this path.
        text = praat._zav_version ? praat.UTF8ToString(praat._zav_version()) : "";
    } else {
        text = praat.UTF8ToString(address >>> 0);
    }
    const size = lengthBytesUTF8(text) + 1;
    const out = _malloc(size);
    stringToUTF8(text, out, size);
    return out;
});

namespace {

// Takes ownership of a buffer made by zav_praat_text. That buffer came from this module's
// `_malloc`, so std::free is its match, not zav_praat_free. A null pointer gives an empty string.
std::string take_text(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// Adapts the bridge's interface to the imports above. It holds no state: each call looks up
// Module.zavPraat afresh, so that property must stay set for as long as the bridge uses this
// object.
class JsPraatModule : public phonetic_core::browser::PraatModule {
public:
    std::uint32_t malloc(std::size_t bytes) override { return zav_praat_malloc(static_cast<std::uint32_t>(bytes)); }
    void free(std::uint32_t address) override { zav_praat_free(address); }
    void write(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        zav_praat_write(address, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    void read_f64(std::uint32_t address, std::span<double> out) override {
        zav_praat_read_f64(address, out.data(), static_cast<std::uint32_t>(out.size()));
    }
    std::string utf8_to_string(std::uint32_t address) override { return take_text(zav_praat_text(address, 0)); }
    int spectrogram(std::uint32_t samples, std::size_t n, double rate, double start, double window_length,
                    double maximum_frequency, double time_step, double frequency_step) override {
        return zav_praat_spectrogram(samples, static_cast<std::uint32_t>(n), rate, start, window_length,
                                     maximum_frequency, time_step, frequency_step);
    }
    int pitch(std::uint32_t samples, std::size_t n, double rate, double start, double time_step, double pitch_floor,
              double pitch_ceiling) override {
        return zav_praat_pitch(samples, static_cast<std::uint32_t>(n), rate, start, time_step, pitch_floor,
                               pitch_ceiling);
    }
    std::uint32_t grid() override { return zav_praat_grid(); }
    std::uint32_t values() override { return zav_praat_values(); }
    std::uint32_t error() override { return zav_praat_error(); }
    std::string version() override {
        // The flag 1 selects the version text; utf8_to_string passes 0 to read the text at an
        // address instead.
        std::string v = take_text(zav_praat_text(0, 1));
        return v.empty() ? std::string(phonetic_core::browser::PRAAT_VERSION) : v;
    }
};

// A view, not a copy: the wrapper frees the memory after the call, so nothing may keep this span
// beyond it.
std::span<const std::uint8_t> bytes_at(std::uintptr_t address, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(address), size};
}

// Adds no catch of its own, unlike browser_runtime and lpc_envelope; the text of dispatch_envelope
// is returned as it stands.
std::string dispatch(const std::string& operation, std::uintptr_t address, std::size_t size,
                     const std::string& arguments) {
    return zav_worker::browser_compute::dispatch_envelope(operation, bytes_at(address, size), arguments);
}

std::string browser_runtime() {
    try {
        // The value is already JSON text, so it is spliced in as it is; passing it through
        // write_json as a string would quote it a second time.
        return "{\"ok\":true,\"value\":" +
               zav_worker::write_json(zav_worker::browser_compute::browser_runtime(), zav_worker::COMPACT_JSON) + "}";
    } catch (const std::exception& e) {
        // The message goes through the JSON writer because it may hold quotes or backslashes that
        // need escaping.
        return zav_worker::write_json(nlohmann::ordered_json{{"ok", false}, {"error", e.what()}},
                                      zav_worker::COMPACT_JSON);
    }
}

// The LPC view's live envelope, as the envelope {ok, value | error}.
std::string lpc_envelope(std::uintptr_t address, std::size_t size, const std::string& settings) {
    try {
        const auto parsed = zav_worker::read_ordered_json(settings, false);
        // Settings that do not parse come back as a discarded value rather than an exception;
        // throwing here sends them through the handler below as an ordinary error envelope.
        if (parsed.is_discarded()) throw std::invalid_argument(std::string(zav_worker::browser_compute::INVALID_ARGUMENTS));
        return "{\"ok\":true,\"value\":" +
               zav_worker::write_json(zav_worker::browser_compute::lpc_envelope(bytes_at(address, size), parsed),
                                      zav_worker::COMPACT_JSON) +
               "}";
    } catch (const std::bad_alloc&) {
        // This handler must precede the std::exception one, which would also match bad_alloc. The
        // fixed text avoids building a JSON object when memory has just run out.
        return R"({"ok":false,"error":"Browser memory exhausted"})";
    } catch (const std::exception& e) {
        return zav_worker::write_json(nlohmann::ordered_json{{"ok", false}, {"error", e.what()}}, zav_worker::COMPACT_JSON);
    }
}

// Fills the bridge's slot with the module stored as Module.zavPraat.
bool attach_praat() {
    // Module.zavPraat must be stored before this call. Otherwise the result is false and the
    // bridge's slot is left as it was, so the front end can try again later.
    if (!zav_praat_present()) return false;
    phonetic_core::browser::set_module(std::make_shared<JsPraatModule>());
    return true;
}

// Returns the bare digest text, with no {ok, value} envelope around it.
std::string sha256_hex(std::uintptr_t address, std::size_t size) {
    phonetic_core::Sha256 digest;
    digest.update(bytes_at(address, size));
    return digest.hex_digest();
}

}  // namespace

// The quoted names are what JavaScript calls, so renaming one breaks its callers even if the C++
// still builds. embind passes the addresses and sizes as plain numbers and converts std::string
// both ways.
EMSCRIPTEN_BINDINGS(zav_browser) {
    emscripten::function("dispatch", &dispatch);
    emscripten::function("browser_runtime", &browser_runtime);
    emscripten::function("lpc_envelope", &lpc_envelope);
    emscripten::function("set_runtime_digests", &zav_worker::browser_compute::set_runtime_digests);
    emscripten::function("attach_praat", &attach_praat);
    emscripten::function("sha256_hex", &sha256_hex);
    emscripten::function("reset", &zav_worker::browser_compute::reset);
}
