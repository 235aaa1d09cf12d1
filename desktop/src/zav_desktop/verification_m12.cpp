/*
 * Runs the annotation page check and judges it by the files it leaves on disk as well as by what
 * the window reports. verify_m12 prepares a new output folder with its fixtures, opens a hidden
 * window through open_check_window, and calls m12_read_back only if no error was recorded. All
 * stages share one JSON report, which is written whether the check passes or fails. Levels are
 * cumulative: a higher one adds conditions to those of the lower ones. open_check_window loads the
 * window module at run time and is also used by the vocal-tract check.
 */
#include "zav_desktop/verification_m12.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/m12_ui_bridge.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/shell_interface.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_m02_m09.h"
#include "zav_worker/local_acoustic_files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace zav_desktop::verification {

namespace {

constexpr const char* SAVED_GRID = "audio_recording_自动保存.TextGrid";
constexpr const char* R1_SAVED_GRID = "r1 空白_自动保存.TextGrid";
// The same offset is expected in two places, the legacy pickle file and the downloaded JSON.
constexpr double LIP_OFFSET = -0.021;
constexpr double SEQUENCE_GAP = 0.001;
// Two times rounded to six decimals can shift their difference by up to 1e-6. This bound sits just
// above that and accepts gaps from 0.0009989 to 0.0010011 s.
constexpr double SEQUENCE_TOLERANCE = 1.1e-6;

// A read-back condition that does not hold.
class ReadBackFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Being noreturn, a call ends the read-back at the first broken condition, and the code after it
// may rely on that condition.
[[noreturn]] void refuse(const std::string& text) { throw ReadBackFailure(text); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("Cannot read " + path.filename().string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The non-empty intervals of tier `k`.
std::vector<ordered_json> marked(const ordered_json& grid, std::size_t k) {
    // Tiers are indexed from 0 here but counted from 1 in the message, so k = 1 is reported as
    // tier 2.
    if (grid["tiers"].size() <= k) refuse("The saved TextGrid has no tier " + std::to_string(k + 1));
    std::vector<ordered_json> out;
    for (const auto& interval : grid["tiers"][k].value("intervals", ordered_json::array())) {
        // Only a truly empty text is left out; a label made of spaces still counts as marked and
        // would show up in the comparisons.
        if (!interval["text"].get<std::string>().empty()) out.push_back(interval);
    }
    return out;
}

std::vector<std::string> texts(const std::vector<ordered_json>& intervals) {
    std::vector<std::string> out;
    for (const auto& interval : intervals) out.push_back(interval["text"]);
    return out;
}

// Builds the form used in failure messages: "zh" and "e4" become "[zh, e4]", and no items become
// "[]".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return "[" + out + "]";
}

// Looks for the module beside the executable first, then in its _internal folder. If neither has
// it, the second path goes to dlopen, whose error text names the problem.
VerifyWindowRun load_window_entry() {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    fs::path module = executable.parent_path() / SHELL_MODULE_NAME;
    if (!fs::exists(module)) module = executable.parent_path() / "_internal" / SHELL_MODULE_NAME;
    // RTLD_NOW resolves the module's functions at load time, so a missing one fails here with a
    // message and not in the middle of a check. The handle is never closed, since the returned
    // function pointer is only valid while the module stays loaded.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, and building a string from null is undefined, hence the
        // fallback text.
        const char* why = ::dlerror();
        throw CheckFailure("The desktop window module cannot be loaded: " + std::string(why ? why : "unknown"));
    }
    void* entry = ::dlsym(handle, VERIFY_WINDOW_ENTRY_SYMBOL);
    if (entry == nullptr) throw CheckFailure("The desktop window module has no verification entry");
    return reinterpret_cast<VerifyWindowRun>(entry);
}

}  // namespace

