#include "phonetic_core/manipulation/m08_synthesis.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "phonetic_core/manipulation/m08_rules.h"

namespace phonetic_core::manipulation {

namespace {

constexpr std::string_view STORE_PROCEDURE = R"(
procedure store: .sound, .folder$, .name$
    selectObject: .sound
    Save as WAV file: .folder$ + "/" + .name$ + ".wav"
    .back = Read from file: .folder$ + "/" + .name$ + ".wav"
    .rate = Get sampling frequency
    .n = Get number of samples
    .ch = Get number of channels
    .xmin = Get start time
    .xmax = Get end time
    .pitch = To Pitch: 0, 75, 600
    Save as short text file: .folder$ + "/" + .name$ + ".pitch"
    removeObject: .pitch, .back
    appendInfoLine: "sound ", .name$, ".wav ", .name$, ".pitch ", fixed$(.rate, 6), " ", .n, " ", .ch, " ", fixed$(.xmin, 17), " ", fixed$(.xmax, 17)
endproc
)";

const PraatScript DESCRIBE{"m08_describe", R"(form Pitch manipulation source
    sentence Folder
    sentence Sound_path
endform
sound = Read from file: sound_path$
rate = Get sampling frequency
n = Get number of samples
ch = Get number of channels
xmin = Get start time
xmax = Get end time
pitch = To Pitch: 0, 75, 600
Save as short text file: folder$ + "/source.pitch"
writeInfoLine: "source source.pitch ", fixed$(rate, 6), " ", n, " ", ch, " ", fixed$(xmin, 17), " ", fixed$(xmax, 17)
)"};

const PraatScript SYNTHESIZE{"m08_synthesize", std::string(R"(form Pitch manipulation segment
    sentence Folder
    sentence Sound_path
    sentence Points_path
    integer Points 0
    real Xmin 0
    real Xmax 1
    real Duration_factor 0
endform
random_initializeWithSeedUnsafelyButPredictably: 8108
sound = Read from file: sound_path$
part = Extract part: xmin, xmax, "rectangular", 1, "yes"
tier = Create PitchTier: "modified", xmin, xmax
if points > 0
    table = Read Table from tab-separated file: points_path$
    for i to points
        selectObject: table
        t = Get value: i, "time"
        f = Get value: i, "f0"
        selectObject: tier
        Add point: t, f
    endfor
endif
selectObject: part
manipulation = To Manipulation: 0.01, 75, 600
selectObject: manipulation, tier
Replace pitch tier
if duration_factor > 0
    duration = Create DurationTier: "duration", xmin, xmax
    Add point: xmin, duration_factor
    selectObject: manipulation, duration
    Replace duration tier
endif
selectObject: manipulation
result = Get resynthesis (overlap-add)
@store: result, folder$, "out"
)") + std::string(STORE_PROCEDURE)};

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t begin = at;
        while (at < line.size() && line[at] != ' ') ++at;
        if (at > begin) out.push_back(line.substr(begin, at - begin));
    }
    return out;
}

double number(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        throw PraatFailure("unreadable number in praat output");
    }
    return value;
}

std::int64_t whole(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) throw PraatFailure("unreadable count in praat output");
    return value;
}

// Fills the sound's description from the five numbers after `skip` words.
void read_description(Sound& sound, const std::vector<std::string_view>& w, std::size_t skip) {
    if (w.size() != skip + 5) throw PraatFailure("unexpected praat output line");
    sound.rate = number(w[skip]);
    sound.samples = whole(w[skip + 1]);
    sound.channels = whole(w[skip + 2]);
    sound.xmin = number(w[skip + 3]);
    sound.xmax = number(w[skip + 4]);
}

}  // namespace

void PraatRunner::run_each(const std::vector<PraatJob>& jobs, const JobLineHandler& on_line) {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        run(jobs[j].script, jobs[j].inputs, jobs[j].values,
            [&](std::string_view line, const TakeFile& take) { on_line(j, line, take); });
    }
}

