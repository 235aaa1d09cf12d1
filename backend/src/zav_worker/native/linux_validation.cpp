/*
 * Tries out the science children on this machine with small synthetic inputs whose right answers
 * are known. validate_linux_runtime writes a runtime profile with current digests, points the
 * profile's environment variable at it and sends the given cases through run_linux_entry. A case
 * joins a builder, which writes the request into a work folder, with a check, which judges the
 * child's answer; built_validation_cases lists the pairs. Builders and checks generate the input
 * separately and many compare its digest, so the generators must give the same bytes on each call.
 * The outcome is one report per case and a receipt that names the successful ones with their
 * digests.
 */
#include "zav_worker/native/linux_validation.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "phonetic_core/version.h"
#include "zav_contracts/lpc_models.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/xlsx_reader.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/m07_models.h"
#include "zav_worker/lpc_child.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/m05_child.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/m05_media.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/m06_executor.h"
#include "zav_worker/m14_child.h"
#include "zav_worker/m14_executor.h"
#include "zav_worker/m06_task.h"
#include "zav_worker/m07_child.h"
#include "zav_worker/m07_executor.h"
#include "zav_worker/m07_task.h"
#include "zav_worker/m14_task.h"
#include "zav_worker/m08_child.h"
#include "zav_worker/m08_stream.h"
#include "zav_worker/praat_runner.h"
#include "zav_worker/resource_profiles.h"
#include "zav_worker/native/digest_cache.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/science_child.h"
#include "zav_worker/segmentation.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/egg_child.h"
#include "zav_contracts/recording_models.h"
#include "zav_worker/recording_child.h"
#include "zav_worker/recording_jobs.h"
#include "zav_worker/egg_executor.h"

namespace zav_worker::native {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The ".next" name is derived from the target, so two threads writing the same target would also
// share it. Give each target a single writer at a time.
void write_atomically(const fs::path& path, const std::string& text) {
    io::replace_file(fs::path(path.string() + ".next"), path, text);
}

// Uses the same process-wide cache as load_profile, so the load that follows can reuse these
// digests while the files are unchanged.
std::string file_digest(const fs::path& path) { return process_digest_cache().verified_digest(path); }

}  // namespace

namespace {

// ---- acoustic analysis ------------------------------------------------------

// The fixed input: a steady synthetic vowel (harmonics of F0 shaped by three
// formant peaks), 16-bit mono.
std::vector<std::uint8_t> validation_vowel() {
    // The whole signal is computed from constants, with no random part, because the checks call
    // this function again to compare digests.
    const auto n = static_cast<std::size_t>(ACOUSTIC_VALIDATION_SECONDS * ACOUSTIC_VALIDATION_RATE);
    constexpr double FORMANTS[] = {700.0, 1200.0, 2600.0};
    constexpr double FORMANT_WIDTH_HZ = 120.0;
    constexpr double HIGHEST_HARMONIC_HZ = 4000.0;
    constexpr double PEAK = 16000.0;
    std::vector<double> x(n, 0.0);
    // Adds one sine per multiple of F0 and stops below 4000 Hz.
    for (int k = 1; k * ACOUSTIC_VALIDATION_F0 < HIGHEST_HARMONIC_HZ; ++k) {
        const double f = k * ACOUSTIC_VALIDATION_F0;
        double gain = 0.05;
        // Each formant adds 1 at its centre and 0.5 at 120 Hz to either side. At 700 Hz the sum is
        // about 0.05 + 1 + 0.054 + 0.004 = 1.11; the 0.05 keeps harmonics between the peaks from
        // vanishing.
        for (double fm : FORMANTS) gain += 1.0 / (1.0 + std::pow((f - fm) / FORMANT_WIDTH_HZ, 2));
        // Dividing by the harmonic's number makes the spectrum fall towards high frequencies.
        gain /= k;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] += gain * std::sin(2.0 * M_PI * f * static_cast<double>(i) / ACOUSTIC_VALIDATION_RATE);
        }
    }
    // Starts slightly above zero so that the division below stays defined even for a silent
    // signal.
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm(n);
    // Scales the loudest sample to 16000 in magnitude, well inside the 16-bit range that ends at
    // 32767.
    for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>(std::lround(x[i] / peak * PEAK));
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    return io::encode_wav(AudioInput(SampleArray::mono(std::move(pcm)), ACOUSTIC_VALIDATION_RATE));
}

// The request file of one analysis of the fixed vowel, as the executor
// writes it for a job: header line, then the audio bytes. With a REAPER
// program in the profile the native program must run; without one the
// ordinary policy falls back to the built-in tracker.
std::string acoustic_request(const fs::path& folder) {
    const std::vector<std::uint8_t> audio = validation_vowel();
    // The same digest goes into the request's input reference and the header's input list, and
    // acoustic_output_sound expects it back in the manifest.
    const std::string sha = digest(audio);
    const RuntimeProfile loaded = load_profile();
    // A profile without a REAPER program gives an empty string here, and that emptiness selects
    // the fallback policy below.
    const std::string reaper = loaded.profile.value("reaper_binary", std::string());
    ordered_json request;
    request["project_id"] = std::string(LOCAL_PROJECT);
    request["idempotency_key"] = "linux-runtime-validation";
    request["inputs"] = {{"audio", {{"asset_id", std::string(ACOUSTIC_VALIDATION_ASSET)}, {"sha256", sha}}}};
    request["config"] = {{"backend_policy", {{"reaper", reaper.empty() ? "native_then_python" : "native_required"}}}};
    const fs::path slot = folder / "native-scratch.wav";
    // Creates the scratch file empty, so the path named in the header exists before the child
    // starts.
    io::replace_file(fs::path(slot.string() + ".next"), slot, std::string());
    ordered_json header;
    header["request"] = request;
    header["inputs"] = ordered_json::array({{{"id", std::string(ACOUSTIC_VALIDATION_ASSET)},
                                             {"role", "audio"},
                                             {"sha256", sha},
                                             {"size_bytes", audio.size()},
                                             {"expires_at", nullptr}}});
    header["native_scratch"] = slot.string();
    header["reaper_binary"] = reaper;
    // The newline marks the end of the header; the WAV bytes follow it unencoded, with their
    // length given as size_bytes.
    std::string bytes = write_json(header, SPACED_JSON) + "\n";
    bytes.append(audio.begin(), audio.end());
    const fs::path path = folder / "request.bin";
    io::replace_file(fs::path(path.string() + ".next"), path, bytes);
    return path.string();
}