// Fills in the parts of the launch that are the same for each check, runs the window and throws
// CheckFailure if it reports a non-zero status. The caller sets the check name, size, options and
// output beforehand; the output folder is needed here for the default web profile.
void open_check_window(VerifyWindowLaunch& launch, const DesktopServiceOptions& options, const fs::path& bundle,
                       json& report) {
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A platform named in QT_QPA_PLATFORM is enough by itself: "offscreen" passes with no display
    // at all.
    if ((display == nullptr || *display == '\0') && (platform == nullptr || *platform == '\0') &&
        std::getenv("WAYLAND_DISPLAY") == nullptr) {
        throw CheckFailure(std::string(NO_DISPLAY));
    }
    launch.shell.frontend = bundle / FRONTEND_FOLDER;
    if (!fs::is_regular_file(launch.shell.frontend / "index.html")) throw CheckFailure(std::string(FRONTEND_MISSING));
    launch.shell.executable = fs::read_symlink("/proc/self/exe");
    launch.shell.packaged = !is_development_layout(bundle);
    // A profile location chosen by the caller is kept; otherwise the web profile goes inside the
    // output folder, apart from other runs.
    if (!launch.shell.profile_storage) launch.shell.profile_storage = launch.output / "web-profile";
    // The launch receives a plain pointer to this local string, so that pointer is valid only
    // until this function returns.
    std::string failure;
    launch.report = &report;
    launch.failure = &failure;
    // The options are captured by copy, so the services can be started whenever the window asks
    // for them.
    launch.shell.services = [options]() -> std::unique_ptr<ShellServices> { return start_desktop_services(options); };
    if (load_window_entry()(&launch) != 0) throw CheckFailure(failure.empty() ? "The test window failed" : failure);
}

// Throws at the first condition that fails. Each flag is set only after its group of conditions
// holds, so the report of a failed run shows how far the read-back came.
void m12_read_back(const fs::path& output, int level, json& report) {
    const fs::path inputs = output / "inputs";
    // 1 and 2: the page's own save and the lip offset written into the legacy file.
    const std::string saved = read_file(inputs / SAVED_GRID);
    const ordered_json grid = m12_ui_bridge::parse_grid(saved);
    const auto words = marked(grid, 0);
    const auto word_texts = texts(words);
    if (std::find(word_texts.begin(), word_texts.end(), "Qt 中文 æ") == word_texts.end()) {
        refuse(std::string(SAVED_GRID) + ": no interval of the first tier reads \"Qt 中文 æ\": " + listed(word_texts));
    }
    const double offset = m12_ui_bridge::lip_offset(read_file(inputs / "audio_recording.pkl"));
    if (std::abs(offset - LIP_OFFSET) > 1e-9) refuse("audio_recording.pkl: lip_manual_offset is " + std::to_string(offset));
    report["actual_output_readback"] = true;

    // 3: the downloads through the save dialog.
    if (read_file(output / "qt-download.TextGrid") != saved) refuse("qt-download.TextGrid differs from " + std::string(SAVED_GRID));
    // Broken JSON becomes a discarded value here, so it ends in the same refusal as a missing
    // field. Each nesting level is tested before it is indexed because the document is const.
    const json lip = json::parse(read_file(output / "qt-download.lip.json"), nullptr, false);
    const json* shown = nullptr;
    if (lip.is_object() && lip.contains("data") && lip["data"].is_object() && lip["data"].contains("metadata")) {
        const json& metadata = lip["data"]["metadata"];
        if (metadata.is_object() && metadata.contains("lip_manual_offset")) shown = &metadata["lip_manual_offset"];
    }
    // The null test must come first, since the pointer stays null when any level of the path is
    // absent.
    if (shown == nullptr || !shown->is_number() || std::abs(shown->get<double>() - LIP_OFFSET) > 1e-9) {
        refuse("qt-download.lip.json: data.metadata.lip_manual_offset is not -0.021");
    }
    report["native_download_readback"] = true;
    // Level 0 ends here; the blank TextGrid read below is prepared only from level 1 on.
    if (level < 1) return;

    // 4: the blank TextGrid's new tiers, marked in sequence.
    const ordered_json r1 = m12_ui_bridge::parse_grid(read_file(inputs / R1_SAVED_GRID));
    const auto syllables = marked(r1, 0);
    const auto phones = marked(r1, 1);
    // From level 3 the second word's single phone "shi4" is expected as the two phones "sh" and
    // "ii4", and a third word with its own phone follows. That makes three words and five phones
    // in place of two and three.
    const std::vector<std::string> want_words =
        level >= 3 ? std::vector<std::string>{"zhe4", "shi4", "R3 新增"} : std::vector<std::string>{"zhe4", "shi4"};
    const std::vector<std::string> want_phones = level >= 3 ? std::vector<std::string>{"zh", "e4", "sh", "ii4", "r3 新增"}
                                                            : std::vector<std::string>{"zh", "e4", "shi4"};
    // These two comparisons also guard the fixed indexes below: once they pass, there are at least
    // two words and three phones, and at level 3 three words and five phones.
    if (texts(syllables) != want_words) refuse("r1 words " + listed(texts(syllables)) + ", expected " + listed(want_words));
    if (texts(phones) != want_phones) refuse("r1 phones " + listed(texts(phones)) + ", expected " + listed(want_phones));
    // The first word covers phones 0 and 1. Its bounds are compared exactly, because the tiers
    // must share the same boundary values and not merely close ones.
    const double word_start = syllables[0]["xmin"], word_end = syllables[0]["xmax"];
    if (phones[0]["xmin"].get<double>() != word_start || phones[1]["xmax"].get<double>() != word_end) {
        refuse("r1: the first word's phones do not share its bounds");
    }
    // The gap runs from the end of the first word to the start of the second: an end of 0.5 s and
    // a start of 0.501 s pass.
    const double gap = syllables[1]["xmin"].get<double>() - word_end;
    if (std::abs(gap - SEQUENCE_GAP) > SEQUENCE_TOLERANCE) refuse("r1: the second word starts " + std::to_string(gap) + " s after the first");
    std::error_code error;
    // The blank source must still be zero bytes, as the save goes to a separate file. If the file
    // is missing, file_size reports an error and returns a non-zero value, which is refused too.
    if (fs::file_size(inputs / "r1 空白.TextGrid", error) != 0 || error) refuse("r1 空白.TextGrid was written");
    report["r1_sequence_and_1ms_save_readback"] = true;
    if (r1["tiers"][0]["name"] != "音节" || r1["tiers"][1]["name"] != "音素") {
        refuse("r1: the tiers are named " + r1["tiers"][0]["name"].get<std::string>() + " and " +
               r1["tiers"][1]["name"].get<std::string>());
    }
    if (level >= 2) report["r2_named_layers_layout_and_linked_selection"] = true;
    if (level < 3) return;

    // 5: zoom restored, manual annotation, and the phone splits.
    if (report.value("view_zoom_factor", 0.0) != 1.0) refuse("r3: the web view's zoom factor is not 1");
    // The third word may miss 1.3 s and 1.5 s by less than 0.01 s at either end, while the
    // comparisons after this one are exact.
    const double third_start = syllables[2]["xmin"], third_end = syllables[2]["xmax"];
    if (!(third_start > 1.29 && third_start < 1.31 && third_end > 1.49 && third_end < 1.51)) {
        refuse("r3: the third word lies at " + std::to_string(third_start) + "–" + std::to_string(third_end));
    }
    if (phones[4]["xmin"].get<double>() != third_start || phones[4]["xmax"].get<double>() != third_end) {
        refuse("r3: the fifth phone does not share the third word's bounds");
    }
    // The split point is the second word's middle, rounded to a microsecond: bounds of 0.501 and
    // 0.9 give 0.7005. The third phone, "sh", has to end exactly there.
    const double middle = std::round((syllables[1]["xmin"].get<double>() + syllables[1]["xmax"].get<double>()) / 2 * 1e6) / 1e6;
    if (phones[2]["xmax"].get<double>() != middle) refuse("r3: the third phone does not end at the second word's mid-point");
    // Reached only when the window part recorded no error and each condition above held; these
    // flags rest on both.
    for (const char* key : {"r3_native_ctrl_wheel_blocked_and_settings_scale", "r3_manual_annotation_and_chinese_filename",
                            "r3_native_shift_pan_equal_height_and_continuous_wave",
                            "r3_native_spectrum_selection_and_phone_split_modes"}) {
        report[key] = true;
    }
}

