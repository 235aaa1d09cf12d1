#include "zav_worker/vocal_tract_cli.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "phonetic_core/vocal_tract/monitor.h"
#include "phonetic_core/vocal_tract/sequence_controls.h"
#include "phonetic_core/vocal_tract/suprasegmentals.h"
#include "phonetic_core/vocal_tract/trajectory.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/audio.h"

namespace zav_worker {

namespace {

namespace fs = std::filesystem;
namespace vt = phonetic_core::vocal_tract;
using ojson = nlohmann::ordered_json;

constexpr int USAGE_EXIT = 2;
constexpr int FAILURE_EXIT = 1;
// Rendering steps: the pose is sampled and the tube prepared every 2 ms,
// so that releases of a few milliseconds are followed.
constexpr int RENDER_STEP = 96;
constexpr std::size_t MAX_KEYFRAME_FILE_BYTES = 8'000'000;
constexpr const char* ENGINE_NAME = "zav-articulatory";
// Deepest nesting of arrays and objects a keyframe document may have.
constexpr std::size_t MAX_KEYFRAME_DEPTH = 32;

nlohmann::json parse_bounded(std::string_view text, const char* refusal);

// Unknown IPA symbols: the refusal carries the list.
struct MissingSymbols : std::runtime_error {
    explicit MissingSymbols(ojson r) : std::runtime_error("Unknown IPA symbols"), record(std::move(r)) {}
    ojson record;
};

struct Options {
    std::string command;
    std::map<std::string, std::string> values;
    bool stop_timing = false;
};

[[noreturn]] void usage(const std::string& text) { throw std::logic_error(text); }

Options parse(const std::vector<std::string>& args) {
    if (args.empty()) usage("expected probe, snapshot, render or monitor");
    Options o;
    o.command = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--stop-timing") {
            o.stop_timing = true;
            continue;
        }
        static const char* known[] = {"--speaker", "--resources", "--shape", "--params", "--section", "--ipa",
                                      "--keyframes", "--duration", "--out", "--f0", "--in",
                                      "--seconds", "--window-ms", "--hop-ms", "--view-seconds", "--locale"};
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return a == k; }) == std::end(known))
            usage("unknown option " + a);
        if (i + 1 >= args.size()) usage("option " + a + " expects a value");
        o.values[a] = args[++i];
    }
    return o;
}

fs::path default_resources() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path() : exe.parent_path()) / "resources" / "vocal_tract" / "native";
}

double number_option(const Options& o, const std::string& key, double fallback) {
    const auto it = o.values.find(key);
    if (it == o.values.end()) return fallback;
    std::size_t used = 0;
    double x = 0.0;
    try {
        x = std::stod(it->second, &used);
    } catch (const std::exception&) {
        usage("option " + key + " expects a number");
    }
    if (used != it->second.size() || !std::isfinite(x)) usage("option " + key + " expects a number");
    return x;
}

std::vector<double> pose_of(vt::Engine& e, const Options& o) {
    if (o.values.count("--params")) {
        return e.validated(parse_bounded(o.values.at("--params"), "Invalid tract parameters"));
    }
    const std::string shape = o.values.count("--shape") ? o.values.at("--shape") : "a";
    const auto it = e.presets.find(shape);
    if (it == e.presets.end()) throw std::invalid_argument("Unknown shape");
    return e.validated(std::span<const double>(it->second));
}