// Takes its own copy, so sorting leaves the caller's list in order. Needs at least one value. An
// even count gives the mean of the middle two: {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// The child's bundle: the three result files of the fixed vowel, the
// workbook's header, one row per analysis frame, and the Praat F0 of the
// vowel.
bool acoustic_output_sound(const std::string& output) {
    // Views the string's bytes without copying them, so the output has to outlive this span.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(output.data()), output.size());
    const SegmentBundle bundle = unpack_bundle(bytes, ANALYSIS_OUTPUT_BYTES);
    const auto& manifest = bundle.manifest();
    if (manifest.value("kind", "") != PREPARED_ANALYSIS_KIND ||
        manifest.value("audio_sha256", "") != digest(validation_vowel())) {
        return false;
    }
    // The order is checked along with the names, because the workbook is read below as payload 0.
    const auto& files = manifest.at("files");
    if (files.size() != 3 || files[0].value("name", "") != io::XLSX_FILE_NAME ||
        files[1].value("name", "") != io::SQLITE_FILE_NAME || files[2].value("name", "") != RESULT_DOCUMENT_NAME) {
        return false;
    }
    std::vector<std::string> header;
    std::vector<double> praat_f0;
    std::size_t rows = 0;
    io::read_xlsx_rows(bundle.payloads()[0], analysis_limits(), [&](std::vector<io::XlsxCell>& row) {
        // The first row with cells becomes the header; later rows are counted as analysis frames.
        if (header.empty()) {
            for (const auto& cell : row) header.push_back(cell.text);
            return;
        }
        ++rows;
        // Column 1 is taken as the Praat F0 before its heading is known to be right; the header
        // comparison below confirms it. Cells that hold no number still count as rows but add no
        // F0 value.
        if (row.size() > 1 && row[1].type == io::XlsxCell::Type::number) praat_f0.push_back(row[1].number);
    });
    constexpr std::string_view LEADING_COLUMNS[] = {"Time_s", "F0 - Praat", "F0 - REAPER", "F1 - Praat"};
    if (header.size() < std::size(LEADING_COLUMNS) ||
        !std::equal(std::begin(LEADING_COLUMNS), std::end(LEADING_COLUMNS), header.begin())) {
        return false;
    }
    const auto expected_rows = static_cast<std::size_t>(
        std::lround(ACOUSTIC_VALIDATION_SECONDS / ACOUSTIC_VALIDATION_FRAME_SECONDS));
    // The slack is added on both sides instead of subtracted, since these counts are unsigned and
    // a subtraction could wrap round.
    if (rows + ACOUSTIC_VALIDATION_ROW_SLACK < expected_rows || rows > expected_rows + ACOUSTIC_VALIDATION_ROW_SLACK) {
        return false;
    }
    // Most frames of a steady vowel are voiced, at its F0.
    if (praat_f0.size() < rows / 2) return false;
    // The median lets a few wrong frames, such as octave errors, pass without moving the result.
    // The tolerance is a fraction of F0, not a number of hertz.
    return std::abs(median(praat_f0) - ACOUSTIC_VALIDATION_F0) <= ACOUSTIC_VALIDATION_F0 * ACOUSTIC_VALIDATION_F0_TOLERANCE;
}

// Writes a child's request file into `folder`: the header line (naming the
// input "validation.wav"), then the recording's bytes; answers its path.
std::string write_request(const fs::path& folder, ordered_json header, const std::vector<std::uint8_t>& audio) {
    // The header came by value, so the added name changes this copy and not the caller's object.
    header["input_name"] = "validation.wav";
    std::string bytes = write_json(header, SPACED_JSON) + "\n";
    bytes.append(audio.begin(), audio.end());
    const fs::path path = folder / "request.bin";
    io::replace_file(fs::path(path.string() + ".next"), path, bytes);
    return path.string();
}

// The recording child lowers the validation vowel by 6 dB: its frame must
// say ok and carry a WAV of as many frames.
std::string recording_request(const fs::path& folder) {
    // Unlike the requests that carry their audio behind a header line, this one is plain JSON and
    // names the audio by path, so the WAV is written to a file of its own.
    const std::vector<std::uint8_t> audio = validation_vowel();
    const fs::path input = folder / "validation.wav";
    io::replace_file(fs::path(input.string() + ".next"), input,
                     std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    // The same id has to appear in "inputs" and as the key in "hashes", as that is how the digest
    // is tied to its input.
    const std::string id = "00000000-0000-4000-8000-000000000001";
    const ordered_json config = zav_api::RecordingConfig().validate(
        {{"inputs", {id}}, {"hashes", {{id, digest(audio)}}}, {"action", "gain"}, {"roles", {"microphone"}},
         {"channels", {0}}, {"gain_db", -6.0}});
    const fs::path path = folder / "request.json";
    io::replace_file(fs::path(path.string() + ".next"), path,
                     write_json(ordered_json{{"paths", {input.string()}}, {"config", config}}, COMPACT_JSON));
    return path.string();
}

// A header that is not ok stops the evaluation before its metadata is read. A missing frame count
// becomes -1, which cannot equal the expected count, and the length test protects the four-byte
// comparison.
bool recording_output_sound(const std::string& output) {
    const auto [header, wav] = recording_jobs::split_frame(
        std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
    const auto n = static_cast<std::int64_t>(ACOUSTIC_VALIDATION_SECONDS * ACOUSTIC_VALIDATION_RATE);
    return header.value("ok", false) && header.at("metadata").value("frames", std::int64_t(-1)) == n &&
           wav.size() > 4 && std::memcmp(wav.data(), "RIFF", 4) == 0;
}

// The EGG validation recording: a stereo file whose EGG channel closes at a
// steady EGG_VALIDATION_F0 (a linear closing over a tenth of the period, a
// half-cosine opening over the next four tenths, open for the rest) and whose
// audio is one formant resonance excited at each closing.
std::vector<std::uint8_t> egg_validation_recording() {
    const auto n = static_cast<std::size_t>(EGG_VALIDATION_SECONDS * EGG_VALIDATION_RATE);
    const double fs = static_cast<double>(EGG_VALIDATION_RATE);
    // The period in samples may be fractional, so the loop works out a phase from the running
    // cycle count instead of counting whole samples.
    const double period = fs / EGG_VALIDATION_F0;
    std::vector<double> contact(n), audio(n);
    // A two-pole resonator: r sets the bandwidth, and the cosine in a1 sets the centre frequency.
    // r is below 1 for a positive bandwidth, so the ringing dies away.
    const double r = std::exp(-M_PI * EGG_VALIDATION_BANDWIDTH / fs);
    const double a1 = 2.0 * r * std::cos(2.0 * M_PI * EGG_VALIDATION_FORMANT / fs), a2 = -r * r;
    double y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double cycles = static_cast<double>(i) / period;
        const double phase = cycles - std::floor(cycles);
        // Contact rises to 1 at phase 0.1 and falls back to 0 at 0.5. Along the way it is 0.5 at
        // phase 0.05 and again at 0.3, where the cosine is zero.
        contact[i] = phase < 0.1 ? phase / 0.1 : phase < 0.5 ? 0.5 * (1.0 + std::cos(M_PI * (phase - 0.1) / 0.4)) : 0.0;
        // True for the last sample before the cycle count steps up, and for the first sample of
        // the file. With a period of 80 samples that means samples 0, 79, 159 and so on.
        const bool closing = std::floor(cycles) != std::floor(static_cast<double>(i + 1) / period) || i == 0;
        const double y = (closing ? -1.0 : 0.0) + a1 * y1 + a2 * y2;
        // y2 must take the old y1 before y1 is overwritten; the other order would lose one step of
        // the filter's memory.
        y2 = y1;
        y1 = y;
        audio[i] = y;
    }
    double peak = 1e-9;
    for (double v : audio) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm;
    pcm.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Samples are interleaved with the contact signal first. Contact already lies between 0
        // and 1, so it is scaled directly, while the audio is first divided by its own peak.
        pcm.push_back(static_cast<std::int16_t>(std::lround(contact[i] * EGG_VALIDATION_PEAK)));
        pcm.push_back(static_cast<std::int16_t>(std::lround(audio[i] / peak * EGG_VALIDATION_PEAK)));
    }
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    return io::encode_wav(AudioInput(SampleArray::interleaved(std::move(pcm), 2), EGG_VALIDATION_RATE));
}

