/*
 * Builds a fresh folder of made-up recordings, TextGrids and a lip record, grants it to a
 * TaskBridge, and answers JSON requests read one per line. The Bridge constructor writes the first
 * files and takes the grant; main then passes the requests to handle, which runs its own setup and
 * check operations on the shared State and hands other operations to the TaskBridge. Setups add
 * files to one inputs folder and some of them remember digests in memory, so a check relies on
 * what ran before it: r1_setup before r1_inspect, natural before natural_verify, and a saved
 * TextGrid before external_change.
 */
#include "zav_desktop/m12_ui_bridge.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "zav_contracts/sha256.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/riff_wave.h"
#include "zav_desktop/task_bridge.h"
#include "zav_worker/io/annotation.h"
#include "zav_worker/io/annotations.h"
#include "zav_worker/io/legacy_pickle.h"
#include "zav_worker/io/lip.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace io = zav_worker::io;

namespace zav_desktop::m12_ui_bridge {

namespace {

// Shared by the WAV and the TextGrid that r2_setup writes, so the two pair by name.
constexpr const char* LONG_STEM = "【已确认】女青年_平静_长文件名排版与联动测试";
constexpr const char* NATURAL_CASES[] = {"LOCAL-01", "LOCAL-12"};
// In seconds. natural_setup offers a time only from an interval that starts before this; the
// interval may end later.
constexpr double TEXT_START_LIMIT = 2.8;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is closed before it is tested, because buffered bytes may reach the disk only then; a
// test before the close could miss a full disk.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail("Cannot write " + path.string());
}


// One quoted token of the short text form (a quote doubled).
std::string quoted(const std::string& text) {
    // Starts with the opening quote; the loop doubles each inner one, so a"b becomes "a""b".
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Numbers stay text so that a form like ".5" reaches the file unchanged. The pointers are not
// owned; the callers pass string literals.
struct Interval {
    const char* xmin;
    const char* xmax;
    const char* text;
};

// An interval tier in the short form, numbers written as given.
void interval_tier(std::vector<std::string>& lines, const std::string& name, const char* xmax,
                   const std::vector<Interval>& intervals) {
    // The interval count must stand before the intervals, and each interval then takes exactly
    // three lines: start, end, quoted text.
    lines.insert(lines.end(), {quoted("IntervalTier"), quoted(name), "0", xmax, std::to_string(intervals.size())});
    for (const Interval& i : intervals) lines.insert(lines.end(), {i.xmin, i.xmax, quoted(i.text)});
}

std::string joined(const std::vector<std::string>& lines, bool final_break) {
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) out += '\n';
        out += lines[k];
    }
    return final_break ? out + '\n' : out;
}

// The tier count is written up front and nothing compares it with what follows, so a caller must
// append exactly that many tiers. The default end of 2 matches the two seconds of fixture_wav.
std::vector<std::string> grid_header(int tiers, const char* xmax = "2") {
    return {quoted("ooTextFile short"), quoted("TextGrid"), "0", xmax, "<exists>", std::to_string(tiers)};
}

void events_tier(std::vector<std::string>& lines) {
    // A point tier from 0 to 2 with a count of 1, then that single point: its time .5 and its
    // label. The label is outside ASCII.
    lines.insert(lines.end(), {quoted("TextTier"), quoted("events"), "0", "2", "1", ".5", quoted("事件 ʔ")});
}

std::string reference_textgrid() {
    auto lines = grid_header(3);
    interval_tier(lines, "words", "2", {{"0", "2", "ref"}});
    interval_tier(lines, "phones", "2", {{"0", "2", "ɹɛf"}});
    events_tier(lines);
    return joined(lines, true);
}

// A two-tier TextGrid (words and phones alike) without a final line feed.
std::string two_tier_grid(const std::vector<Interval>& intervals) {
    auto lines = grid_header(2);
    interval_tier(lines, "words", "2", intervals);
    interval_tier(lines, "phones", "2", intervals);
    return joined(lines, false);
}

