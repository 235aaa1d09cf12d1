#include "zav_worker/egg_runtime.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "zav_contracts/protocol_version.h"
#include "zav_worker/acoustic_errors.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_worker::egg_runtime {

namespace {

constexpr std::size_t MAX_RECORD_BYTES = 4'000'000;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

[[noreturn]] void fail(Flavour flavour, std::string_view what) {
    throw AcousticFailure(std::string(flavour == Flavour::lpc ? "lpc_" : "egg_") + std::string(what));
}

// The interpreter named by the environment, checked.
fs::path interpreter(Flavour flavour) {
    const char* value = std::getenv(std::string(RUNTIME_ENVIRONMENT).c_str());
    if (value == nullptr || *value == '\0') fail(flavour, "runtime_unavailable");
    const fs::path path(value);
    std::error_code error;
    if (!path.is_absolute() || !fs::is_regular_file(path, error) ||
        lower(path.filename().string()) != lower(std::string(INTERPRETER_NAME))) {
        fail(flavour, "runtime_unavailable");
    }
    return path;
}

// The build records of the metadata folder by package name (bounded reads;
// an unreadable record counts as missing).
std::map<std::string, json> build_records(const fs::path& metadata) {
    std::map<std::string, json> records;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(metadata, error)) {
        if (item.path().extension() != ".json" || !item.is_regular_file(error)) continue;
        if (item.file_size(error) > MAX_RECORD_BYTES) continue;
        std::ifstream in(item.path(), std::ios::binary);
        json record = json::parse(in, nullptr, false);
        if (record.is_object() && record.contains("name") && record["name"].is_string()) {
            std::string name = record["name"].get<std::string>();
            records[std::move(name)] = std::move(record);
        }
    }
    return records;
}

std::string text_of(const json& record, const char* key) {
    return record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : std::string();
}

// The name of the BLAS dependency in a record's "depends" list.
std::string blas_dependency(const json& record) {
    if (!record.contains("depends") || !record["depends"].is_array()) return {};
    for (const json& dependency : record["depends"]) {
        if (!dependency.is_string()) continue;
        const std::string text = dependency.get<std::string>();
        const std::string name = text.substr(0, text.find(' '));
        if (name.find("blas") != std::string::npos) return name;
    }
    return {};
}

bool in_source_snapshot(const fs::path& folder) {
    return folder.filename() == "zav_worker" && folder.parent_path().filename() == "src" &&
           folder.parent_path().parent_path().filename() == "backend";
}

}  // namespace

std::vector<std::string> command(Flavour flavour, const fs::path& bootstrap_folder, const std::string& request,
                                 const std::string& pipe) {
    const fs::path python = interpreter(flavour);
    const fs::path numerical = python.parent_path() / std::string(METADATA_FOLDER);
    bool pinned_record = false;
    for (const auto& [name, record] : build_records(numerical)) {
        pinned_record = pinned_record || (name == NUMERICAL_DISTRIBUTION && text_of(record, "build") == PINNED_NUMERICAL_BUILD);
    }
    if (!pinned_record) fail(flavour, "runtime_mismatch");
    const std::string_view bootstrap = flavour == Flavour::egg ? EGG_BOOTSTRAP : LPC_BOOTSTRAP;
    return {python.string(), "-I", "-B", (bootstrap_folder / std::string(bootstrap)).string(), request, pipe};
}

json fingerprint(Flavour flavour, std::string_view installed_core_version, std::string_view bound_version) {
    const fs::path python = interpreter(flavour);
    const auto records = build_records(python.parent_path() / std::string(METADATA_FOLDER));
    const auto numerical = records.find(std::string(NUMERICAL_DISTRIBUTION));
    if (numerical == records.end()) fail(flavour, "runtime_mismatch");

    json versions = json::object();
    versions[std::string(CORE_DISTRIBUTION)] = std::string(bound_version);
    for (const Pin& pin : LIBRARY_PINS) {
        const auto found = records.find(std::string(pin.name));
        const std::string version = found == records.end() ? std::string() : text_of(found->second, "version");
        if (version != pin.version) fail(flavour, "runtime_mismatch");
        versions[std::string(pin.name)] = version;
    }
    if (bound_version != zav_api::CORE_VERSION) fail(flavour, "runtime_mismatch");
    if (text_of(numerical->second, "build") != PINNED_NUMERICAL_BUILD ||
        blas_dependency(numerical->second) != NUMERICAL_BLAS_NAME) {
        fail(flavour, "runtime_mismatch");
    }
    json runtime_builds = json::array();
    for (const std::string_view name : RUNTIME_BUILD_RECORDS) {
        if (!records.contains(std::string(name))) fail(flavour, "runtime_mismatch");
        runtime_builds.push_back(std::string(name));
    }
    const auto array = records.find(std::string(ARRAY_DISTRIBUTION));
    return {{"versions", versions},
            {"installed_core_version", std::string(installed_core_version)},
            {"numerical_build", text_of(numerical->second, "build")},
            {"blas", std::string(PINNED_BLAS)},
            {"runtime_builds", runtime_builds},
            {"array_blas", blas_dependency(array->second)}};
}

std::string bootstrap_path(const fs::path& installation, const fs::path& system_root, char separator) {
    const fs::path parts[] = {installation, installation / "Library" / "bin", installation / "Scripts",
                              system_root / "System32", system_root};
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.push_back(separator);
        out += part.string();
    }
    return out;
}

std::string bound_core_version(const fs::path& bootstrap, bool sibling_core_loaded, std::string_view installed,
                               std::string_view application) {
    if (in_source_snapshot(bootstrap.parent_path()) && sibling_core_loaded && matching_core_source(bootstrap)) {
        return std::string(application);
    }
    return std::string(installed);
}

std::optional<fs::path> matching_core_source(const fs::path& bootstrap) {
    const fs::path worker = fs::weakly_canonical(fs::absolute(bootstrap)).parent_path();
    if (!in_source_snapshot(worker)) return std::nullopt;
    const fs::path core = worker.parent_path().parent_path().parent_path() / "packages" / "phonetic_core" / "src";
    std::error_code error;
    if (!fs::is_directory(core / "phonetic_core", error)) {
        throw std::runtime_error("Matching core source is missing from the application snapshot");
    }
    return core;
}

}  // namespace zav_worker::egg_runtime