// The request of a server-form EGG analysis of that recording: the header
// line with the default settings, then the recording's bytes.
std::string egg_request(const fs::path& folder) {
    const std::vector<std::uint8_t> audio = egg_validation_recording();
    ordered_json header;
    header["config"] = ordered_json::object();
    // egg_output_sound generates the recording again and looks for this digest in the manifest.
    header["sha256"] = digest(audio);
    return write_request(folder, std::move(header), audio);
}

// ---- LPC spectrum ------------------------------------------------------------

// The LPC child's request file for a selection of the fixed vowel: header
// line, then the audio bytes (no TextGrid).
std::string lpc_request(const fs::path& folder) {
    // The selection, order and formant expectation belong together: lpc_output_sound measures the
    // first peak of the spectrum this configuration produces.
    const std::vector<std::uint8_t> audio = validation_vowel();
    ordered_json header;
    header["config"] = {{"roi_start", LPC_VALIDATION_START_S},
                        {"roi_end", LPC_VALIDATION_END_S},
                        {"order", LPC_VALIDATION_ORDER},
                        {"font", {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}}}};
    header["sha256"] = digest(audio);
    // States how many bytes of audio follow the header line; the null TextGrid digest goes with a
    // request that appends nothing after them.
    header["audio_size"] = audio.size();
    header["textgrid_sha256"] = nullptr;
    return write_request(folder, std::move(header), audio);
}

// The EGG child's bundle: the five files of a single analysis in order,
// and a GCI F0 of the recording's steady F0 in the table.
bool egg_output_sound(const std::string& output) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(output.data()), output.size());
    const SegmentBundle bundle = unpack_bundle(bytes, egg_executor::DESKTOP_OUTPUT_BYTES);
    const auto& manifest = bundle.manifest();
    // The digest ties the bundle to this recording, so a well-formed answer for other audio fails.
    if (manifest.value("kind", "") != egg_child::PREPARED_KIND ||
        manifest.value("audio_sha256", "") != digest(egg_validation_recording())) {
        return false;
    }
    constexpr std::string_view NAMES[] = {"egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png",
                                          "egg_WAVEFORMS.png"};
    const auto& files = manifest.at("files");
    // The counts must agree before the loop, which uses one index for both lists.
    if (files.size() != std::size(NAMES)) return false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].value("name", "") != NAMES[i]) return false;
    }
    // Column 5 of the single table is the GCI F0.
    const auto& table = bundle.payloads()[1];
    // The table is split by hand, byte by byte. A line is handled when its newline arrives, so
    // trailing text without a newline is not read.
    std::vector<double> f0;
    std::string line;
    bool header = true;
    for (std::uint8_t c : table) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!header) {
            std::size_t at = 0;
            // Steps to the fourth comma, after which the fifth cell begins. In "1,2,3,4,118.5,6"
            // the commas found are at 1, 3, 5 and 7, and the cell is "118.5". A line with fewer
            // commas ends at npos and is skipped.
            for (int column = 0; column < 4 && at != std::string::npos; ++column) at = line.find(',', at + 1);
            if (at != std::string::npos) {
                // When the fifth cell is the last one, the search for a closing comma gives npos,
                // and substr then simply takes the rest of the line.
                const std::string cell = line.substr(at + 1, line.find(',', at + 1) - at - 1);
                // NaN cells are left out because NaN has no place in an ordering and would upset
                // the sort inside median.
                if (cell != "NaN") f0.push_back(std::strtod(cell.c_str(), nullptr));
            }
        }
        header = false;
        line.clear();
    }
    // Asks for a minimum number of measured cycles, so a few lucky values cannot pass the check.
    if (f0.size() < EGG_VALIDATION_MIN_CYCLES) return false;
    return std::abs(median(f0) - EGG_VALIDATION_F0) <= EGG_VALIDATION_F0 * ACOUSTIC_VALIDATION_F0_TOLERANCE;
}