// The product of the shape must equal the number of values, which is not checked here: {60, 3, 2}
// needs 360. The doubles are copied in host byte order while the type is declared little-endian,
// so the two agree only on a little-endian host.
io::LegacyValue float_array(const std::vector<std::int64_t>& shape, const std::vector<double>& values) {
    io::Array array;
    array.shape = shape;
    array.dtype = io::Dtype{"f8", '<', true};
    array.raw.resize(values.size() * 8);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!values.empty()) std::memcpy(array.raw.data(), values.data(), array.raw.size());
    return io::LegacyValue{std::move(array)};
}

std::string file_digest(const fs::path& path) { return zav_worker::sha256_hex(read_bytes(path)); }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since it would be found
    // without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The whole of a gzip file, inflated.
std::string gunzip(const std::string& bytes) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
    // wrapper.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) fail("gzip: cannot start");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[65'536];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR lands here too, so empty input, where inflate can make no progress, is
        // refused as invalid data rather than looping.
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            fail("gzip: invalid data");
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Input used up while the output buffer still has room means that nothing more can come,
        // though the end mark was not seen. With a full buffer the loop must go round again,
        // because inflate may still hold output.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            fail("gzip: truncated data");
        }
    }
    inflateEnd(&stream);
    return out;
}

std::string lower(std::string text) {
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which the bytes of UTF-8 names can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The result refers into the request, so it must not outlive it. A field that is absent and one
// that is not a string fail with the same text.
const std::string& text_field(const json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string()) fail(std::string("missing field ") + name);
    return found->get_ref<const std::string&>();
}

}  // namespace

std::string fixture_wav() {
    std::vector<float> samples(2 * SAMPLE_RATE, 0.0f);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double t = static_cast<double>(n) / SAMPLE_RATE;
        if ((t > 0.23 && t < 0.62) || (t > 0.83 && t < 1.18)) {
            samples[n] = static_cast<float>(0.4 * std::sin(2 * M_PI * 180.0 * t));
        }
    }
    return float_wav(samples, SAMPLE_RATE);
}

// Phones split the words at shared borders: ba1 from 0.2 to 0.65 is b up to 0.4 and a1 from there.
// Other operations edit this text by its tokens: r2_setup relies on the tier name "words" and on
// the lines that are just 2, so a change here must be carried over there.
std::string fixture_textgrid() {
    auto lines = grid_header(3);
    interval_tier(lines, "words", "2",
                  {{"0", "0.2", ""}, {"0.2", "0.65", "ba1"}, {"0.65", "0.8", ""}, {"0.8", "1.2", "ba2"}, {"1.2", "2", ""}});
    interval_tier(lines, "phones", "2",
                  {{"0", "0.2", ""},
                   {"0.2", "0.4", "b"},
                   {"0.4", "0.65", "a1"},
                   {"0.65", "0.8", ""},
                   {"0.8", "1.0", "b"},
                   {"1.0", "1.2", "a2"},
                   {"1.2", "2", ""}});
    events_tier(lines);
    return joined(lines, true);
}

// Sixty frames at 30 per second, so the times run from 0 to 59/30, about 1.97 s, and stay within
// the two-second recording. Keys and values are parallel lists and must keep the same order and
// length. lip_offset reads the 0.007 back through metadata.
std::string legacy_lip_record() {
    std::vector<double> times, open, width, landmarks;
    for (int i = 0; i < 60; ++i) {
        times.push_back(i / 30.0);
        open.push_back(std::sin(i / 4.0) * 0.3 + 0.5);
        width.push_back(std::cos(i / 4.0) * 0.1 + 0.7);
    }
    // 360 is 60 frames times 3 times 2, the shape given below; the running numbers make any
    // reordering visible.
    for (int v = 0; v < 360; ++v) landmarks.push_back(v);
    io::LegacyMap metadata;
    metadata.keys = {"lip_manual_offset", "session"};
    metadata.values = {io::LegacyValue{0.007}, io::LegacyValue{std::string("preserve")}};
    io::LegacyMap record;
    record.keys = {"relative_times", "open", "outer_width", "landmarks", "metadata"};
    record.values = {float_array({60}, times), float_array({60}, open), float_array({60}, width),
                     float_array({60, 3, 2}, landmarks), io::LegacyValue{std::move(metadata)}};
    return io::write_numeric_pickle(io::LegacyValue{std::move(record)});
}

