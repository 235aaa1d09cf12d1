// The native side of the in-browser host's Node tests: the same operation
// on the same bytes through the service's own code (FFTW, the library's own
// Praat commands, the EGG preview child's session), printed as compact JSON.
//   browser_reference spectrogram <wav> '{"channel":0,"start":0.1,"end":0.9,"width":400}'
//   browser_reference egg_update <wav> '{"config":{...},"autoDb":false}'
//   browser_reference <operation> <wav> <arguments JSON> <repeats>   (timing: the median milliseconds of the
//                                                                    whole operation, decoding included)
//   browser_reference fixture <seconds> <rate> <channels> <out.wav>   (the EGG tests' stereo recording, or its
//                                                                     EGG channel alone)
//   browser_reference lpc <wav> '{"config":{...},"name":"a.wav","textgrid":<Base64 or null>,"runtime":{...}}'
//                                          (the LPC child's preparation with `runtime` as its runtime record,
//                                          its bundle split into {"files":[{"name","data"}]})
//   browser_reference lpc_envelope <wav> '<LPC settings>'  (the live envelope: the selection's spectrum alone)
//   browser_reference lpc_fonts - '<FigureFontSnapshot>'   (the native font check)
//   browser_reference font_files - '<FigureFontSnapshot>'  (the files the native lookup serves, zh, latin, ipa)
//   browser_reference m06_parameters - '{"duration":3,"sample_rate":22050,"sequence":"a i"}'
//                                          (the default Klatt configuration so changed, as a parameter file's text)
//   browser_reference speech_synthesis - '{"action":..,"parameters":..,"seed":..}'
//                                          (the Klatt child's answer to that request, split into {"files":[...]})
//   browser_reference reconstruction|prediction <picture> '<spectrogram-to-audio settings>'
//                                          (the host's rows natively: OpenCV and libsndfile decoding, FFTW)
//   browser_reference phonology <table> '{"name":"表.xlsx","config":{"action":"preview",...}}'
//                                          (the row natively: libzip, expat, FreeXL and ICU reading the table)
//   browser_reference recording_spectrum|recording_compute <wav> '<the row's arguments>'
//                                          (the recording rows natively: libsndfile reading and writing, FFTW)
//   browser_reference parameters <table> '{"name":"a.xlsx"}'     (the row natively: libzip, expat, SQLite)
//   browser_reference parameter_preview <table> '{"name":"a.xlsx"}'
//                                          (the table preview child's answer for the same bytes)
//   browser_reference vocal_tract - '{"steps":[{"op":"meta","body":{}},...],"repeats":n}'
//                                          (the vocal-tract row natively over the build's native libraries:
//                                          the answers of the steps in order on a fresh runtime; with
//                                          `repeats`, the steps run that many times, each on a fresh runtime,
//                                          and the median ms of the steps is printed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/egg_stereo.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/browser_compute.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/fonts.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/lpc_child.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/parameter_preview.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The LPC child's bundle as its files, in order.
Json split_bundle(const std::vector<std::uint8_t>& bundle) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | bundle.at(static_cast<std::size_t>(i));
    const Json manifest = zav_worker::read_ordered_json(
        std::string_view(reinterpret_cast<const char*>(bundle.data()) + 8, static_cast<std::size_t>(length)));
    std::size_t at = 8 + static_cast<std::size_t>(length);
    Json files = Json::array();
    for (const Json& entry : manifest.at("files")) {
        const auto n = entry.at("size_bytes").get<std::size_t>();
        files.push_back(Json{{"name", entry.at("name")},
                             {"data", zav_worker::io::base64_encode(std::span(bundle).subspan(at, n))}});
        at += n;
    }
    return Json{{"files", files}};
}