// The bundle holds the three LPC files of the fixed vowel, and the envelope's
// first peak is the vowel's first formant.
bool lpc_output_sound(const std::string& output) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(output.data()), output.size());
    const SegmentBundle bundle = unpack_bundle(bytes, lpc_child::OUTPUT_BYTES);
    const auto& manifest = bundle.manifest();
    if (manifest.value("kind", "") != lpc_child::BUNDLE_KIND ||
        manifest.value("audio_sha256", "") != digest(validation_vowel())) {
        return false;
    }
    const auto& files = manifest.at("files");
    // Equal counts make it possible to compare name by name, and the order matters because payload
    // 0 is parsed below as the JSON metadata.
    if (files.size() != zav_api::LPC_NAMES.size()) return false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].value("name", "") != zav_api::LPC_NAMES[i]) return false;
    }
    const auto& text = bundle.payloads()[0];
    const ordered_json metadata = ordered_json::parse(text.begin(), text.end());
    const auto& spectrum = metadata.at("spectrum");
    const auto frequencies = spectrum.at("frequencies_hz").get<std::vector<double>>();
    const auto magnitudes = spectrum.at("magnitude_db").get<std::vector<double>>();
    // Equal lengths let the loop use one index for frequency and magnitude.
    if (frequencies.size() != zav_api::LPC_SPECTRUM_POINTS || magnitudes.size() != frequencies.size()) return false;
    // Skips the first and last points, which lack a neighbour on one side.
    for (std::size_t k = 1; k + 1 < magnitudes.size(); ++k) {
        // Strictly above the left neighbour but at least equal to the right one, so a flat top
        // counts at its left edge: in 1, 3, 3, 2 the peak is the first 3.
        if (magnitudes[k] > magnitudes[k - 1] && magnitudes[k] >= magnitudes[k + 1]) {
            // The first peak decides alone; a later peak at the right frequency does not rescue a
            // wrong first one.
            return std::abs(frequencies[k] - LPC_VALIDATION_F1_HZ) <= LPC_VALIDATION_F1_TOLERANCE_HZ;
        }
    }
    // A curve that only rises or only falls has no inner peak and fails.
    return false;
}

// The spectrogram-to-audio validation picture: a steady tone of
// SPECTROGRAM_AUDIO_VALIDATION_TONE_HZ drawn as one dark row on a light ground,
// 129 rows from 0 to 4000 Hz, 60 columns over half a second.
constexpr double SPECTROGRAM_AUDIO_VALIDATION_TONE_HZ = 1000.0;
// Sets the top of the picture and also, doubled, the sample rate at which the check reads the
// audio: 8000 Hz.
constexpr double SPECTROGRAM_AUDIO_VALIDATION_TOP_HZ = 4000.0;
// 129 rows make 128 steps of 31.25 Hz, so the 1000 Hz tone falls exactly on a row and needs no
// rounding.
constexpr std::size_t SPECTROGRAM_AUDIO_VALIDATION_ROWS = 129;

std::vector<std::uint8_t> spectrogram_audio_validation_picture() {
    phonetic_core::spec2wav::Gray g(SPECTROGRAM_AUDIO_VALIDATION_ROWS, 60, 230);
    // Row 0 stands for the highest frequency, hence the "1.0 -". For the tone this gives (1 -
    // 1000/4000) * 128 = row 96.
    const auto row = static_cast<std::size_t>(std::lround((1.0 - SPECTROGRAM_AUDIO_VALIDATION_TONE_HZ / SPECTROGRAM_AUDIO_VALIDATION_TOP_HZ) *
                                                          static_cast<double>(SPECTROGRAM_AUDIO_VALIDATION_ROWS - 1)));
    for (std::size_t c = 0; c < g.cols; ++c) g.at(row, c) = 0;
    return spectrogram_audio_child::encode_gray_png(g);
}

std::string spectrogram_audio_request(const fs::path& folder) {
    const std::vector<std::uint8_t> picture = spectrogram_audio_validation_picture();
    ordered_json header;
    header["sha256"] = digest(picture);
    // The check assumes a rate of twice freq_end, so a change to target_sr here has to be matched
    // there.
    header["config"] = {{"time_end", 0.5}, {"freq_end", SPECTROGRAM_AUDIO_VALIDATION_TOP_HZ}, {"n_iter", 8}, {"target_sr", 0}};
    return write_request(folder, std::move(header), picture);
}

// Goertzel power of one frequency in 16-bit PCM samples.
double tone_power(std::span<const std::uint8_t> pcm, double rate, double hz) {
    // w is the phase step per sample. For 1000 Hz at a rate of 8000 it is a quarter of pi, which
    // makes k about 1.414.
    const double w = 2.0 * M_PI * hz / rate, k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // Joins two little-endian bytes: 0x34 0x12 becomes 0x1234 = 4660. The cast to 16 bits
        // restores the sign, so 0xFF 0xFF becomes -1. An odd last byte is ignored by the loop's
        // condition.
        const double x = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The value grows with the number and size of the samples, so it is meaningful as a ratio
    // between two frequencies of the same audio.
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The child's bundle: the four files for the picture, and audio whose tone
// is where the picture drew it.
bool spectrogram_audio_output_sound(const std::string& output) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(output.data()), output.size());
    const SegmentBundle bundle = unpack_bundle(bytes, spectrogram_audio_child::OUTPUT_BYTES + 8);
    // Compares the manifest with the digest of a freshly drawn picture before the audio is
    // touched.
    if (!spectrogram_audio_child::bundle_matches(bundle.manifest(), digest(spectrogram_audio_validation_picture()))) return false;
    const auto& wav = bundle.payloads()[2];
    // The samples are taken to start after a 44-byte WAV header. A file with nothing behind it is
    // refused here, which also keeps the subtraction below from wrapping.
    if (wav.size() <= 44) return false;
    const std::span<const std::uint8_t> pcm(wav.data() + 44, wav.size() - 44);
    const double rate = 2.0 * SPECTROGRAM_AUDIO_VALIDATION_TOP_HZ;
    // 2500 Hz lies in the blank part of the picture. The drawn tone has to carry more than 100
    // times its power, which is 20 dB; silence gives 0 on both sides and fails.
    return tone_power(pcm, rate, SPECTROGRAM_AUDIO_VALIDATION_TONE_HZ) > 100.0 * tone_power(pcm, rate, 2500.0);
}

// The phonology validation table: a few Mandarin syllables whose initials
// the child must find and order.
constexpr std::string_view M14_VALIDATION_TABLE = "字,IPA\n妈,ma55\n知,tʂʅ55\n资,tsɿ214\n鸡,tɕi35\n安,an51\n";

// The lip validation: half a second of the program's test speaker, encoded
// here, analysed by the lip child in its own attempt folder. The stand-in
// tracker must find the drawn face on every frame; the face-mesh tracker,
// which looks for real faces only, must answer every frame (found or not)
// and name itself.
constexpr int LIP_VALIDATION_FRAMES = 15;
// 2 GiB, one more than a signed 32-bit integer can hold, hence the 64-bit type.
constexpr std::int64_t LIP_VALIDATION_PROCESS_BYTES = 2'147'483'648;