fs::path fixtures(const fs::path& output) {
    fs::create_directories(output);
    const fs::path inputs = output / "inputs";
    // create_directory returns false for a folder that already exists, so earlier inputs are never
    // mixed with or overwritten by a new set. The output folder itself may exist.
    if (!fs::create_directory(inputs)) fail("The fixture folder already exists: " + inputs.string());
    const std::string wav = fixture_wav();
    const std::string grid = fixture_textgrid();
    for (const char* stem : {"audio_recording", "second"}) {
        write_bytes(inputs / (std::string(stem) + ".wav"), wav);
        write_bytes(inputs / (std::string(stem) + ".TextGrid"), grid);
    }
    write_bytes(inputs / "audio_recording.lab", "ba1 ba2 ba3 ba4");
    write_bytes(inputs / "audio_recording.pkl", legacy_lip_record());
    // The reference and the dictionary go beside the inputs folder, not into it, so they are
    // outside the folder the constructor grants and inspect lists.
    write_bytes(output / "reference.TextGrid", reference_textgrid());
    write_bytes(output / "custom.dict", "井井 j i ŋ\nba1 p a1\nba2 p a2\n");
    return inputs;
}

// Needs the files of fixtures, whose recording it copies. The TextGrid it adds has zero bytes,
// unlike the one in r1_setup that holds only white space.
void level_files(const fs::path& inputs) {
    write_bytes(inputs / "r1 空白.wav", read_bytes(inputs / "audio_recording.wav"));
    write_bytes(inputs / "r1 空白.TextGrid", "");
}

ordered_json parse_grid(const std::string& bytes) {
    const std::string text = io::decode_textgrid_text(io::as_bytes(bytes));
    return io::validate_textgrid(text);
}

// Each lookup yields null when the one before it did or when the type is not the expected one, so
// the single check after the chain covers a missing record, metadata or field. Whole numbers are
// accepted as well as reals.
double lip_offset(const std::string& pickle) {
    const io::LegacyValue tree = io::read_numeric_pickle(io::as_bytes(pickle));
    const auto* record = std::get_if<io::LegacyMap>(&tree.value);
    const io::LegacyValue* metadata = record ? record->find("metadata") : nullptr;
    const auto* fields = metadata ? std::get_if<io::LegacyMap>(&metadata->value) : nullptr;
    const io::LegacyValue* offset = fields ? fields->find("lip_manual_offset") : nullptr;
    if (offset == nullptr) fail("The lip file has no metadata lip_manual_offset");
    if (const auto* real = std::get_if<double>(&offset->value)) return *real;
    if (const auto* whole = std::get_if<std::int64_t>(&offset->value)) return static_cast<double>(*whole);
    fail("The lip file's lip_manual_offset is not a number");
}

// ---- the bridge -------------------------------------------------------

struct NaturalCase {
    // Names the case's folder in the baseline and its copies in inputs. The paths below point to
    // the source files, not to those copies, and the digests are those of the sources when
    // natural_setup read them.
    std::string key;
    fs::path wav, grid;
    std::string wav_sha256, grid_sha256;
    ordered_json tiers;
};

// Members are destroyed in reverse order, so tasks, which is built from provider and service, goes
// before them; keep it declared after both.
struct Bridge::State {
    fs::path root, output, inputs;
    FileProvider provider;
    LocalService service{std::nullopt, {}};  // never started: service operations fail
    std::unique_ptr<TaskBridge> tasks;
    Grant grant;
    // Files that must stay as they are, each with its expected digest: the r1 cases in inputs, and
    // for the long case the originals in their own folder.
    std::vector<std::pair<fs::path, std::string>> r1_sources;
    std::vector<NaturalCase> natural;
    bool closed = false;