Json lpc(const std::vector<std::uint8_t>& audio, const Json& args) {
    std::optional<std::vector<std::uint8_t>> grid;
    if (args.contains("textgrid") && !args.at("textgrid").is_null()) {
        grid = zav_worker::io::base64_decode_strict(args.at("textgrid").get<std::string>());
    }
    std::optional<std::span<const std::uint8_t>> grid_bytes;
    if (grid) grid_bytes = std::span<const std::uint8_t>(*grid);
    const Json runtime = args.at("runtime");
    return split_bundle(zav_worker::lpc_child::prepare(audio, args.at("config"), args.value("name", "audio.wav"),
                                                       grid_bytes, [&runtime] { return runtime; }));
}

Json font_files(const Json& snapshot) {
    const bool portable = snapshot.value("fallback_policy", "strict") == "portable";
    Json out = Json::object();
    for (const char* role : {"zh", "latin"}) {
        const auto face = zav_worker::find_face(snapshot.at(role).get<std::string>(), role, portable);
        out[role] = face ? Json(face->path) : Json(nullptr);
    }
    out["ipa"] = std::string(zav_worker::IPA_FONT_FILE);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "fixture") {
        try {
            const auto wav =
                egg_stereo::wav(egg_stereo::recording(std::stod(argv[2]), std::stoll(argv[3])), std::stoi(argv[4]));
            std::ofstream out(argv[5], std::ios::binary);
            out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
            return out ? 0 : 1;
        } catch (const std::exception& e) {
            std::cerr << "fixture failed: " << e.what() << "\n";
            return 1;
        }
    }
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: browser_reference spectrogram|egg_update <wav> <arguments JSON> [repeats]\n";
        return 2;
    }
    try {
        const std::string op = argv[1];
        if (op == "lpc_fonts" || op == "font_files") {
            const Json snapshot = zav_worker::read_ordered_json(argv[3]);
            std::cout << zav_worker::write_json(op == "lpc_fonts" ? zav_worker::check_fonts(snapshot) : font_files(snapshot),
                                                zav_worker::COMPACT_JSON);
            return 0;
        }
        if (op == "m06_parameters") {
            namespace klatt = phonetic_core::synthesis::klatt;
            const Json args = zav_worker::read_ordered_json(argv[3]);
            klatt::Json config = klatt::defaults();
            const double seconds = args.at("duration").get<double>();
            config["duration"] = seconds;
            config["sample_rate"] = args.at("sample_rate");
            config["sequence"] = args.at("sequence");
            for (auto& item : config["curves"].items()) item.value()["points"][1][0] = seconds;
            std::cout << klatt::export_parameters(config);
            return 0;
        }
        if (op == "speech_synthesis") {
            namespace child = zav_worker::m06_child;
            const Json args = zav_worker::read_ordered_json(argv[3]);
            const std::string action = args.at("action").get<std::string>();
            const std::string bundle = child::answer(child::request_file(
                args.at("parameters").get<std::string>(), action, args.at("seed").get<std::uint32_t>(), ""));
            const auto files = zav_worker::read_prepared_bundle(
                bundle, {child::BUNDLE_KIND, "input_sha256", zav_worker::sha256_hex("")},
                child::expected_files(action), bundle.size(), zav_worker::M06_BUNDLE_CODES);
            Json out = Json::array();
            for (const auto& file : files) {
                out.push_back(Json{{"name", file.first},
                                   {"data", zav_worker::io::base64_encode(std::span(
                                                reinterpret_cast<const std::uint8_t*>(file.second.data()),
                                                file.second.size()))}});
            }
            std::cout << zav_worker::write_json(Json{{"files", out}}, zav_worker::COMPACT_JSON);
            return 0;
        }
        if (op == "vocal_tract") {
            namespace compute = zav_worker::browser_compute;
            const Json args = zav_worker::read_ordered_json(argv[3]);
            compute::set_vocal_resources(ZAV_VT_RESOURCES);
            const int repeats = args.value("repeats", 0);
            std::vector<double> ms;
            Json answers = Json::array();
            for (int i = 0; i < std::max(1, repeats); ++i) {
                compute::reset();
                (void)compute::execute("vocal_tract", {}, Json{{"op", "open"}});
                answers = Json::array();
                const auto began = std::chrono::steady_clock::now();
                for (const Json& step : args.at("steps")) answers.push_back(compute::execute("vocal_tract", {}, step));
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            }
            compute::reset();
            std::sort(ms.begin(), ms.end());
            if (repeats > 0) std::cout << ms[ms.size() / 2];
            else std::cout << zav_worker::write_json(answers, zav_worker::COMPACT_JSON);
            return 0;
        }
        const auto bytes = read_file(argv[2]);
        const Json args = zav_worker::read_ordered_json(argv[3]);
        if (argc == 5) {
            const int repeats = std::max(1, std::stoi(argv[4]));
            std::vector<double> ms;
            for (int i = 0; i < repeats; ++i) {
                const auto began = std::chrono::steady_clock::now();
                if (op == "spectrogram") {
                    const zav_worker::io::Limits limits(zav_worker::io::LimitOverrides{
                        .input_bytes = 64'000'000, .samples = 32'000'000, .channels = 32});
                    const auto audio =
                        zav_worker::io::decode_wav(zav_worker::io::Bytes(bytes.data(), bytes.size()), limits);
                    (void)zav_worker::write_json(zav_worker::spectrogram_reply(audio, args), zav_worker::COMPACT_JSON);
                } else if (op == "lpc") {
                    (void)zav_worker::write_json(lpc(bytes, args), zav_worker::COMPACT_JSON);
                } else if (op == "lpc_envelope") {
                    (void)zav_worker::write_json(zav_worker::browser_compute::lpc_envelope(bytes, args),
                                                 zav_worker::COMPACT_JSON);
                } else if (op == "reconstruction" || op == "prediction" || op == "phonology" || op == "parameters") {
                    (void)zav_worker::write_json(zav_worker::browser_compute::execute(op, bytes, args),
                                                 zav_worker::COMPACT_JSON);
                } else {
                    // The session is opened once, as the page opens it; each
                    // repeat is one update.
                    static zav_worker::egg_interactive_child::Session session(bytes);
                    session.audio_key.reset();
                    (void)zav_worker::write_json(session.reply(args.at("config"), args.value("autoDb", false)),
                                                 zav_worker::COMPACT_JSON);
                }
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            }
            std::sort(ms.begin(), ms.end());
            std::cout << ms[ms.size() / 2];
            return 0;
        }
        Json out;
        if (op == "spectrogram") {
            const zav_worker::io::Limits limits(zav_worker::io::LimitOverrides{
                .input_bytes = 64'000'000, .samples = 32'000'000, .channels = 32});
            const auto audio = zav_worker::io::decode_wav(zav_worker::io::Bytes(bytes.data(), bytes.size()), limits);
            out = zav_worker::spectrogram_reply(audio, args);
        } else if (op == "lpc") {
            out = lpc(bytes, args);
        } else if (op == "lpc_envelope") {
            out = zav_worker::browser_compute::lpc_envelope(bytes, args);
        } else if (op == "reconstruction" || op == "prediction" || op == "phonology" || op == "recording_spectrum" ||
                   op == "recording_compute" || op == "parameters") {
            out = zav_worker::browser_compute::execute(op, bytes, args);
        } else if (op == "parameter_preview") {
            out = zav_worker::parameter_answer(bytes, args.at("name").get<std::string>());
        } else if (op == "egg_update") {
            zav_worker::egg_interactive_child::Session session(bytes);
            out = session.reply(args.at("config"), args.value("autoDb", false));
        } else {
            std::cerr << "unknown operation " << op << "\n";
            return 2;
        }
        std::cout << zav_worker::write_json(out, zav_worker::COMPACT_JSON);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << "\n";
        return 1;
    }
}