// A file that cannot be opened gives an empty string, not an exception. The callers parse the text
// as JSON, and that parse is what fails.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Besides writing the input, stores the folder in the shared pointer, which is how
// lip_output_sound learns where to look. The request therefore has to be built before the check
// runs.
std::string lip_request(const fs::path& folder, const std::shared_ptr<fs::path>& attempt) {
    // A picture of 320 by 240, with 15 frames at 30 per second, which gives the half second.
    m05_media::write_test_face_video(folder / "input.mkv", 320, 240, LIP_VALIDATION_FRAMES, 30);
    m05_child::atomic_write_json(folder / m05_child::REQUEST,
                                 {{"input", "input.mkv"},
                                  {"original_name", "validation.mkv"},
                                  {"config", {{"filter_enabled", true}, {"cutoff_hz", 15.0}, {"animation", "none"}}}});
    *attempt = folder;
    // The entry's one argument is the folder itself, not a request file.
    return folder.string();
}

// Takes no output text because the lip entry is dispatched as a folder entry, whose standard
// output does not reach the parent. The folder must still exist when this runs.
bool lip_output_sound(const std::shared_ptr<fs::path>& attempt) {
    const ordered_json response = ordered_json::parse(read_text_file(*attempt / m05_child::RESPONSE));
    // A missing frame count reads as 0 and fails against the expected 15.
    if (!response.value("success", false) || response.value("frames", 0) != LIP_VALIDATION_FRAMES) return false;
    const ordered_json manifest =
        ordered_json::parse(read_text_file(*attempt / m05_child::RESULTS / m05_child::MANIFEST));
    // Here a result of 0 detected and 15 missing passes, because the two counts need only add up
    // to the number of frames.
    if (manifest.value("backend", "") == face_tracker_backend() && find_face_mesh()) {
        const ordered_json& validity = manifest["validity"];
        return validity["detected"].is_number_integer() && validity["missing"].is_number_integer() &&
               validity["detected"].get<int>() + validity["missing"].get<int>() == LIP_VALIDATION_FRAMES;
    }
    // In the other case the face has to be detected on 15 frames out of 15.
    return manifest["validity"]["detected"] == LIP_VALIDATION_FRAMES;
}

std::string m14_request(const fs::path& folder) {
    // Carries the table's text inside the request file, with "validation.csv" as its name.
    const std::string bytes = m14_child::request(nlohmann::json{{"action", "preview"}}, "validation.csv", M14_VALIDATION_TABLE);
    const fs::path path = folder / "request.m14";
    io::replace_file(fs::path(path.string() + ".next"), path, bytes);
    return path.string();
}

bool m14_output_sound(const std::string& output) {
    // unpack gets the digest of the table and the action, the two things m14_request was built
    // from.
    const auto files = m14_executor::unpack(output, sha256_hex(M14_VALIDATION_TABLE), "preview");
    const ordered_json preview = ordered_json::parse(files.at(0).second);
    // Arrays compare by order as well as by content. 安 has no initial and appears as "Ø"; tone 55
    // occurs in two of the syllables but is listed once.
    return preview.at("analysis").at("unique_initials") == ordered_json::array({"Ø", "m", "ts", "tɕ", "tʂ"}) &&
           preview.at("analysis").at("unique_tones") == ordered_json::array({"35", "51", "55", "214"});
}

// A Klatt synthesis of the vowel /a/ (0.5 s at 16 kHz, F0 120 Hz) from its
// parameter file.
constexpr double M06_VALIDATION_SECONDS = 0.5;
// A fixed seed, so the synthesis request is the same on each run.
constexpr std::uint32_t M06_VALIDATION_SEED = 1;

std::string m06_parameters() {
    namespace klatt = phonetic_core::synthesis::klatt;
    // Starts from the core's defaults and changes just the duration, the ends of the curves and
    // the sequence.
    klatt::Json config = klatt::defaults();
    config["duration"] = M06_VALIDATION_SECONDS;
    // Moves the second point of each curve to 0.5 s, so the curves end together with the shortened
    // sound.
    for (auto& [name, curve] : config["curves"].items()) curve["points"][1][0] = M06_VALIDATION_SECONDS;
    config["sequence"] = "a";
    return klatt::export_parameters(klatt::generate(config));
}

std::string m06_request(const fs::path& folder) {
    const std::string bytes = m06_child::request_file(m06_parameters(), "synthesize", M06_VALIDATION_SEED, "");
    const fs::path path = folder / "request.m06";
    io::replace_file(fs::path(path.string() + ".next"), path, bytes);
    return path.string();
}

// The bundle's three files, and a WAV whose vowel the science core measures
// back: voiced at about 120 Hz with its first formant near 730 Hz.
bool m06_output_sound(const std::string& output) {
    namespace klatt = phonetic_core::synthesis::klatt;
    const auto files = m06_executor::unpack(output, sha256_hex(""), "synthesize");
    const std::string& wav = files.at(0).second;
    const auto audio =
        io::decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    // Half a second at 16 kHz is 8000 frames, and the count has to match exactly.
    if (audio.frames() != static_cast<std::size_t>(M06_VALIDATION_SECONDS * 16000)) return false;
    klatt::Json diagnostics;
    // Measures the synthesised audio again, starting from the parameter file that came back in the
    // same bundle.
    const klatt::Json measured = klatt::extract(klatt::import_parameters(files.at(2).second), audio, {}, nullptr, &diagnostics);
    const auto& f0 = measured["curves"]["F0"]["points"];
    const auto& f1 = measured["curves"]["F1"]["points"];
    // The middle point is far from onset and end, where a measurement is least steady. The index
    // is taken from F0 and used for F1 as well.
    const std::size_t mid = f0.size() / 2;
    // Accepts F0 strictly between 114 and 126 Hz and F1 strictly between 620 and 840 Hz.
    return std::abs(f0[mid][1].get<double>() - 120.0) < 6.0 && std::abs(f1[mid][1].get<double>() - 730.0) < 110.0;
}

// A phonation analysis of the validation vowel as both source and target,
// the request as the executor writes it.
constexpr std::string_view M07_VALIDATION_HASH = "m07-validation";

