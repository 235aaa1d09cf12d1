#pragma once
// The annotation test bridge: fixture folders for the annotation page's
// tests, and a JSON-lines program (`zav-devtools m12-ui-bridge`) through
// which an outside browser-driven test works the annotation page's file
// operations on a real granted-file provider and task bridge, without the
// desktop window, a job database or a local service.
//
//   const fs::path inputs = m12_ui_bridge::fixtures(output);   // the annotation check's inputs too
//
// Wire (UTF-8, one JSON object a line, flushed at once): first the ready
// line {"ready": true, "out": <folder>}; then for each request
// {"op", "rpc_id", ...} the reply {"id": rpc_id, "value": ...} or, after any
// failure, {"id": rpc_id or null, "error": text}. `shutdown` (or the end of
// input) ends the loop without a reply. Operations: choose, r1_setup,
// r1_inspect, r2_setup, r3_setup, natural, natural_verify, read, inspect,
// external_change; any other op goes to the task bridge as it is.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop::m12_ui_bridge {

inline constexpr int SAMPLE_RATE = 16'000;
inline constexpr const char* SAVE_SUFFIX = "_自动保存";
inline constexpr const char* LONG_CASE_VARIABLE = "ZAV_M12_LONG_CASE";
// The natural cases' baseline below the root.
inline constexpr const char* NATURAL_BASELINE = "output/validation/p03/20260909-165413";

// The 2.0-second mono recording at 16 kHz as 32-bit float WAVE: a 180 Hz
// tone of amplitude 0.4 while 0.23 < t < 0.62 or 0.83 < t < 1.18 s, exact
// zeros elsewhere.
std::string fixture_wav();
// The fixture TextGrid (words, phones, events), short text form, one token
// a line, final line feed.
std::string fixture_textgrid();
// The legacy lip record (a protocol-4 pickle of our own writer): 60 frames
// of relative_times, open, outer_width, landmarks (60 × 3 × 2) and metadata
// with lip_manual_offset 0.007 and session "preserve".
std::string legacy_lip_record();

// Writes the fixture set into `output` (created with its parents): the
// folder `inputs` (which must not exist yet) with the two recordings, their
// TextGrids, the .lab and the legacy lip file, and beside it
// reference.TextGrid and custom.dict. Answers the inputs folder.
std::filesystem::path fixtures(const std::filesystem::path& output);
// The annotation check's level files: "r1 空白.wav" (a copy of the
// recording) and an empty "r1 空白.TextGrid".
void level_files(const std::filesystem::path& inputs);

// The TextGrid bytes (UTF-8 with or without a mark, or UTF-16 with its
// mark) parsed losslessly: {"xmin", "xmax", "tiers": [{"name", "intervals"
// or "points"}]}. Throws on anything that does not parse.
nlohmann::ordered_json parse_grid(const std::string& bytes);
// metadata → lip_manual_offset of a legacy lip file's bytes.
double lip_offset(const std::string& pickle);

class Bridge {
public:
    // Creates `output`, writes the fixtures and grants `inputs` for "input".
    Bridge(std::filesystem::path root, std::filesystem::path output);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const std::filesystem::path& output() const;
    // One request's value; throws on any failure (the loop answers it).
    nlohmann::json handle(const nlohmann::json& request);
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The program: `args` after the subcommand ("--root DIR" optional, default
// the source tree's root). Answers the exit status.
int main(const std::vector<std::string>& args, std::istream& in, std::ostream& out);

}  // namespace zav_desktop::m12_ui_bridge