    void write(const std::string& name, const std::string& bytes) { write_bytes(inputs / name, bytes); }
    std::string wav() const { return read_bytes(inputs / "audio_recording.wav"); }

    // Covers four ways a recording can lack usable tiers: no TextGrid at all, one of white space
    // only, one with a tier count of 0, and one that is plain text. The answer's "long" stays null
    // when the environment variable is unset or empty, or its folder holds no WAV.
    json r1_setup() {
        const std::string copy = wav();
        const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
            {"r1_无标注", std::nullopt},
            {"r1_空白", std::string(" \n\t")},
            {"r1_零层", std::string("\"ooTextFile short\" \"TextGrid\" 0 2 <exists> 0")},
            {"r1_损坏", std::string("not a TextGrid")}};
        for (const auto& [stem, grid] : cases) {
            write(stem + ".wav", copy);
            r1_sources.emplace_back(inputs / (stem + ".wav"), zav_worker::sha256_hex(copy));
            // Tests whether a TextGrid is wanted, not whether it has content, so a blank one is
            // still written.
            if (grid) {
                write(stem + ".TextGrid", *grid);
                r1_sources.emplace_back(inputs / (stem + ".TextGrid"), zav_worker::sha256_hex(*grid));
            }
        }
        json long_name = nullptr;
        const char* folder = std::getenv(LONG_CASE_VARIABLE);
        if (folder != nullptr && *folder != '\0') {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string suffix = lower(entry.path().extension().string());
                if (entry.is_regular_file() && (suffix == ".wav" || suffix == ".textgrid")) files.push_back(entry.path());
            }
            // Directory order is unspecified; sorting makes the choice of long_name repeatable, as
            // the last WAV in path order wins.
            std::sort(files.begin(), files.end());
            for (const fs::path& source : files) {
                const std::string bytes = read_bytes(source);
                write(source.filename().string(), bytes);
                // The digest is kept for the source path, so r1_inspect checks the original and
                // not the copy just written.
                r1_sources.emplace_back(source, zav_worker::sha256_hex(bytes));
                if (lower(source.extension().string()) == ".wav") long_name = source.filename().string();
            }
        }
        return {{"long", long_name}};
    }

    json r1_inspect() {
        bool unchanged = true;
        for (const auto& [path, digest] : r1_sources) {
            std::error_code error;
            // A file that has vanished counts as changed. The error-code form keeps a failed
            // lookup from throwing, and file_digest runs only once the file is known to be there.
            if (!fs::is_regular_file(path, error) || file_digest(path) != digest) unchanged = false;
        }
        json grids = json::object();
        for (const auto& entry : fs::directory_iterator(inputs)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(std::string(SAVE_SUFFIX) + ".TextGrid")) grids[name] = parse_grid(read_bytes(entry.path()));
        }
        return {{"sources_unchanged", unchanged}, {"grids", grids}};
    }

    json r2_setup() {
        // 4 s: a faint 200 Hz tone, then a loud one from 2 s on.
        std::vector<float> samples(4 * SAMPLE_RATE);
        for (std::size_t n = 0; n < samples.size(); ++n) {
            const double t = static_cast<double>(n) / SAMPLE_RATE;
            // The second half has 40 times the amplitude of the first, 0.8 against 0.02, at the
            // same pitch.
            samples[n] = static_cast<float>((t < 2.0 ? 0.02 : 0.8) * std::sin(2 * M_PI * 200.0 * t));
        }
        const std::string long_wav = std::string(LONG_STEM) + ".wav";
        write(long_wav, float_wav(samples, SAMPLE_RATE));
        std::string syllables = fixture_textgrid();
        // The quotes are part of the search, so only the tier name token changes, not a label that
        // merely contains the word.
        replace_all(syllables, "\"words\"", "\"syllables\"");
        // Every line that is exactly "2" becomes "4": the domain and the tiers end at 4 s.
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < syllables.size()) {
            const std::size_t end = syllables.find('\n', start);
            std::string line = syllables.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Only whole lines are compared, so "1.2" stays and the last interval becomes 1.2 to
            // 4. The interval counts, 5 and 7, are untouched. The syllables text itself keeps its
            // 2 s end, which the two-second copies below need.
            lines.push_back(line == "2" ? "4" : line);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        write(std::string(LONG_STEM) + ".TextGrid", joined(lines, true));
        const std::string copy = wav();
        // Makes 45 recordings, numbered 00 to 44; the 23 even ones get a TextGrid and the 22 odd
        // ones none. The padded number keeps the names in numeric order when sorted.
        for (int n = 0; n <= 44; ++n) {
            char stem[96];
            std::snprintf(stem, sizeof stem, "列表测试_%02d_中文长音频名称_女童悲伤与平静", n);
            write(std::string(stem) + ".wav", copy);
            if (n % 2 == 0) write(std::string(stem) + ".TextGrid", syllables);
        }
        // Three pairing cases: a recording with no TextGrid, one whose only tier has an unusual
        // name, and one with two TextGrids that extend its stem while none has exactly that name.
        write("需要手动创建.wav", copy);
        write("只有音节.wav", copy);
        write("只有音节.TextGrid",
              "\"ooTextFile short\" \"TextGrid\" 0 2 <exists> 1 \"IntervalTier\" \"独有音节\" 0 2 1 0 2 \"原始词\"\n");
        write("多个关联.wav", copy);
        write("多个关联_甲.TextGrid", syllables);
        write("多个关联_乙.TextGrid", syllables);
        return {{"audio", long_wav}};
    }

    json r3_setup() {
        const std::string copy = wav();
        write("密集.wav", copy);
        // The middle interval is only 2 ms long, from .5 to .502, between two far longer ones.
        write("密集.TextGrid", two_tier_grid({{"0", ".5", "a"}, {".5", ".502", "b"}, {".502", "2", ""}}));
        write("legacy.wav", copy);
        // The only TextGrid for this recording has the _webedit ending; there is none under the
        // plain stem.
        write("legacy_webedit.TextGrid", read_bytes(inputs / "audio_recording.TextGrid"));
        write("split.wav", copy);
        // The two words touch at .8 with no gap between them, so moving that border affects both.
        write("split.TextGrid", two_tier_grid({{"0", ".2", ""}, {".2", ".8", "ba1"}, {".8", "1.4", "ba2"}, {"1.4", "2", ""}}));
        return true;
    }

    json natural_setup() {
        const fs::path baseline = root / NATURAL_BASELINE;
        for (const char* key : NATURAL_CASES) {
            const fs::path folder = baseline / key / "1";
            const json request = json::parse(read_bytes(folder / "request.json"));
            const auto located = [&](const char* field) {
                const fs::path named = text_field(request, field);
                // Relative paths in request.json are taken from the case's own folder, not from
                // the working directory.
                return named.is_absolute() ? named : folder / named;
            };
            NaturalCase record{key, located("input"), located("textgrid"), {}, {}, {}};
            const std::string audio = read_bytes(record.wav);
            const std::string grid = read_bytes(record.grid);
            record.wav_sha256 = zav_worker::sha256_hex(audio);
            record.grid_sha256 = zav_worker::sha256_hex(grid);
            const json result = json::parse(gunzip(read_bytes(folder / "result.json.gz")));
            // Ties the stored result to this recording by digest. A result without the field gives
            // an empty string, which never equals a digest, so it is refused too.
            if (result.value("input_sha256", "") != record.wav_sha256) {
                fail(std::string(key) + ": the baseline result was made from another recording");
            }
            record.tiers = parse_grid(grid)["tiers"];
            write(std::string(key) + ".wav", audio);
            write(std::string(key) + ".TextGrid", grid);
            natural.push_back(std::move(record));
        }
        json out = json::array();
        for (const NaturalCase& record : natural) {
            if (record.tiers.size() < 2) fail(record.key + ": the TextGrid has fewer than two tiers");
            // Stays null when the first tier has no labelled interval that starts early enough.
            // Otherwise it is the middle of the first such interval: 0.2 to 0.65 would give 0.425.
            json time = nullptr;
            for (const auto& interval : record.tiers[0].value("intervals", ordered_json::array())) {
                const double xmin = interval["xmin"], xmax = interval["xmax"];
                if (!interval["text"].get<std::string>().empty() && xmin < TEXT_START_LIMIT) {
                    time = (xmin + xmax) / 2;
                    break;
                }
            }
            out.push_back({{"case", record.key}, {"word", record.tiers[0]["name"]}, {"phone", record.tiers[1]["name"]}, {"time", time}});
        }
        return out;
    }

    // Goes through the cases natural_setup recorded; with none recorded the report is an empty
    // list. Each case needs its source files unchanged, a saved TextGrid named from the key and
    // SAVE_SUFFIX, and the marker text as the whole label of an interval in the first tier. The
    // report is written only after every case has passed.
    json natural_verify() {
        json report = json::array();
        for (const NaturalCase& record : natural) {
            if (file_digest(record.wav) != record.wav_sha256 || file_digest(record.grid) != record.grid_sha256) {
                fail(record.key + ": a source file changed");
            }
            const ordered_json saved = parse_grid(read_bytes(inputs / (record.key + SAVE_SUFFIX + ".TextGrid")));
            bool found = false;
            if (!saved["tiers"].empty()) {
                for (const auto& interval : saved["tiers"][0].value("intervals", ordered_json::array())) {
                    if (interval["text"] == "M12验证 æ") found = true;
                }
            }
            if (!found) fail("");
            report.push_back({{"case", record.key}, {"source_hashes_unchanged", true}, {"tiers", saved["tiers"].size()},
                              {"saved_text_verified", true}});
        }
        std::ofstream out(output / "natural-report.json", std::ios::binary | std::ios::trunc);
        out << report.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
        if (!out) fail("Cannot write natural-report.json");
        return report;
    }

    json inspect() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(inputs)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        json grids = json::object(), hashes = json::object();
        for (const std::string& name : names) {
            const fs::path path = inputs / name;
            // Folders stay in the files list but get no digest. The suffix test below is
            // case-sensitive, so only names ending in exactly .TextGrid are parsed.
            if (!fs::is_regular_file(path)) continue;
            const std::string bytes = read_bytes(path);
            hashes[name] = zav_worker::sha256_hex(bytes);
            if (name.ends_with(".TextGrid")) grids[name] = parse_grid(bytes);
        }
        return {{"files", names}, {"lip_offset", lip_offset(read_bytes(inputs / "audio_recording.pkl"))},
                {"grids", grids}, {"hashes", hashes}};
    }

    // Alters the saved TextGrid on disk behind the page's back. Every "ba2" becomes "external",
    // which changes the file's digest; a separate phone label "a2" does not match.
    json external_change() {
        const fs::path saved = inputs / (std::string("audio_recording") + SAVE_SUFFIX + ".TextGrid");
        std::error_code error;
        if (!fs::is_regular_file(saved, error)) fail("The page has not saved " + saved.filename().string() + " yet");
        std::string text = read_bytes(saved);
        replace_all(text, "ba2", "external");
        write_bytes(saved, text);
        return true;
    }
};