// Called by both the builder and the check, which compares the answer with the request in it, so
// it must return the same content each time.
nlohmann::ordered_json m07_validation_header() {
    const std::vector<std::uint8_t> audio = validation_vowel();
    const std::string sha = digest(audio);
    const std::string asset = "00000000-0000-4000-8000-000000000007";
    nlohmann::ordered_json ref{{"asset_id", asset}, {"sha256", sha}};
    nlohmann::ordered_json request{{"project_id", "00000000-0000-4000-8000-000000000001"},
                                   {"idempotency_key", "m07-validation"},
                                   {"action", "analyze"},
                                   {"source", ref},
                                   {"target", ref}};
    nlohmann::ordered_json snapshot;
    snapshot["request"] = zav_api::M07Request().validate(request);
    nlohmann::ordered_json assets = nlohmann::ordered_json::array();
    // Source and target are two rows with the same asset id, digest and size; the role is what
    // tells them apart.
    for (const char* role : {"source", "target"})
        assets.push_back({{"id", asset}, {"role", role}, {"sha256", sha}, {"expires_at", nullptr},
                          {"size_bytes", audio.size()}, {"name", "vowel.wav"}});
    snapshot["input_assets"] = assets;
    return m07_executor::request_header(snapshot, "m07-validation", std::string(M07_VALIDATION_HASH));
}

std::string m07_request(const fs::path& folder) {
    const std::vector<std::uint8_t> audio = validation_vowel();
    const std::string wav(audio.begin(), audio.end());
    // The audio is passed twice, once for each role in the header.
    const std::string bytes = m07_child::request_file(m07_validation_header(), {wav, wav});
    const fs::path path = folder / "request.m07";
    io::replace_file(fs::path(path.string() + ".next"), path, bytes);
    return path.string();
}

// The analysis bundle's three files, with voiced F0 tracks near the
// vowel's F0 in the metadata.
bool m07_output_sound(const std::string& output) {
    const auto files = m07_executor::unpack(output, M07_VALIDATION_HASH, m07_validation_header()["request"]);
    const ordered_json metadata = ordered_json::parse(files.at(2).second);
    std::vector<double> voiced;
    // A value of 0 marks a frame without voicing and is left out, as it would pull the median
    // down.
    for (double f : metadata.at("source_f0").get<std::vector<double>>())
        if (f > 0) voiced.push_back(f);
    if (voiced.empty()) return false;
    std::sort(voiced.begin(), voiced.end());
    // Takes the element at size / 2, so an even count uses the upper of the two middle values. The
    // median has to lie within 5 percent of the vowel's F0.
    return std::abs(voiced[voiced.size() / 2] - ACOUSTIC_VALIDATION_F0) < 0.05 * ACOUSTIC_VALIDATION_F0;
}

// A pitch manipulation preview of the validation vowel: the praat program
// at the expected version, then the child's framed stream.
std::string m08_request(const fs::path& folder) {
    // The exception is caught in run_case, so a different praat version fails this case and leaves
    // the others running.
    if (!praat_at_expected_version()) throw std::runtime_error("praat is not at the expected version");
    const std::vector<std::uint8_t> audio = validation_vowel();
    // The audio stays in a file of its own; the request carries its path and its digest.
    const fs::path audio_path = folder / "m08-source.wav";
    io::replace_file(fs::path(audio_path.string() + ".next"), audio_path,
                     std::string(audio.begin(), audio.end()));
    const fs::path slot = folder / "m08-native.wav";
    // Created empty, so the path handed to the child exists before it starts.
    io::replace_file(fs::path(slot.string() + ".next"), slot, std::string());
    const std::string text =
        m08_child::request_file(nlohmann::json{{"action", "preview"}}, digest(audio), audio_path, slot, "vowel.wav");
    const fs::path path = folder / "m08-request.json";
    io::replace_file(fs::path(path.string() + ".next"), path, text);
    return path.string();
}

// The stream of the preview: complete, with the preview and its metadata,
// whose track finds the vowel's F0.
bool m08_output_sound(const std::string& output) {
    // Collects the stream in memory instead of in files, so the check can read the parts by name
    // afterwards.
    class Memory final : public m08_stream::ResultFiles {
    public:
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> names;
        std::string output(const std::string& name, std::int64_t) override {
            // The id is the number of names so far: "0", "1" and so on. Entries are not removed,
            // so an id is not given out twice.
            const std::string id = std::to_string(names.size());
            names[id] = name;
            return id;
        }
        void write(const std::string& id, std::int64_t, std::span<const std::uint8_t> bytes) override {
            // Bytes are appended in the order of the calls, without using the position argument,
            // so this relies on parts arriving in sequence. An unknown id throws.
            files[names.at(id)].append(bytes.begin(), bytes.end());
        }
        void seal(const std::string&) override {}
    } memory;
    m08_stream::Receiver receiver(memory, digest(validation_vowel()));
    receiver.write(std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
    // Has to follow the last write; the collected files are read only after it has returned
    // without an exception.
    receiver.finish();
    // The preview is tested for, while missing metadata makes the lookup below throw, which
    // run_case also records as a failure.
    if (!memory.files.contains(std::string(m08_stream::PREVIEW_NAME))) return false;
    const ordered_json metadata = ordered_json::parse(memory.files.at(std::string(m08_stream::METADATA_NAME)));
    std::vector<double> voiced;
    for (double f : metadata.at("original_f0").get<std::vector<double>>()) {
        if (f > 0) voiced.push_back(f);
    }
    if (voiced.empty()) return false;
    std::sort(voiced.begin(), voiced.end());
    return std::abs(voiced[voiced.size() / 2] - ACOUSTIC_VALIDATION_F0) < 0.05 * ACOUSTIC_VALIDATION_F0;
}

}  // namespace