// The configurations IPA text resolves against: the engine's vowels and
// consonants under their IPA symbols, and stops, nasals and fricatives of
// the lips and the alveolar ridge derived from them.
nlohmann::json default_catalogue(vt::Engine& e) {
    const auto at = [&](const char* n) {
        return static_cast<std::size_t>(std::find(e.names.begin(), e.names.end(), n) - e.names.begin());
    };
    const ojson voiced = vt::to_json(vt::source_preset("voiced"));
    const ojson voiceless = vt::to_json(vt::source_preset("voiceless"));
    nlohmann::json cat = nlohmann::json::array();
    const auto add = [&](const std::string& name, std::vector<double> params, const ojson& source) {
        cat.push_back({{"name", name}, {"params", params}, {"source", source}});
    };
    const std::pair<const char*, const char*> vowels[] = {{"a", "a"}, {"i", "i"}, {"u", "u"}, {"e", "e"},
                                                          {"o", "o"}, {"E", "ɛ"}, {"y", "y"}, {"2", "ø"}};
    for (const auto& [preset, symbol] : vowels)
        if (e.presets.count(preset)) add(symbol, e.presets.at(preset), voiced);
    for (const auto& [symbol, c] : e.consonants) add(symbol, c.params, vt::to_json(c.source));
    std::vector<double> lips = e.presets.at("a");
    lips[at("LD")] = -0.4;
    add("p", lips, voiceless);
    add("pʰ", lips, voiceless);
    add("b", lips, voiced);
    std::vector<double> m = lips;
    m[at("VO")] = 0.5;
    add("m", m, voiced);
    add("tʰ", e.consonants.at("t").params, voiceless);
    add("d", e.consonants.at("t").params, voiced);
    add("z", e.consonants.at("s").params, voiced);
    // The tongue body against the soft palate, jaw half open.
    std::vector<double> velar = e.presets.at("a");
    velar[at("TCX")] = 0.0;
    velar[at("TCY")] = 0.1;
    velar[at("JA")] = -2.5;
    velar[at("LD")] = 1.2;
    add("k", velar, voiceless);
    add("kʰ", velar, voiceless);
    add("g", velar, voiced);
    add("ɡ", velar, voiced);
    // Tip and blade just behind the alveolar ridge: a longer front cavity
    // than /s/.
    std::vector<double> postalveolar = e.consonants.at("s").params;
    postalveolar[at("TTX")] = 2.72;
    postalveolar[at("TTY")] = 0.52;
    postalveolar[at("TBY")] = 0.75;
    postalveolar[at("LP")] = 0.0;
    add("ʃ", postalveolar, voiceless);
    add("ʒ", postalveolar, voiced);
    // The lower lip against the upper teeth: a narrow slit at the lips.
    std::vector<double> labiodental = e.presets.at("a");
    labiodental[at("JA")] = -2.0;
    labiodental[at("LD")] = 0.03;
    add("f", labiodental, voiceless);
    add("v", labiodental, voiced);
    return cat;
}

void write_wav_float(const fs::path& path, const std::vector<double>& x, int rate) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write " + path.string());
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(x.size() * 4);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    for (double v : x) {
        const float f = static_cast<float>(v);
        out.write(reinterpret_cast<const char*>(&f), 4);
    }
    if (!out) throw std::runtime_error("Cannot write " + path.string());
}

nlohmann::json parse_bounded(std::string_view text, const char* refusal) {
    try {
        return read_json(text, true, MAX_KEYFRAME_DEPTH);
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument(refusal);
    }
}

// One line of JSON in the program's compact form (Python's float text).
void print_json(std::FILE* to, const ojson& value) { std::fprintf(to, "%s\n", write_json(value, COMPACT_JSON).c_str()); }

nlohmann::json read_keyframes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("Cannot read " + path.string());
    std::string text(MAX_KEYFRAME_FILE_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (static_cast<std::size_t>(in.gcount()) > MAX_KEYFRAME_FILE_BYTES) throw std::invalid_argument("Keyframe file too large");
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_bounded(text, "Invalid keyframe document");
}

// Plays validated keyframes from a silent start; silent keyframes stay
// silent; the sequence envelope shapes the edges of sound.
// What shapes every sampled pose of a render besides the keyframes.
struct RenderLayers {
    vt::Curve pitch, pressure;
    vt::GlobalControls controls;
    vt::CompiledFeatures features;
};

