#pragma once
// The pinned releases of the spectrogram-to-audio vocoder component.
//
// The component is installed only from one of these records: its archive
// must have exactly the pinned size and SHA-256, and its manifest member the
// pinned manifest digest. On Windows the records are the neural vocoder's
// Windows x64 releases. The Linux build pins the project's stand-in
// component ("zav-vocoder-standin-linux-x64-r1", built reproducibly by
// tools/vocoder_component/build_component.py): a small vocoder and repair
// network with fixed made-up weights, run by the system's python3 on the
// processor. It has no download host, so it installs from a local archive
// only. The Windows archives can never install on Linux (the installer
// demands the host's platform).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zav_worker::vocoder_catalog {

struct Release {
    std::string id;
    std::string sha256;           // the archive
    std::string manifest_sha256;  // its "component-manifest.json"
    std::uint64_t download_bytes = 0;
    std::uint64_t installed_bytes = 0;
    std::string filename;
    std::string url;  // HTTPS on trusted_host; empty when there is none
    std::string trusted_host;
    bool pipeline = false;   // carries the repair network and the pipeline script
    bool published = true;   // a release without the field counts as published
};

struct Catalog {
    std::optional<Release> current;   // RELEASE
    std::optional<Release> previous;  // PREVIOUS_RELEASE
    std::string revision;             // the manifest's model_revision
    std::string model;                // the status's `model`
    std::string folder_prefix;        // version folders are <prefix>-<16 hex>
};

// The catalogue of this build.
const Catalog& pinned();

// The release whose id this is, or nothing.
std::optional<Release> find(const Catalog& catalog, const std::string& id);

// A release as the installer's manifest fields (sha256, download_bytes,
// installed_bytes, url, trusted_host).
nlohmann::json download_record(const Release& release);

}  // namespace zav_worker::vocoder_catalog