// The phase of each case names its work folder and its report file, so phases must differ or two
// cases running side by side would overwrite each other. The lip case shares one heap-held path
// between its two functions; both lambdas own it, so it outlives this call.
std::vector<ValidationCase> built_validation_cases() {
    // The lip child answers through files of its folder, which its check reads.
    const auto lip_attempt = std::make_shared<fs::path>();
    // One case per operation whose child entry this build holds; an
    // operation without one is not validated (and so never offered).
    return {
        {.operation = "acoustic_analysis",
         .phase = "acoustic",
         .entry = ANALYSIS_ENTRY,
         .request = acoustic_request,
         .check = acoustic_output_sound,
         .limits = child_limits("acoustic_analysis")},
        {.operation = "egg_analysis",
         .phase = "egg",
         .entry = egg_child::ENTRY,
         .request = egg_request,
         .check = egg_output_sound,
         .limits = egg_executor::child_limits(true).replace({.timeout_seconds = VALIDATION_TIMEOUT_SECONDS})},
        {.operation = "lpc_analysis",
         .phase = "lpc",
         .entry = lpc_child::ENTRY,
         .request = lpc_request,
         .check = lpc_output_sound,
         .limits = child_limits("lpc_analysis")},
        {.operation = recording_jobs::OPERATION,
         .phase = "recording",
         .entry = recording_child::ENTRY,
         .request = recording_request,
         .check = recording_output_sound,
         .limits = io::Limits({.input_bytes = 1,
                               .output_bytes = recording_jobs::CHILD_OUTPUT_BYTES,
                               .process_bytes = recording_jobs::CHILD_PROCESS_BYTES,
                               .timeout_seconds = VALIDATION_TIMEOUT_SECONDS})},
        {.operation = "spectrogram_to_audio",
         .phase = "spec2wav",
         .entry = spectrogram_audio_child::ENTRY,
         .request = spectrogram_audio_request,
         .check = spectrogram_audio_output_sound,
         .limits = child_limits("spectrogram_to_audio")},
        {.operation = m14_task::OPERATION,
         .phase = "m14",
         .entry = m14_child::ENTRY,
         .request = m14_request,
         .check = m14_output_sound,
         .limits = child_limits(m14_task::OPERATION)},
        {.operation = m06_task::OPERATION,
         .phase = "m06",
         .entry = m06_child::ENTRY,
         .request = m06_request,
         .check = m06_output_sound,
         .limits = child_limits(m06_task::OPERATION)},
        {.operation = m07_task::OPERATION,
         .phase = "m07",
         .entry = m07_child::ENTRY,
         .request = m07_request,
         .check = m07_output_sound,
         .limits = child_limits(m07_task::OPERATION)},
        {.operation = "pitch_manipulation",
         .phase = "m08",
         .entry = m08_child::ENTRY,
         .request = m08_request,
         .check = m08_output_sound,
         .limits = child_limits("pitch_manipulation")},
        {.operation = "lip_analysis",
         .phase = "lip",
         .entry = "lip",
         .request = [lip_attempt](const fs::path& folder) { return lip_request(folder, lip_attempt); },
         .check = [lip_attempt](const std::string&) { return lip_output_sound(lip_attempt); },
         .limits = io::Limits({.process_bytes = LIP_VALIDATION_PROCESS_BYTES,
                               .timeout_seconds = VALIDATION_TIMEOUT_SECONDS}),
         .browser_engine = find_face_mesh().has_value()},
    };
}

