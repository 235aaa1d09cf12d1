#pragma once
// Praat resynthesis of pitch manipulation: the F0 track of a sound and the
// overlap-add resynthesis of a segment under an edited F0 curve.
//
// The signal steps are Praat's own commands, run by the praat program from
// the fixed scripts below. This layer starts no process and touches no
// file: it reaches the program through a PraatRunner port, handing sounds
// and point lists over as bytes and reading back the WAV files and pitch
// tracks the scripts write. User text never enters a script; values travel
// as form arguments, as files, or as numbers the code writes into a script
// in their shortest exact text. Praat's overlap-add draws random numbers
// (for unvoiced stretches when the duration changes); every script seeds
// them with SCRIPT_SEED before each output, so one request always gives the
// same bytes.
//
//   Output source = describe(runner, wav_bytes);   // the sound and its F0 track
//   F0Track f0 = source.track;
//   Output out = synthesize_from_pitch(runner, source, f0.times, edited, 0.3, 0.8, 1.0);
//   // out.sound.file: the WAV Praat wrote (16-bit PCM); out.track: its F0 read back
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace phonetic_core::manipulation {

// A failure of the praat program or of one of its commands.
class PraatFailure : public std::runtime_error {
public:
    explicit PraatFailure(const std::string& what) : std::runtime_error(what) {}
};

// A sound as Praat reads it: the bytes of its file and what Praat says of it.
struct Sound {
    std::vector<std::uint8_t> file;
    double rate = 0.0;
    std::int64_t samples = 0;
    std::int64_t channels = 0;
    double xmin = 0.0;
    double xmax = 0.0;
};

// Frame times and the F0 of each frame's selected candidate (0: unvoiced).
struct F0Track {
    std::vector<double> times;
    std::vector<double> f0;
};

// One resynthesised sound and the F0 track of the WAV it was stored as.
struct Output {
    Sound sound;
    F0Track track;
};

// A fixed script: its name (for diagnostics) and text.
struct PraatScript {
    std::string_view name;
    std::string text;
};

// A file handed to a script: its bytes and the suffix its name carries.
struct PraatInput {
    std::string_view suffix;
    std::span<const std::uint8_t> bytes;
};

// Hands over (and removes) a file the script wrote into its folder.
using TakeFile = std::function<std::vector<std::uint8_t>(std::string_view name)>;
// Called for every line the script writes to its standard output, as the
// line arrives; files the line names can be taken at once.
using LineHandler = std::function<void(std::string_view line, const TakeFile& take)>;

// One run of a script with its inputs and values.
struct PraatJob {
    PraatScript script;
    std::vector<PraatInput> inputs;
    std::vector<std::string> values;
};

// A line of the job with index `job` (see PraatRunner::run_each).
using JobLineHandler = std::function<void(std::size_t job, std::string_view line, const TakeFile& take)>;

// The praat program. A script's form receives, in this order: the folder it
// writes into, the paths of the input files, then `values`. Any failure of
// the program (its exit status, a refused command, a bound) is a
// PraatFailure; a failure thrown by `on_line` passes out unchanged after
// the program was stopped.
class PraatRunner {
public:
    virtual ~PraatRunner() = default;
    virtual void run(const PraatScript& script, const std::vector<PraatInput>& inputs,
                     const std::vector<std::string>& values, const LineHandler& on_line) = 0;
    // The program's version text ("Praat 6.3.07 ...").
    virtual std::string version() = 0;
    // How many runs of the program run_each lets go at once.
    virtual std::size_t parallel_runs() { return 1; }
    // Runs every job as `run` does, as many at once as parallel_runs() says.
    // `on_line` is called for one line at a time, never concurrently, each
    // job's lines in their order; the first failure (of a run or of
    // `on_line`) stops the other runs and passes out. This one runs the jobs
    // one after the other.
    virtual void run_each(const std::vector<PraatJob>& jobs, const JobLineHandler& on_line);
};

inline constexpr int SCRIPT_SEED = 8108;

// Numbers as form arguments: the shortest text that reads back exactly.
std::string praat_number(double value);

// The pitch analysis every script runs: To Pitch (ac) with the automatic
// time step, floor 75 Hz and ceiling 600 Hz, saved as a short text file.
// The track in such a file (m08_praat_error when it is malformed).
F0Track parse_pitch_text(std::span<const std::uint8_t> text);

// The sound in `file` as Praat reads it (its rate, samples, channels and
// time domain) with its F0 track, in one run of the program; PraatFailure
// when Praat cannot read it.
Output describe(PraatRunner& runner, std::vector<std::uint8_t> file);

// The F0 track of the sound.
F0Track track(PraatRunner& runner, const Sound& sound);

// The PitchTier points of a segment edit: every frame in [xmin, xmax], in
// frame order, whose edited value is above 0.
std::vector<std::pair<double, double>> segment_points(const std::vector<double>& times,
                                                      const std::vector<double>& modified_f0, double xmin,
                                                      double xmax);

// A tab-separated point table (header "time\tf0", numbers exact) for the
// scripts.
std::string point_table(const std::vector<std::pair<double, double>>& points);

// The segment [xmin, xmax] resynthesised under the edited curve; a speed
// that is changed (beyond CHANGE_TOLERANCE) scales the duration by 1/speed.
Output synthesize_from_pitch(PraatRunner& runner, const Sound& snd, const std::vector<double>& times,
                             const std::vector<double>& modified_f0, double xmin, double xmax, double speed = 1.0);

// The fixed scripts, exposed for the program's own checks.
const PraatScript& describe_script();
const PraatScript& synthesize_script();

// Reads the "sound <wav> <track> <rate> <samples> <channels> <xmin> <xmax>"
// line a script writes after storing a sound, taking both files.
Output take_output(std::string_view line, const TakeFile& take);

// The procedure every script ends with: stores a sound as WAV and writes its
// read-back track and the line take_output reads.
std::string_view store_procedure();

}  // namespace phonetic_core::manipulation
