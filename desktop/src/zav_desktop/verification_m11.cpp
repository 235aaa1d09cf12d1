/*
 * Drives the aligner page check from its inputs to an exit status. verify_m11 refuses missing
 * inputs first, then builds an output folder of copies, records the digest of each file it only
 * reads, and opens a hidden window on that folder. While the window runs, it asks questions back
 * through launch.ask, which are answered from the job database and the saved TextGrids. Failures
 * before the report exists leave as exceptions; later ones are caught, printed and turned into
 * status 1. m11_check_main is the command-line way in and picks a new folder below the source
 * tree.
 */
#include "zav_desktop/verification_m11.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "phonetic_core/annotation/textgrid.h"
#include "phonetic_core/textgrid.h"
#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_artifacts.h"
#include "zav_desktop/verification_window.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/mfa/probe.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

namespace {

// Binary mode keeps the bytes as stored for the TextGrid decoder. A file that cannot be opened
// throws, because an empty string would look like an empty file.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CheckFailure("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The request of the newest alignment job of a workspace's job database,
// opened read-only.
json newest_alignment_request(const fs::path& jobs_path) {
    zav_worker::db::SqliteConnection db(jobs_path, zav_worker::db::SqliteMode::read_only);
    // Jobs with the same created_at are ordered by id, so the choice between them does not depend
    // on how SQLite happens to return rows.
    auto rows = db.prepare("SELECT snapshot FROM jobs ORDER BY created_at DESC, id DESC");
    while (rows.step()) {
        // Parsing without exceptions turns a malformed snapshot into a discarded value. That is
        // not an object, so the row is skipped and the search goes on to the next older job.
        const json snapshot = json::parse(rows.column(0).as<std::string>(), nullptr, false);
        if (snapshot.is_object() && snapshot.value("operation", "") == M11_JOB_OPERATION) {
            // The first match ends the search even if it carries no request; the caller then gets
            // null, not an older job's request.
            return snapshot.value("request", json());
        }
    }
    throw CheckFailure("The workspace has no alignment job");
}

// Compared as a suffix, so a tier named "speaker - words" counts as well as one named just
// "words".
constexpr std::string_view WORD_TIER_SUFFIX = "words";
constexpr std::string_view WHITESPACE = " \t\r\n\f\v";

}  // namespace

// Here `at` is the start of a word and `end` the whitespace after it. For " ni3  hao3\n" the pairs
// are 1 and 4, then 6 and 10, giving "ni3" and "hao3". A last word without trailing whitespace has
// no `end`, so it takes the rest of the text and stops the loop. Empty or blank text gives an
// empty list.
std::vector<std::string> transcript_words(std::string_view text) {
    std::vector<std::string> words;
    for (std::size_t at = text.find_first_not_of(WHITESPACE); at != std::string_view::npos;) {
        const std::size_t end = text.find_first_of(WHITESPACE, at);
        words.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? end : text.find_first_not_of(WHITESPACE, end);
    }
    return words;
}

std::vector<std::string> saved_word_labels(const fs::path& provenance_file) {
    const json provenance = json::parse(read_all(provenance_file), nullptr, false);
    // The order matters: the value is const, and operator[] on a const json object needs the key
    // to exist, so contains has to come first.
    if (!provenance.is_object() || !provenance.contains("inputs") || !provenance["inputs"].is_array() ||
        provenance["inputs"].empty()) {
        throw CheckFailure("The provenance names no inputs: " + provenance_file.string());
    }
    std::vector<std::string> labels;
    for (const json& input : provenance["inputs"]) {
        // An input that is not an object yields an empty name and is refused below. So is a name
        // with a folder in it: "sub/a.TextGrid" has the file name "a.TextGrid", which differs from
        // the whole.
        const std::string result = input.is_object() ? input.value("result", "") : "";
        // A result name is a plain file name beside the provenance.
        if (result.empty() || fs::path(result).filename() != fs::path(result)) {
            throw CheckFailure("A provenance input names no TextGrid: " + input.dump());
        }
        const fs::path grid = provenance_file.parent_path() / result;
        for (const auto& tier : phonetic_core::parse_textgrid(phonetic_core::annotation::decode_textgrid_bytes(read_all(grid)))) {
            if (!tier.name().ends_with(WORD_TIER_SUFFIX)) continue;
            for (const auto& interval : tier.intervals()) {
                // Blank intervals are dropped, but a kept label is stored as written, including
                // any spaces around it.
                if (interval.text.find_first_not_of(WHITESPACE) != std::string::npos) labels.push_back(interval.text);
            }
        }
    }
    return labels;
}

