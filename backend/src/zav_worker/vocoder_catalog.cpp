#include "zav_worker/vocoder_catalog.h"

namespace zav_worker::vocoder_catalog {

namespace {

Catalog build_catalog() {
    Catalog c;
#ifdef _WIN32
    // The neural vocoder's Windows releases. Their archives are not yet
    // pinned in this build (no digests), so neither is offered for download.
    Release current;
    current.id = "spec2wav-neural-windows-x64-r1";
    current.filename = "Corvane-Spec2Wav-neural-r1-windows-x64.zip";
    current.pipeline = true;
    current.published = false;
    Release previous;
    previous.id = "bigvgan-base-windows-x64-r1";
    previous.filename = "Corvane-BigVGAN-base-r1-windows-x64.zip";
    previous.published = false;
    c.current = current;
    c.previous = previous;
    c.revision = "0000000000000000000000000000000000000000";
    c.model = "BigVGAN base";
    c.folder_prefix = "bigvgan-r1";
#else
    // The archive holds the worker's own scripts (m09_pipeline_child.py,
    // m09_neural_models.py, vocoder_child.py): a change to them changes these
    // pins, which the component tests compare with the tool's output.
    Release standin;
    standin.id = "zav-vocoder-standin-linux-x64-r1";
    standin.sha256 = "2725c66d8ab13d1f7a2730bfe96015ba3c0d25adb702dd5ee7bb5cd512e126c4";
    standin.manifest_sha256 = "b494ae5285269247b4e367efe7778d2a69fcb0ce31d593ef356e07d912ca2c01";
    standin.download_bytes = 7'853'966;
    standin.installed_bytes = 7'851'271;
    standin.filename = "zav-vocoder-standin-linux-x64-r1.zip";
    standin.pipeline = true;
    standin.published = false;
    c.current = standin;
    c.revision = "facc97ec87d7cb0dd6481161c0f585768cb4b865";
    c.model = "zav stand-in vocoder";
    c.folder_prefix = "zav-standin-r1";
#endif
    return c;
}

}  // namespace

const Catalog& pinned() {
    static const Catalog catalog = build_catalog();
    return catalog;
}

std::optional<Release> find(const Catalog& catalog, const std::string& id) {
    if (catalog.current && catalog.current->id == id) return catalog.current;
    if (catalog.previous && catalog.previous->id == id) return catalog.previous;
    return std::nullopt;
}

nlohmann::json download_record(const Release& release) {
    nlohmann::json out{{"sha256", release.sha256},
                       {"download_bytes", release.download_bytes},
                       {"installed_bytes", release.installed_bytes}};
    out["url"] = release.url.empty() ? nlohmann::json(nullptr) : nlohmann::json(release.url);
    out["trusted_host"] = release.trusted_host;
    return out;
}

}  // namespace zav_worker::vocoder_catalog