Bridge::Bridge(fs::path root, fs::path output) : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
    state_->output = std::move(output);
    // The files must exist before the grant below, which is for the folder that fixtures creates.
    state_->inputs = fixtures(state_->output);
    state_->tasks = std::make_unique<TaskBridge>(state_->provider, state_->service);
    const fs::path inputs = state_->inputs;
    // The callback stands where a folder dialog would be and returns the inputs path at once. It
    // holds its own copy of the path.
    const auto grant = state_->provider.choose("input", [inputs] { return std::optional<fs::path>(inputs); });
    if (!grant) fail("The inputs folder could not be granted");
    state_->grant = *grant;
}

Bridge::~Bridge() { close(); }

const fs::path& Bridge::output() const { return state_->output; }

// May be called twice: main closes the bridge explicitly and the destructor calls this again, so
// the flag lets provider.close() run once.
void Bridge::close() {
    if (state_->closed) return;
    state_->closed = true;
    state_->provider.close();
}

// The request must be a JSON object, which main checks first, since value() throws on other types.
// Failures are reported by throwing; main turns them into error answers.
json Bridge::handle(const json& request) {
    State& s = *state_;
    const std::string op = request.value("op", "");
    // Returns the grant taken in the constructor, so repeated calls give the same id.
    if (op == "choose") return {{"id", s.grant.id}, {"label", s.grant.label}, {"purpose", s.grant.purpose}};
    if (op == "r1_setup") return s.r1_setup();
    if (op == "r1_inspect") return s.r1_inspect();
    if (op == "r2_setup") return s.r2_setup();
    if (op == "r3_setup") return s.r3_setup();
    if (op == "natural") return s.natural_setup();
    if (op == "natural_verify") return s.natural_verify();
    if (op == "inspect") return s.inspect();
    if (op == "external_change") return s.external_change();
    if (op == "read") {
        const auto [bytes, digest] = s.provider.read(text_field(request, "id"));
        return {{"base64", base64_standard(bytes)}, {"sha256", digest}};
    }
    json envelope = request;
    // rpc_id belongs to the line protocol of main, not to the operation, so it is taken out of a
    // copy before the envelope is passed on.
    envelope.erase("rpc_id");
    return s.tasks->invoke(envelope);
}

