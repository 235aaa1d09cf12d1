#include "zav_worker/mfa/delivery.h"

#include <fstream>
#include <mutex>

#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/probe.h"
#include "zav_worker/mfa/runtime.h"

namespace zav_worker::mfa {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex install_lock;

[[noreturn]] void fail(const std::string& code) { throw ComponentError(code); }

std::string field(const json& request, const char* name, const char* missing) {
    const json& value = request.value(name, json());
    if (!value.is_string()) fail(missing);
    return value.get<std::string>();
}

// The outside aligner's archives name its pinned version; the project's own
// DTW aligner is accepted by its own version field, never by the pin.
ComponentKind component_kind(const json& manifest) {
    if (manifest.is_object() && manifest.contains(DTW_VERSION_FIELD)) {
        return ComponentKind{.schema = std::string(COMPONENT_SCHEMA),
                             .version_field = std::string(DTW_VERSION_FIELD),
                             .version = std::string(DTW_ALIGNER.version),
                             .prefix = std::string(DTW_COMPONENT_PREFIX)};
    }
    return ComponentKind{};
}

json import_trusted(const json& request) {
    const std::string archive = field(request, "archive", "m11_manifest_trust_required");
    const std::string manifest_path = field(request, "manifest", "m11_manifest_trust_required");
    const std::string trusted = field(request, "trusted_manifest_sha256", "m11_manifest_trust_required");
    const fs::path manifest_file = no_links(manifest_path);
    std::error_code error;
    const auto size = fs::file_size(manifest_file, error);
    if (error || size > MAX_MANIFEST_BYTES || digest(manifest_file) != trusted) fail("m11_manifest_hash_mismatch");
    json manifest;
    try {
        std::ifstream in(manifest_file);
        manifest = json::parse(in);
    } catch (const json::exception&) {
        fail("m11_manifest_invalid");
    }
    const std::string model = field(request, "model", "m11_model_missing");
    const std::string dictionary = field(request, "dictionary", "m11_model_missing");
    const fs::path root = registry_root();
    std::optional<Registration> prepared;
    ComponentManager manager(root, component_kind(manifest));
    manager.import_archive(archive, manifest, [&](const fs::path& folder) {
        prepared = register_runtime(folder, model, dictionary, root, false);
        return json{{"success", true}, {"receipt", prepared->receipt}};
    });
    prepared->runtime_record["download_bytes"] = manifest.value("download_bytes", json());
    prepared->runtime_record["installed_bytes"] = manifest.value("installed_bytes", json());
    prepared->runtime_record["source"] = manifest.value("source", json());
    prepared->runtime_record["archive_sha256"] = manifest.value("sha256", json());
    publish_registration(*prepared, root);
    return json{{"success", true}, {"runtime_id", prepared->runtime_id}, {"model_id", prepared->model_id}};
}

}  // namespace

json operate(const json& request) {
    const std::string action = request.at("action").get<std::string>();
    std::unique_lock lock(install_lock, std::try_to_lock);
    if (!lock.owns_lock()) fail("m11_component_busy");
    if (action == "install_zip" && !request.value("archive", json()).is_string()) fail("m11_archive_missing");
    if (action == "install_folder" && !request.value("runtime", json()).is_string()) fail("m11_runtime_missing");
    // This build carries no pinned release record to verify a release against.
    if (action == "install_zip" || action == "install_folder" || action == "download") {
        fail("m11_download_not_published");
    }
    if (!request.value("model", json()).is_string() || !request.value("dictionary", json()).is_string()) {
        fail("m11_model_missing");
    }
    if (action == "import") return import_trusted(request);
    const std::string runtime = field(request, "runtime", "m11_runtime_missing");
    const Registration r = register_runtime(runtime, request.at("model").get<std::string>(),
                                            request.at("dictionary").get<std::string>());
    return json{{"runtime_id", r.runtime_id}, {"model_id", r.model_id}, {"receipt", r.receipt}};
}

}  // namespace zav_worker::mfa