// Throws if the output folder exists or its set-up fails. From the outer try block on, failures go
// into the report and the result is 0 or 1.
int verify_m12(const fs::path& bundle, const fs::path& given, const zav_worker::WorkspacePaths& workspace, int level) {
    const fs::path output = fs::absolute(given).lexically_normal();
    // symlink_status does not follow links, so a dangling link at this path also counts as
    // existing and is refused.
    if (fs::exists(fs::symlink_status(output))) throw CheckFailure("Output folder already exists: " + output.string());
    fs::create_directories(output);
    // A file store the caller placed inside the new output folder starts empty.
    const fs::path store = fs::absolute(workspace.local_files_root).lexically_normal();
    // Only a store directly inside the output folder and not yet present is created; a store kept
    // elsewhere by the caller is left as it is.
    if (store.parent_path() == output && !fs::exists(store)) {
        fs::create_directory(store);
        zav_worker::initialize_local_files(store);
    }
    const fs::path inputs = m12_ui_bridge::fixtures(output);
    if (level >= 1) m12_ui_bridge::level_files(inputs);

    // Starts with failing values, so a run that stops early still writes a report with its basic
    // fields, and nothing reads as passed by default.
    json report = {{"success", false},
                   {"stages", json::array()},
                   {"frozen", !is_development_layout(bundle)},
                   {"executable", fs::read_symlink("/proc/self/exe").string()},
                   {"working_directory", fs::current_path().string()},
                   {"level", level},
                   {"error", nullptr},
                   {"view_diagnostics", nullptr},
                   {"actual_output_readback", false},
                   {"native_download_readback", false}};
    // These keys appear only at the levels that test them, so a missing key means not tested and
    // false means not reached or not passed.
    if (level >= 1) report["r1_sequence_and_1ms_save_readback"] = false;
    if (level >= 2) report["r2_named_layers_layout_and_linked_selection"] = false;
    const auto began = std::chrono::steady_clock::now();
    try {
        DesktopServiceOptions options;
        options.jobs_path = workspace.jobs_path.string();
        options.local_files_root = workspace.local_files_root.string();
        if (fs::is_regular_file(bundle / REAPER_PATH)) options.reaper_binary = (bundle / REAPER_PATH).string();
        // The science runtime where the desktop prepares it: the page's
        // spectrogram previews run in it.
        options.runtime_root = user_data_root();
        // The vocal-tract resources beside the program (a build's), else the package's.
        options.vocal_resources = vocal_resources_in({fs::read_symlink("/proc/self/exe").parent_path(), bundle});
        options.vocal_profile = output / "vocal-profile";
        VerifyWindowLaunch launch;
        launch.check = "m12";
        launch.output = output;
        launch.width = 1500;
        launch.height = 1050;
        launch.hidden = true;
        launch.options = {{"level", level}, {"inputs", inputs.string()}};
        // The window part records its stages and failure in the report
        // itself; a window that could not run at all is a failure here.
        try {
            open_check_window(launch, options, bundle, report);
        } catch (const CheckFailure& failure) {
            // An error already recorded by the window is kept, as it is closer to the cause than
            // the exception that follows it.
            if (report["error"].is_null()) report["error"] = failure.what();
        }
        if (report["error"].is_null()) {
            try {
                m12_read_back(output, level, report);
                // The only place where success becomes true, after both the window part and the
                // read-back have passed.
                report["success"] = true;
            } catch (const std::exception& failure) {
                report["error"] = std::string("ReadBackFailure: ") + failure.what();
            }
        }
    } catch (const std::exception& failure) {
        report["error"] = std::string(failure.what());
    }
    report["wall_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const fs::path path = output / "report.json";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Non-ASCII characters are escaped and invalid UTF-8 is replaced. Without the replacement, a
    // stray byte in an error text would make dump throw and the report would be lost.
    out << report.dump(2, ' ', true, json::error_handler_t::replace) << '\n';
    out.close();
    std::printf("%s\n", path.string().c_str());
    std::fflush(stdout);
    if (report["success"] == true) return 0;
    std::fprintf(stderr, "The annotation check failed: %s\n", report["error"].dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    return 1;
}

// Without arguments the command needs a source tree; with --root it accepts any layout and puts
// both the database and the output below that folder.
int m12_qt_main(const std::vector<std::string>& arguments) {
    const fs::path bundle = bundle_root();
    fs::path root = bundle;
    if (arguments.size() == 2 && arguments[0] == "--root") {
        root = fs::absolute(arguments[1]).lexically_normal();
    } else if (!arguments.empty() || !is_development_layout(bundle)) {
        std::fprintf(stderr, "usage: zav-devtools %s [--root DIR] (from a source tree)\n", std::string(M12_QT_COMMAND).c_str());
        return 2;
    }
    // The reviewed job database below `root` (the source tree unless given),
    // and a new empty file store inside the run's own folder.
    const fs::path database = root / REVIEWED_DATABASE;
    // This database lies outside the run's folder and is shared by successive runs; only the file
    // store is new each time.
    ensure_reviewed_database(database, bundle / MIGRATIONS_FOLDER);
    const std::string hex = random_hex(16);
    const fs::path output = root / M12_QT_FOLDER / hex;
    // The store is a direct child of the output folder, which is the case verify_m12 creates and
    // initializes itself. Level 0 leaves out the blank TextGrid and everything after it.
    return verify_m12(bundle, output, {.jobs_path = database, .local_files_root = output / "cache"}, 0);
}

}  // namespace zav_desktop::verification
