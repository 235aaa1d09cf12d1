// The zav Wine aligner 1.0.0: a small aligner runtime of the project for the
// Windows road of the bounded aligner run, built as `python.exe` so that it
// starts exactly as the aligner runtime's interpreter does:
//   python.exe -I -B <bootstrap> <request.json>
// It speaks the aligner child's file protocol itself: it reads the request,
// writes status.json at each stage and response.json at the end (each as a
// whole new file renamed into place), and one long-form TextGrid per corpus
// recording under output/. Its alignment is coarse: the recording's voiced
// stretches (10 ms frame energy) are taken as the words in order; when
// their number differs from the transcript's, the words share the voiced
// span in proportion to their letters. Phones are the words' letters in
// equal parts. It names itself in every answer.
//
// Knobs for the tests, in ZAV_WINE_ALIGNER_KNOBS: "crash" (exit 3), "silent"
// (exit 0, no answer), "refuse" (answers m11_oov_words), "hang" (never
// ends), "spawn" (starts a second process of itself that never ends, writes
// its id to grandchild.pid, then hangs), "fill" (writes temporary files
// without end), "alloc" (commits and touches 256 MB; exit 9 when refused).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* NAME = "zav-wine-aligner";
constexpr const char* VERSION = "1.0.0";
constexpr double FRAME_SECONDS = 0.01;
constexpr double VOICED_SHARE = 0.1;   // of the loudest frame's energy
constexpr double BRIDGE_SECONDS = 0.08;  // shorter pauses stay inside a word
constexpr int REFUSED_EXIT = 9;

fs::path g_workspace;
std::ofstream g_log;

void log_line(const std::string& text) {
    if (g_log) g_log << text << "\n" << std::flush;
}

// Writes a whole file under a new name and renames it into place.
void replace_file(const fs::path& path, const std::string& text) {
    const fs::path part = path.wstring() + L".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
    }
    if (!MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) throw std::runtime_error("rename");
}

json versions() { return json{{NAME, VERSION}}; }

void stage(const std::string& name) {
    replace_file(g_workspace / "status.json", json{{"stage", name}, {"versions", versions()}}.dump(2));
    log_line("stage " + name);
}

struct Audio {
    int rate = 0;
    std::vector<double> samples;
};

