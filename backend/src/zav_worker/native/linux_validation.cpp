#include "zav_worker/native/linux_validation.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "phonetic_core/version.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/json_text.h"
#include "zav_worker/native/digest_cache.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/sha256.h"

namespace zav_worker::native {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

void write_atomically(const fs::path& path, const std::string& text) {
    io::replace_file(fs::path(path.string() + ".next"), path, text);
}

std::string file_digest(const fs::path& path) { return process_digest_cache().verified_digest(path); }

}  // namespace

std::vector<ValidationCase> built_validation_cases() {
    // Each operation joins here when its child entry is built; until then
    // it is simply not validated (and so never offered).
    return {};
}

ValidationOutcome validate_linux_runtime(const fs::path& folder, const std::optional<fs::path>& reaper_binary,
                                         const std::vector<ValidationCase>& cases) {
    if (!folder.is_absolute()) throw std::invalid_argument("Validation folder must be an absolute path");
    if (reaper_binary && (!reaper_binary->is_absolute() || !fs::is_regular_file(*reaper_binary))) {
        throw std::invalid_argument("REAPER binary must be an absolute path of an existing file");
    }
    fs::create_directories(folder / CACHE_FOLDER);
    fs::create_directories(folder / REPORTS_FOLDER);
    const fs::path interpreter = fs::canonical(own_executable());

    ordered_json profile;
    profile["schema"] = std::string(RUNTIME_PROFILE_SCHEMA);
    profile["interpreter"] = interpreter.string();
    profile["cache"] = (folder / CACHE_FOLDER).string();
    profile["sys_paths"] = ordered_json::array();
    ordered_json hashes = ordered_json::object();
    hashes[interpreter.string()] = file_digest(interpreter);
    if (reaper_binary) {
        profile["reaper_binary"] = reaper_binary->string();
        hashes[reaper_binary->string()] = file_digest(*reaper_binary);
    }
    ordered_json fonts = ordered_json::array();
    for (std::string_view font : FIGURE_FONT_CANDIDATES) {
        if (!fs::is_regular_file(font)) continue;
        fonts.push_back(std::string(font));
        hashes[std::string(font)] = file_digest(font);
    }
    if (!fonts.empty()) profile["fonts"] = fonts;
    profile["hashes"] = hashes;
    profile["versions"] = ordered_json{{std::string(PROGRAM_PACKAGE), std::string(phonetic_core::version())}};

    ValidationOutcome outcome;
    outcome.profile = folder / PROFILE_FILE_NAME;
    outcome.receipt = folder / RECEIPT_FILE_NAME;
    const std::string profile_text = write_json(profile, INDENTED_JSON) + "\n";
    write_atomically(outcome.profile, profile_text);
    const std::string profile_sha256 = sha256_hex(profile_text);
    // The cases run under the new profile; the setting goes back afterwards.
    const char* previous = std::getenv(RUNTIME_PROFILE_VARIABLE);
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv(RUNTIME_PROFILE_VARIABLE, outcome.profile.c_str(), 1);
    ordered_json operations = ordered_json::object();
    try {
        load_profile(outcome.profile);
        for (const ValidationCase& item : cases) {
            const auto start = std::chrono::steady_clock::now();
            ordered_json report;
            bool success = false;
            std::string error;
            try {
                const fs::path work = folder / CACHE_FOLDER;
                const std::string request = item.request(work);
                const std::string output = run_linux_entry(
                    item.entry, request, work, io::Limits({.timeout_seconds = VALIDATION_TIMEOUT_SECONDS}));
                success = item.check(output);
                if (!success) error = "result check failed";
            } catch (const std::exception& e) {
                error = e.what();
            }
            report["success"] = success;
            report["phase"] = std::string(item.phase);
            report["profile_sha256"] = profile_sha256;
            report["operation"] = std::string(item.operation);
            report["elapsed_seconds"] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!success) report["error"] = error;
            const fs::path report_path = folder / REPORTS_FOLDER / (std::string(item.phase) + ".json");
            const std::string report_text = write_json(report, INDENTED_JSON) + "\n";
            write_atomically(report_path, report_text);
            if (success) {
                operations[std::string(item.operation)] = {{"report", report_path.string()},
                                                           {"sha256", sha256_hex(report_text)}};
                outcome.validated.emplace_back(item.operation);
            } else {
                outcome.failed.emplace_back(item.operation);
            }
        }
    } catch (...) {
        saved ? ::setenv(RUNTIME_PROFILE_VARIABLE, saved->c_str(), 1) : ::unsetenv(RUNTIME_PROFILE_VARIABLE);
        throw;
    }
    saved ? ::setenv(RUNTIME_PROFILE_VARIABLE, saved->c_str(), 1) : ::unsetenv(RUNTIME_PROFILE_VARIABLE);
    ordered_json receipt;
    receipt["profile_sha256"] = profile_sha256;
    receipt["operations"] = operations;
    write_atomically(outcome.receipt, write_json(receipt, INDENTED_JSON) + "\n");
    return outcome;
}

int validation_main(const std::vector<std::string>& args) {
    std::optional<fs::path> reaper;
    std::optional<fs::path> folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == REAPER_OPTION && i + 1 < args.size()) {
            reaper = args[++i];
        } else if (!folder && !args[i].starts_with("--")) {
            folder = args[i];
        } else {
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