std::vector<double> render_frames(vt::Engine& e, const ojson& frames, const RenderLayers& layers) {
    const double total = vt::total_duration(frames);
    const std::size_t n = static_cast<std::size_t>(std::llround(std::nearbyint(total * e.sr)));
    std::vector<double> out;
    out.reserve(n);
    std::vector<std::pair<std::size_t, std::size_t>> silent;
    std::lock_guard guard(e.lock);
    bool started = false;
    for (std::size_t k = 0; k < n; k += RENDER_STEP) {
        const std::size_t size = std::min<std::size_t>(RENDER_STEP, n - k);
        const double at = static_cast<double>(k + size) / e.sr;
        vt::SampledPose p = vt::sample_trajectory(frames, at, layers.pitch, layers.pressure);
        p = vt::apply_global_controls(e, p, layers.controls);
        p = vt::apply_features(e, p, layers.features, at, total);
        nlohmann::json tongue = nullptr, lip = nullptr;
        if (p.tongue_shape) tongue = *p.tongue_shape;
        if (p.lip_shape) lip = *p.lip_shape;
        const vt::TubeRecord t = e.prepare_tube(p.params, p.lip_width, p.larynx_height.value_or(0.0), tongue, lip);
        vt::SourceSettings s = p.source ? *p.source : vt::source_preset("voiced");
        if (p.silent) {
            s.pressure_pa = 0.0;
            if (silent.empty() || silent.back().second != k) silent.emplace_back(k, k + size);
            else silent.back().second = k + size;
        }
        const std::vector<double> g = e.glottis(p.f0, 8000.0, &s);
        if (!started) {
            e.reset_tube(t, g);
            started = true;
        }
        const auto b = e.block_tube(t, g, static_cast<int>(size));
        out.insert(out.end(), b.begin(), b.end());
    }
    const auto env = vt::sequence_envelope(out.size(), e.sr, silent);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] *= env[i];
    return out;
}

// The monitor record of a WAV file's first channel, as if it had been
// played: appended to a 12-second history and analysed.
int monitor(const Options& o) {
    if (!o.values.count("--in")) usage("monitor expects --in FILE.wav");
    std::ifstream in(o.values.at("--in"), std::ios::binary);
    if (!in) throw std::invalid_argument("Cannot read " + o.values.at("--in"));
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const phonetic_core::models::AudioInput audio = io::decode_wav(bytes);
    const auto channels = audio.normalized_channels();
    std::vector<double> first(channels.frames);
    for (std::size_t i = 0; i < channels.frames; ++i) first[i] = channels(i, 0);
    const int rate = static_cast<int>(audio.sample_rate_hz());
    vt::OutputHistory history(rate);
    history.append(std::span<const double>(first));
    vt::MonitorOptions m;
    m.seconds = number_option(o, "--seconds", 3.0);
    m.window_ms = number_option(o, "--window-ms", 20.0);
    m.hop_ms = number_option(o, "--hop-ms", 10.0);
    if (o.values.count("--view-seconds")) m.view_seconds = number_option(o, "--view-seconds", 1.0);
    auto [x, end, generation] = history.snapshot(std::isfinite(m.seconds) ? m.seconds : 0.0);
    m.end = end;
    m.generation = generation;
    print_json(stdout, vt::analyze_output(x, rate, m));
    return 0;
}