std::string praat_number(double value) {
    if (!std::isfinite(value)) throw ManipulationError("m08_nonfinite");
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string_view store_procedure() { return STORE_PROCEDURE; }
const PraatScript& describe_script() { return DESCRIBE; }
const PraatScript& synthesize_script() { return SYNTHESIZE; }

F0Track parse_pitch_text(std::span<const std::uint8_t> text) {
    // Short text layout: the file type and class lines, then xmin, xmax, nx,
    // dx, x1, ceiling, maxnCandidates; per frame its intensity, its number
    // of candidates and each candidate's frequency and strength. The first
    // candidate is the selected one (frequency 0 when unvoiced).
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line;
    std::vector<std::string> items;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.starts_with("File type") || line.starts_with("Object class")) continue;
        items.push_back(line);
    }
    std::size_t at = 0;
    const auto next = [&]() -> std::string_view {
        if (at >= items.size()) throw PraatFailure("truncated pitch file");
        return items[at++];
    };
    next();  // xmin
    next();  // xmax
    const std::int64_t nx = whole(next());
    const double dx = number(next());
    const double x1 = number(next());
    next();  // ceiling
    next();  // maximum number of candidates
    if (nx < 0) throw PraatFailure("negative frame count");
    F0Track track;
    track.times.reserve(static_cast<std::size_t>(nx));
    track.f0.reserve(static_cast<std::size_t>(nx));
    for (std::int64_t i = 0; i < nx; ++i) {
        next();  // intensity
        const std::int64_t candidates = whole(next());
        if (candidates < 1) throw PraatFailure("frame without candidates");
        const double frequency = number(next());
        next();  // strength
        for (std::int64_t c = 1; c < candidates; ++c) {
            next();
            next();
        }
        track.times.push_back(x1 + static_cast<double>(i) * dx);
        track.f0.push_back(frequency);
    }
    return track;
}

Output describe(PraatRunner& runner, std::vector<std::uint8_t> file) {
    Output out;
    bool seen = false;
    runner.run(DESCRIBE, {{".wav", file}}, {}, [&](std::string_view line, const TakeFile& take) {
        const auto w = words(line);
        if (w.empty() || w[0] != "source") return;
        read_description(out.sound, w, 2);
        const auto pitch = take(w[1]);
        out.track = parse_pitch_text(pitch);
        seen = true;
    });
    if (!seen) throw PraatFailure("praat described no sound");
    out.sound.file = std::move(file);
    return out;
}

F0Track track(PraatRunner& runner, const Sound& sound) { return describe(runner, sound.file).track; }

std::vector<std::pair<double, double>> segment_points(const std::vector<double>& times,
                                                      const std::vector<double>& modified_f0, double xmin,
                                                      double xmax) {
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < times.size() && i < modified_f0.size(); ++i) {
        if (times[i] >= xmin && times[i] <= xmax && modified_f0[i] > 0.0) points.emplace_back(times[i], modified_f0[i]);
    }
    return points;
}

std::string point_table(const std::vector<std::pair<double, double>>& points) {
    std::string text = "time\tf0\n";
    for (const auto& [t, f] : points) text += praat_number(t) + "\t" + praat_number(f) + "\n";
    return text;
}

Output take_output(std::string_view line, const TakeFile& take) {
    const auto w = words(line);
    if (w.size() < 3 || w[0] != "sound") throw PraatFailure("unexpected praat output line");
    Output out;
    read_description(out.sound, w, 3);
    out.sound.file = take(w[1]);
    const auto pitch = take(w[2]);
    out.track = parse_pitch_text(pitch);
    return out;
}

Output synthesize_from_pitch(PraatRunner& runner, const Sound& snd, const std::vector<double>& times,
                             const std::vector<double>& modified_f0, double xmin, double xmax, double speed) {
    const auto points = segment_points(times, modified_f0, xmin, xmax);
    const std::string table = point_table(points);
    const std::span<const std::uint8_t> table_bytes(reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
    const double factor = changed(speed, 1.0) ? 1.0 / speed : 0.0;
    Output out;
    bool seen = false;
    runner.run(SYNTHESIZE, {{".wav", snd.file}, {".tsv", table_bytes}},
               {std::to_string(points.size()), praat_number(xmin), praat_number(xmax), praat_number(factor)},
               [&](std::string_view line, const TakeFile& take) {
                   if (!line.starts_with("sound ")) return;
                   out = take_output(line, take);
                   seen = true;
               });
    if (!seen) throw PraatFailure("praat wrote no sound");
    return out;
}

}  // namespace phonetic_core::manipulation