// One run per process: the component root variable is read here and later redirected to this run's
// copy, so a second call would take that copy as its source registry.
int verify_m11(const fs::path& bundle, const fs::path& output, const std::optional<fs::path>& lab) {
    // The window is hidden: Qt's offscreen platform without the GPU, unless
    // the environment chose otherwise.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing --mute-audio", 0);
    // Set-up 1 to 5: nothing of this exists without the handed-over
    // registry and the two resource files; then no report is written.
    const char* given = std::getenv("ZAV_M11_COMPONENT_ROOT");
    if (given == nullptr || *given == '\0') throw CheckFailure("ZAV_M11_COMPONENT_ROOT must name the aligner component folder");
    // The value is copied into a path here because the later setenv of the same variable may
    // invalidate the pointer from getenv.
    const fs::path source_registry = fs::absolute(given) / "registry.json";
    if (!fs::is_regular_file(source_registry)) throw CheckFailure("The component registry is missing: " + source_registry.string());
    const fs::path home = home_folder();
    const fs::path model = home / M11_MODEL;
    const fs::path dictionary = home / M11_DICTIONARY;
    for (const fs::path& resource : {model, dictionary}) {
        if (!fs::is_regular_file(resource)) throw CheckFailure("Aligner resource file is missing: " + resource.string());
    }
    // A transcript comes with its recording of the same name.
    std::optional<fs::path> lab_file, wav_file;
    json natural_words;
    if (lab) {
        lab_file = fs::absolute(*lab).lexically_normal();
        // For example /x/take1.lab gives /x/take1.wav; the recording must differ from the
        // transcript in its extension only.
        wav_file = fs::path(*lab_file).replace_extension(".wav");
        if (!fs::is_regular_file(*lab_file)) throw CheckFailure("The lab file is missing: " + lab_file->string());
        if (!fs::is_regular_file(*wav_file)) throw CheckFailure("The lab file's recording is missing: " + wav_file->string());
        // An empty transcript would match any result.
        natural_words = transcript_words(read_all(*lab_file));
        if (natural_words.empty()) throw CheckFailure("The lab file holds no words: " + lab_file->string());
    }
    // Every input has been checked by now, so a refusal above leaves no output folder behind.
    create_output(output);
    std::printf("%s\n", output.c_str());
    // Flushed at once so that a caller reading through a pipe learns the folder while the check is
    // still running.
    std::fflush(stdout);
    fs::create_directory(output / "components");
    fs::copy_file(source_registry, output / "components" / "registry.json");
    // Read before the window opens, so this text is the registry's starting state, whatever the
    // page later writes to the copy.
    const std::string registry_text = read_all(output / "components" / "registry.json");
    ::setenv("ZAV_M11_COMPONENT_ROOT", (output / "components").c_str(), 1);
    // The files this run only reads, by digest, to prove they stay as they were.
    std::map<fs::path, std::string> originals = {
        {model, verification_artifacts::file_sha256(model)},
        {dictionary, verification_artifacts::file_sha256(dictionary)},
        {source_registry, verification_artifacts::file_sha256(source_registry)}};
    if (lab_file) {
        originals[*lab_file] = verification_artifacts::file_sha256(*lab_file);
        originals[*wav_file] = verification_artifacts::file_sha256(*wav_file);
    }
    Report report(output, std::string(M11_SCOPE));
    // A reference into the report, so what is stored through it, before or after the window runs,
    // is what report.write() saves.
    json& value = report.value();
    value["expected"] = {{"model_sha256", originals.at(model)}, {"dictionary_sha256", originals.at(dictionary)}};
    try {
        fs::create_directory(output / "public");
        zav_worker::mfa::generate(output / "public", "a1");
        if (lab_file) {
            fs::create_directory(output / "natural");
            fs::copy_file(*lab_file, output / "natural" / lab_file->filename());
            fs::copy_file(*wav_file, output / "natural" / wav_file->filename());
        }
        fs::create_directory(output / "saved");
        // Set-up 6: the private workspace, without active jobs.
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        {
            // The inner block closes this connection before the window's services start on the
            // same database.
            zav_worker::db::SqliteConnection db(workspace.jobs_path, zav_worker::db::SqliteMode::read_only);
            auto active = db.prepare("SELECT count(*) FROM jobs WHERE state IN ('queued', 'running', 'cancel_requested')");
            if (!active.step() || active.column(0).as<std::int64_t>() != 0) throw CheckFailure("The workspace has active jobs");
        }
        // Set-up 7 on: the hidden test window on the aligner page, then the
        // page sequence (the window part).
        VerifyWindowLaunch launch;
        launch.check = "m11";
        launch.output = output;
        launch.width = 1920;
        launch.height = 1080;
        launch.hidden = true;
        launch.options = {{"model", model.string()},
                          {"dictionary", dictionary.string()},
                          {"public", (output / "public").string()},
                          {"saved", (output / "saved").string()},
                          {"registry", (output / "components" / "registry.json").string()},
                          {"registry_text", registry_text},
                          {"expected", value["expected"]}};
        if (lab_file) {
            launch.options["natural"] = (output / "natural").string();
            launch.options["natural_words"] = natural_words;
        }
        // The callback holds its own copy of the path and so does not depend on the workspace
        // object.
        const fs::path jobs_path = workspace.jobs_path;
        launch.ask = [jobs_path](const std::string& question) -> json {
            if (question == "alignment_request") return newest_alignment_request(jobs_path);
            // Whatever follows the prefix is taken as the path of the provenance file.
            if (question.starts_with(WORD_LABELS_QUESTION)) {
                return saved_word_labels(question.substr(WORD_LABELS_QUESTION.size()));
            }
            throw CheckFailure("Unknown question " + question);
        };
        run_window(launch, private_services(workspace, bundle, output), bundle, value);
        // 14. Nothing the check only reads has changed.
        for (const auto& [path, digest] : originals) {
            // Throwing here skips report.succeed(), so a changed source file fails a run whose
            // window part passed.
            if (verification_artifacts::file_sha256(path) != digest) throw CheckFailure("Source file changed: " + path.string());
        }
        report.succeed();
    } catch (const std::exception& failure) {
        // The report holds no failure text: the trace goes to the error stream.
        std::fprintf(stderr, "%s\n", failure.what());
    }
    // Hashed again outside the try block, because a failure in the window part skips the
    // comparison above. The report therefore states the condition of the source files for failed
    // runs too.
    bool unchanged = true;
    for (const auto& [path, digest] : originals) {
        if (verification_artifacts::file_sha256(path) != digest) unchanged = false;
    }
    value["original_hashes_unchanged"] = unchanged;
    report.write();
    std::printf("%s\n", json{{"success", report.success()}, {"out", output.string()}, {"checks", value["checks"]}}.dump().c_str());
    std::fflush(stdout);
    return report.success() ? 0 : 1;
}

int m11_check_main(const std::vector<std::string>& arguments) {
    std::optional<fs::path> lab;
    // Both words are needed: "--lab" without a file falls through to the usage message and status
    // 2.
    if (arguments.size() == 2 && arguments[0] == "--lab") {
        lab = arguments[1];
    } else if (!arguments.empty()) {
        std::fprintf(stderr, "usage: zav-devtools %s [--lab FILE]\n", std::string(M11_CHECK_COMMAND).c_str());
        return 2;
    }
    const fs::path bundle = bundle_root();
    if (!is_development_layout(bundle)) {
        std::fputs("The forced-alignment check's own command runs from a source tree\n", stderr);
        return 2;
    }
    // Sixteen random bytes make the 32 hex digits of the folder name, which keeps the folders of
    // separate runs apart.
    const std::string hex = random_hex(16);
    return verify_m11(bundle, bundle / M11_CHECK_FOLDER / ("qt-" + hex), lab);
}

}  // namespace zav_desktop::verification