int run(const Options& o) {
    if (o.command == "monitor") return monitor(o);
    const fs::path resources = o.values.count("--resources") ? fs::path(o.values.at("--resources")) : default_resources();
    const std::string speaker = o.values.count("--speaker") ? o.values.at("--speaker") : "JD2";
    if (o.command != "probe" && o.command != "snapshot" && o.command != "render") usage("unknown command " + o.command);
    vt::Engine engine(speaker, resources);
    if (o.command == "probe") {
        ojson m = engine.metadata();
        ojson out;
        out["engine"] = ENGINE_NAME;
        out["version"] = m["version"];
        out["method"] = m["geometry_method"];
        out["sample_rate"] = m["sample_rate"];
        out["speaker"] = m["speaker"];
        out["parameters"] = m["parameters"];
        out["metadata"] = m;
        print_json(stdout, out);
        return 0;
    }
    if (o.command == "snapshot") {
        std::optional<int> section;
        if (o.values.count("--section")) section = static_cast<int>(number_option(o, "--section", 0.0));
        ojson s = engine.snapshot(pose_of(engine, o), section);
        ojson out;
        out["engine"] = ENGINE_NAME;
        out["speaker"] = speaker;
        for (const char* key : {"params", "geometry_method", "section_count", "tube_lengths", "tube_areas", "nasal_area",
                                "oral_min_area", "centerline", "raw_areas", "frequency", "transfer_db", "resonances",
                                "compute_ms"})
            out[key] = s[key];
        print_json(stdout, out);
        return 0;
    }
    if (!o.values.count("--out")) usage("render expects --out FILE.wav");
    const double f0 = number_option(o, "--f0", engine.default_f0);
    ojson frames;
    RenderLayers layers;
    std::vector<std::string> symbols;
    if (o.values.count("--ipa")) {
        const nlohmann::json duration = o.values.count("--duration") ? nlohmann::json(number_option(o, "--duration", 0.2)) : nlohmann::json();
        const ojson r = vt::ipa_sequence(engine, o.values.at("--ipa"), default_catalogue(engine), duration, o.stop_timing);
        if (!r["missing"].empty()) {
            ojson err;
            err["error"] = "Unknown IPA symbols";
            err["missing"] = r["missing"];
            throw MissingSymbols(err);
        }
        nlohmann::json list = nlohmann::json::parse(r["frames"].dump());
        for (auto& f : list) f["f0"] = f0;
        frames = vt::validate_frames(engine, list);
        symbols = r["symbols"].get<std::vector<std::string>>();
    } else if (o.values.count("--keyframes")) {
        const nlohmann::json doc = read_keyframes(o.values.at("--keyframes"));
        const nlohmann::json list = doc.is_object() && doc.contains("frames") ? doc["frames"] : doc;
        frames = vt::validate_frames(engine, list);
        if (doc.is_object()) {
            if (doc.contains("pitch_curve")) layers.pitch = vt::validate_pitch_curve(doc["pitch_curve"]);
            if (doc.contains("pressure_curve")) layers.pressure = vt::validate_pressure_curve(doc["pressure_curve"]);
            if (doc.contains("global_controls")) layers.controls = vt::validate_global_controls(engine, doc["global_controls"]);
            if (doc.contains("features"))
                layers.features = vt::compile_features(vt::validate_features(engine, doc["features"]), frames);
        }
    } else {
        const double duration = number_option(o, "--duration", 0.6);
        nlohmann::json list = nlohmann::json::array();
        list.push_back({{"params", pose_of(engine, o)}, {"f0", f0}, {"duration", duration}});
        frames = vt::validate_frames(engine, list);
    }
    const std::vector<double> x = render_frames(engine, frames, layers);
    write_wav_float(o.values.at("--out"), x, engine.sr);
    ojson out;
    out["engine"] = ENGINE_NAME;
    out["speaker"] = speaker;
    out["sample_rate"] = engine.sr;
    out["samples"] = x.size();
    out["symbols"] = symbols;
    out["frames"] = frames;
    print_json(stdout, out);
    return 0;
}

}  // namespace

int vocal_tract_main(const std::vector<std::string>& arguments, const MessageTranslator& translate) {
    std::string locale = "zh-CN";
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--locale") locale = arguments[i + 1];
    const auto refuse = [&](const std::string& text, ojson record) {
        record["error"] = text;
        std::optional<std::string> message;
        if (translate) message = translate(text, locale);
        record["message"] = message ? *message : text;
        print_json(stderr, record);
        return FAILURE_EXIT;
    };
    try {
        const Options o = parse(arguments);
        if (o.values.count("--locale") && locale != "zh-CN" && locale != "en" && locale != "ja") usage("unknown locale " + locale);
        return run(o);
    } catch (const MissingSymbols& e) {
        ojson record = e.record;
        record.erase("error");
        return refuse(e.what(), record);
    } catch (const std::logic_error& e) {
        if (dynamic_cast<const std::invalid_argument*>(&e) == nullptr && dynamic_cast<const std::out_of_range*>(&e) == nullptr) {
            std::fprintf(stderr, "zav vocal-tract: %s\n", e.what());
            return USAGE_EXIT;
        }
        return refuse(e.what(), ojson::object());
    } catch (const std::exception& e) {
        return refuse(e.what(), ojson::object());
    }
}

}  // namespace zav_worker