// A failing case ends up in outcome.failed and does not throw; exceptions come from the setup or
// from writing files. The environment variable is changed for the whole process while this runs,
// so nothing else in the process should load a profile by default at that time.
ValidationOutcome validate_linux_runtime(const fs::path& folder, const std::optional<fs::path>& reaper_binary,
                                         const std::vector<ValidationCase>& cases) {
    if (!folder.is_absolute()) throw std::invalid_argument("Validation folder must be an absolute path");
    if (reaper_binary && (!reaper_binary->is_absolute() || !fs::is_regular_file(*reaper_binary))) {
        throw std::invalid_argument("REAPER binary must be an absolute path of an existing file");
    }
    fs::create_directories(folder / CACHE_FOLDER);
    fs::create_directories(folder / REPORTS_FOLDER);
    // Resolved once, and the same text is used for "interpreter" and as the key in "hashes",
    // because verify_profile looks that key up by exact text.
    const fs::path interpreter = fs::canonical(own_executable());

    ordered_json profile;
    profile["schema"] = std::string(RUNTIME_PROFILE_SCHEMA);
    profile["interpreter"] = interpreter.string();
    profile["cache"] = (folder / CACHE_FOLDER).string();
    // The key has to be there as an array, even an empty one: verify_profile refuses a profile
    // without it.
    profile["sys_paths"] = ordered_json::array();
    ordered_json hashes = ordered_json::object();
    hashes[interpreter.string()] = file_digest(interpreter);
    if (reaper_binary) {
        profile["reaper_binary"] = reaper_binary->string();
        hashes[reaper_binary->string()] = file_digest(*reaper_binary);
    }
    ordered_json fonts = ordered_json::array();
    for (std::string_view font : FIGURE_FONT_CANDIDATES) {
        // A candidate that is not installed is skipped, so the profile lists the fonts this
        // machine has.
        if (!fs::is_regular_file(font)) continue;
        fonts.push_back(std::string(font));
        // The bootstrap refuses a font that has no entry in "hashes", so the two lists have to
        // grow together.
        hashes[std::string(font)] = file_digest(font);
    }
    if (!fonts.empty()) profile["fonts"] = fonts;
    profile["hashes"] = hashes;
    // The child compares this with its own version in fingerprint_of before it does any work.
    profile["versions"] = ordered_json{{std::string(PROGRAM_PACKAGE), std::string(phonetic_core::version())}};

    ValidationOutcome outcome;
    outcome.profile = folder / PROFILE_FILE_NAME;
    outcome.receipt = folder / RECEIPT_FILE_NAME;
    // The text is kept so that the digest below covers exactly what was written, and so equals the
    // sha256 a later load computes.
    const std::string profile_text = write_json(profile, INDENTED_JSON) + "\n";
    write_atomically(outcome.profile, profile_text);
    const std::string profile_sha256 = sha256_hex(profile_text);
    // The cases run under the new profile; the setting goes back afterwards.
    const char* previous = std::getenv(RUNTIME_PROFILE_VARIABLE);
    // Copied before setenv is called, because the pointer from getenv may no longer hold the old
    // value afterwards.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv(RUNTIME_PROFILE_VARIABLE, outcome.profile.c_str(), 1);
    ordered_json operations = ordered_json::object();
    try {
        // Checks the new profile once up front, so a fault in it stops the run before a child is
        // started.
        load_profile(outcome.profile);
        // Each case has its own work folder and report. Under a profile with
        // a shared execution lane the children would only queue for it, so
        // the cases run one after another; otherwise they run side by side,
        // those that start a browser engine (the longest) first. The receipt
        // lists them in the order of `cases` whatever order they ended in.
        struct Finished {
            // Stays false until the report has been written, so a case that broke off cannot count
            // as validated.
            bool success = false;
            fs::path report_path;
            std::string report_text;
        };
        // Sized before the threads start and not resized later. Each case writes its own element,
        // so no lock is needed, and the joins come before the results are read.
        std::vector<Finished> finished(cases.size());
        std::vector<std::size_t> order(cases.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        const bool side_by_side = !zav_worker::selected_profile().shared_admission;
        if (side_by_side) {
            // Keeps the given order within both groups: of cases 0 to 9 with 9 as the browser
            // case, the order becomes 9, 0, 1 and so on up to 8.
            std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return cases[i].browser_engine; });
        }
        const auto run_case = [&](std::size_t index) {
            const ValidationCase& item = cases[index];
            const auto start = std::chrono::steady_clock::now();
            ordered_json report;
            bool success = false;
            std::string error;
            try {
                const fs::path work = folder / CACHE_FOLDER / ("validation-" + std::string(item.phase));
                // Clears what an interrupted earlier run may have left, so the check cannot read
                // old results.
                fs::remove_all(work);
                fs::create_directories(work);
                const std::string request = item.request(work);
                BoundedOptions options;
                // The address space limit is switched off for a case that starts a browser engine
                // and stays on for the others.
                options.address_space_limit = !item.browser_engine;
                const std::string output = run_linux_entry(item.entry, request, work, item.limits, options);
                success = item.check(output);
                if (!success) error = "result check failed";
            } catch (const std::exception& e) {
                // Catches failures of the builder, the child and the check alike, so each of them
                // becomes a report with an error text.
                error = e.what();
            }
            // Removal has to wait until the check is done, since the lip check reads files in this
            // folder. An error while removing is ignored and does not change the result.
            std::error_code ignored;
            fs::remove_all(folder / CACHE_FOLDER / ("validation-" + std::string(item.phase)), ignored);
            report["success"] = success;
            report["phase"] = std::string(item.phase);
            report["profile_sha256"] = profile_sha256;
            report["operation"] = std::string(item.operation);
            // Measured from before the folder was prepared until after it was removed, so it is
            // more than the child's own run time.
            report["elapsed_seconds"] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!success) report["error"] = error;
            Finished& done = finished[index];
            done.report_path = folder / REPORTS_FOLDER / (std::string(item.phase) + ".json");
            // Kept in memory, so the receipt's digest is computed from the text that was written
            // and needs no second read.
            done.report_text = write_json(report, INDENTED_JSON) + "\n";
            write_atomically(done.report_path, done.report_text);
            done.success = success;
        };
        // hardware_concurrency may answer 0 when the number is unknown, hence the lower bound of
        // 1. Ten cases on 4 cores use 4 workers; on 16 cores they use 10.
        const std::size_t workers =
            side_by_side ? std::min<std::size_t>(cases.size(), std::max(1U, std::thread::hardware_concurrency())) : 1;
        std::atomic<std::size_t> next{0};
        std::mutex failure_lock;
        std::exception_ptr failure;
        const auto work_through = [&] {
            // The atomic increment hands each position to one thread, and a thread takes the next
            // case as soon as it is free.
            for (std::size_t k = next++; k < order.size(); k = next++) {
                try {
                    run_case(order[k]);
                } catch (...) {
                    // An exception that left a thread's function would end the program, so it is
                    // stored here. The first one is kept, and the remaining cases still run.
                    const std::lock_guard<std::mutex> hold(failure_lock);
                    if (!failure) failure = std::current_exception();
                }
            }
        };
        std::vector<std::thread> threads;
        // Counts from 1 because the calling thread is a worker too. With one worker, no thread is
        // created.
        for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work_through);
        work_through();
        for (std::thread& thread : threads) thread.join();
        // Comes after the joins, because destroying a thread object that is still joinable would
        // end the program.
        if (failure) std::rethrow_exception(failure);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const ValidationCase& item = cases[i];
            if (finished[i].success) {
                // Keyed by operation, so two cases with the same operation would leave only the
                // later report in the receipt.
                operations[std::string(item.operation)] = {{"report", finished[i].report_path.string()},
                                                           {"sha256", sha256_hex(finished[i].report_text)}};
                outcome.validated.emplace_back(item.operation);
            } else {
                outcome.failed.emplace_back(item.operation);
            }
        }
    } catch (...) {
        // A variable that was unset before is removed again, not set to empty text.
        saved ? ::setenv(RUNTIME_PROFILE_VARIABLE, saved->c_str(), 1) : ::unsetenv(RUNTIME_PROFILE_VARIABLE);
        throw;
    }
    // The same restoration for the normal path; from here on the new profile is no longer the
    // process default.
    saved ? ::setenv(RUNTIME_PROFILE_VARIABLE, saved->c_str(), 1) : ::unsetenv(RUNTIME_PROFILE_VARIABLE);
    ordered_json receipt;
    receipt["profile_sha256"] = profile_sha256;
    receipt["operations"] = operations;
    // Written last, after the profile and the reports it refers to. If an exception ended the run
    // earlier, no new receipt is written.
    write_atomically(outcome.receipt, write_json(receipt, INDENTED_JSON) + "\n");
    return outcome;
}

// Returns 2 for wrong arguments, 1 when the validation throws, and 0 when it ran to the end, even
// if some cases failed.
int validation_main(const std::vector<std::string>& args) {
    std::optional<fs::path> reaper;
    std::optional<fs::path> folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The option counts only with a value behind it, and the increment skips that value so it
        // is not taken for the folder.
        if (args[i] == REAPER_OPTION && i + 1 < args.size()) {
            reaper = args[++i];
        } else if (!folder && !args[i].starts_with("--")) {
            folder = args[i];
        } else {
            // Clearing the folder sends bad arguments, such as a second folder or an unknown
            // option, to the same usage message as a missing folder.
            folder.reset();
            break;
        }
    }
    if (!folder) {
        std::fprintf(stderr, "usage: zav %s <absolute folder> [%s <path>]\n", std::string(VALIDATE_SWITCH).c_str(),
                     std::string(REAPER_OPTION).c_str());
        return 2;
    }
    try {
        const ValidationOutcome outcome = validate_linux_runtime(*folder, reaper, built_validation_cases());
        // Failed operations go to the error stream, so standard output holds just the two
        // NAME=path lines.
        for (const auto& failed : outcome.failed) std::fprintf(stderr, "validation_failed operation=%s\n", failed.c_str());
        std::printf("%s=%s\n%s=%s\n", RUNTIME_PROFILE_VARIABLE, outcome.profile.c_str(), "ZAV_LINUX_VALIDATION_RECEIPT",
                    outcome.receipt.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: validation failed: %s\n", e.what());
        return 1;
    }
}

}  // namespace zav_worker::native