// 16-bit PCM, first channel.
Audio read_wav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        throw std::runtime_error("not a WAV");
    }
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8)); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (static_cast<std::uint32_t>(u16(at + 2)) << 16)); };
    Audio audio;
    int channels = 1, bits = 0;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            channels = u16(at + 10);
            audio.rate = static_cast<int>(u32(at + 12));
            bits = u16(at + 22);
        } else if (id == "data") {
            if (bits != 16 || channels < 1) throw std::runtime_error("not 16-bit PCM");
            const std::size_t frames = std::min<std::size_t>(size, bytes.size() - at - 8) / (2 * channels);
            for (std::size_t i = 0; i < frames; ++i) {
                audio.samples.push_back(static_cast<std::int16_t>(u16(at + 8 + i * 2 * channels)) / 32768.0);
            }
            return audio;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data");
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

struct Interval {
    double start, end;
    std::string label;
};

// The voiced stretches of the recording, short pauses bridged.
std::vector<std::pair<double, double>> voiced(const Audio& audio) {
    const std::size_t frame = std::max<std::size_t>(1, static_cast<std::size_t>(audio.rate * FRAME_SECONDS));
    std::vector<double> energy;
    for (std::size_t i = 0; i + frame <= audio.samples.size(); i += frame) {
        double sum = 0;
        for (std::size_t j = i; j < i + frame; ++j) sum += audio.samples[j] * audio.samples[j];
        energy.push_back(sum / frame);
    }
    const double loudest = energy.empty() ? 0 : *std::max_element(energy.begin(), energy.end());
    std::vector<std::pair<double, double>> runs;
    for (std::size_t i = 0; i < energy.size(); ++i) {
        if (loudest <= 0 || energy[i] < VOICED_SHARE * loudest) continue;
        const double t0 = i * FRAME_SECONDS, t1 = (i + 1) * FRAME_SECONDS;
        if (!runs.empty() && t0 - runs.back().second <= BRIDGE_SECONDS) {
            runs.back().second = t1;
        } else {
            runs.emplace_back(t0, t1);
        }
    }
    return runs;
}

std::vector<Interval> word_intervals(const std::vector<std::pair<double, double>>& runs,
                                     const std::vector<std::string>& words) {
    std::vector<Interval> out;
    if (runs.empty() || words.empty()) return out;
    if (runs.size() == words.size()) {
        for (std::size_t i = 0; i < words.size(); ++i) out.push_back({runs[i].first, runs[i].second, words[i]});
        return out;
    }
    std::size_t letters = 0;
    for (const auto& w : words) letters += w.size();
    const double start = runs.front().first, span = runs.back().second - start;
    double at = start;
    for (const auto& w : words) {
        const double next = at + span * static_cast<double>(w.size()) / static_cast<double>(letters);
        out.push_back({at, next, w});
        at = next;
    }
    return out;
}

// A tier covering [0, end]: the intervals with empty ones between them.
std::vector<Interval> filled(const std::vector<Interval>& items, double end) {
    std::vector<Interval> out;
    double at = 0;
    for (const auto& item : items) {
        if (item.start > at) out.push_back({at, item.start, ""});
        out.push_back(item);
        at = item.end;
    }
    if (end > at) out.push_back({at, end, ""});
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string textgrid(double end, const std::vector<std::pair<std::string, std::vector<Interval>>>& tiers) {
    std::ostringstream out;
    out.precision(6);
    out << std::fixed;
    out << "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0\nxmax = " << end
        << "\ntiers? <exists>\nsize = " << tiers.size() << "\nitem []:\n";
    for (std::size_t t = 0; t < tiers.size(); ++t) {
        const auto& [name, items] = tiers[t];
        out << "    item [" << t + 1 << "]:\n        class = \"IntervalTier\"\n        name = " << quoted(name)
            << "\n        xmin = 0\n        xmax = " << end << "\n        intervals: size = " << items.size() << "\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            out << "        intervals [" << i + 1 << "]:\n            xmin = " << items[i].start
                << "\n            xmax = " << items[i].end << "\n            text = " << quoted(items[i].label) << "\n";
        }
    }
    return out.str();
}

json entries(const std::vector<Interval>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(json::array({item.start, item.end, item.label}));
    return out;
}

[[noreturn]] void hang() {
    for (;;) Sleep(1000);
}

int knob_action(const std::string& knobs, const wchar_t* self) {
    if (knobs == "crash") return 3;
    if (knobs == "silent") return 0;
    if (knobs == "hang") hang();
    if (knobs == "spawn") {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        std::wstring line = L"\"" + std::wstring(self) + L"\" --hold";
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 4;
        replace_file(g_workspace / "grandchild.pid", std::to_string(info.dwProcessId));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        hang();
    }
    if (knobs == "fill") {
        fs::create_directories(g_workspace / "temp");
        const std::string block(1'000'000, 'x');
        for (int i = 0;; ++i) {
            std::ofstream(g_workspace / "temp" / ("fill-" + std::to_string(i)), std::ios::binary) << block;
            Sleep(5);
        }
    }
    if (knobs == "alloc") {
        const SIZE_T bytes = static_cast<SIZE_T>(256'000'000);
        auto* memory = static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (memory == nullptr) return REFUSED_EXIT;
        for (SIZE_T i = 0; i < bytes; i += 4096) memory[i] = 1;
        VirtualFree(memory, 0, MEM_RELEASE);
    }
    return -1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"--hold") hang();
    if (argc != 5 || std::wstring(argv[1]) != L"-I" || std::wstring(argv[2]) != L"-B") return 2;
    const auto begun = std::chrono::steady_clock::now();
    if (!fs::is_regular_file(argv[3])) return 2;  // the bootstrap it was started on
    json request;
    {
        std::ifstream in{fs::path(argv[4])};
        request = json::parse(in, nullptr, false);
    }
    if (!request.is_object() || request.value("action", "") != "align") return 2;
    g_workspace = fs::path(request.value("workspace", ""));
    g_log.open(g_workspace / "native.log", std::ios::app);
    log_line(std::string(NAME) + " " + VERSION);

    char knobs[64] = {};
    GetEnvironmentVariableA("ZAV_WINE_ALIGNER_KNOBS", knobs, sizeof(knobs));
    if (const int code = knob_action(knobs, argv[0]); code >= 0) return code;

    try {
        stage("runtime_checked");
        if (std::string(knobs) == "refuse") {
            replace_file(g_workspace / "response.json",
                         json{{"success", false}, {"error", "m11_oov_words"}, {"exception", "OutOfVocabulary"},
                              {"timings", json::object()}}
                             .dump(2));
            return 0;
        }
        stage("aligning");
        const fs::path corpus = g_workspace / "corpus";
        std::vector<fs::path> recordings;
        for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
            if (entry.is_regular_file() && entry.path().extension() == ".wav") recordings.push_back(entry.path());
        }
        std::sort(recordings.begin(), recordings.end());
        json summaries = json::array();
        std::vector<std::pair<fs::path, std::string>> grids;
        for (const fs::path& wav : recordings) {
            const Audio audio = read_wav(wav);
            fs::path lab = wav;
            lab.replace_extension(".lab");
            std::ifstream in(lab, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            const double end = static_cast<double>(audio.samples.size()) / audio.rate;
            const auto words = word_intervals(voiced(audio), words_of(text));
            std::vector<Interval> phones;
            for (const auto& w : words) {
                const double step = (w.end - w.start) / static_cast<double>(w.label.size());
                for (std::size_t i = 0; i < w.label.size(); ++i) {
                    phones.push_back({w.start + i * step, w.start + (i + 1) * step, std::string(1, w.label[i])});
                }
            }
            const auto word_tier = filled(words, end), phone_tier = filled(phones, end);
            fs::path relative = wav.lexically_relative(corpus);
            relative.replace_extension(".TextGrid");
            grids.emplace_back(g_workspace / "output" / relative,
                               textgrid(end, {{"words", word_tier}, {"phones", phone_tier}}));
            summaries.push_back(json{{"name", relative.generic_string()},
                                     {"end", end},
                                     {"tiers", json::array({json{{"name", "words"}, {"entries", entries(word_tier)}},
                                                            json{{"name", "phones"}, {"entries", entries(phone_tier)}}})}});
        }
        stage("exporting");
        for (const auto& [path, text] : grids) {
            fs::create_directories(path.parent_path());
            replace_file(path, text);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        replace_file(g_workspace / "response.json",
                     json{{"success", true},
                          {"versions", versions()},
                          {"textgrids", summaries},
                          {"elapsed_seconds", elapsed},
                          {"database", "per-attempt-sqlite"},
                          {"timings", {{"alignment_seconds", elapsed}}},
                          {"execution",
                           {{"device", "cpu"},
                            {"num_jobs", 1},
                            {"use_threading", true},
                            {"use_mp", false},
                            {"kernel_cache", request.contains("kernel_cache")}}},
                          {"transcript_adaptations", json::array()}}
                         .dump(2));
        stage("complete");
    } catch (const std::exception& error) {
        log_line(std::string("failed: ") + error.what());
        replace_file(g_workspace / "response.json",
                     json{{"success", false}, {"error", "m11_execution_failed"}, {"exception", "RuntimeError"},
                          {"timings", json::object()}}
                         .dump(2));
    }
    return 0;
}