int main(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
    fs::path root = bundle_root();
    for (std::size_t k = 0; k < args.size(); ++k) {
        // A --root without a value falls to the usage branch and returns 2; when the option is
        // repeated, the last one counts.
        if (args[k] == "--root" && k + 1 < args.size()) {
            root = fs::absolute(args[++k]);
        } else {
            std::cerr << "usage: zav-devtools m12-ui-bridge [--root DIR]\n";
            return 2;
        }
    }
    // The random part gives each run its own folder, which fixtures needs because it refuses an
    // existing inputs folder.
    const fs::path output = root / "output" / "validation" / "m12-ui" / random_hex(16);
    Bridge bridge(root, output);
    const auto send = [&out](const json& line) {
        // Compact output escapes line breaks inside strings, so each answer stays on one line.
        // Invalid UTF-8, for example in an error text, is replaced instead of making dump throw,
        // and the flush lets a waiting reader see the answer at once.
        out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        out.flush();
    };
    // Sent only after the constructor has written the files and taken the grant, so a reader that
    // waits for it can send requests straight away.
    send({{"ready", true}, {"out", output.string()}});
    std::string line;
    while (std::getline(in, line)) {
        // Stays null until the rpc_id has been read, so a line that is not JSON or lacks the id is
        // answered with a null id.
        json id = nullptr;
        try {
            const json request = json::parse(line);
            // shutdown needs no rpc_id and gets no answer. The end of the input leaves the loop as
            // well, and both ways reach the close below.
            if (request.is_object() && request.value("op", json()) == "shutdown") break;
            if (!request.is_object() || !request.contains("rpc_id")) fail("A request needs an rpc_id");
            id = request["rpc_id"];
            // handle finishes before anything is written, so a request that throws produces just
            // the error line, and the loop goes on with the next one.
            send({{"id", id}, {"value", bridge.handle(request)}});
        } catch (const std::exception& failure) {
            send({{"id", id}, {"error", failure.what()}});
        }
    }
    bridge.close();
    return 0;
}

}  // namespace zav_desktop::m12_ui_bridge
