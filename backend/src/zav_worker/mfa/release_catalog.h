#pragma once
// The aligner component release this build trusts. Trust in a downloaded or
// picked release comes from this record alone (the archive's size and
// SHA-256, its manifest's SHA-256), never from a manifest inside an archive.
// Without an archive digest the release counts as not published: this build
// pins the outside aligner's Windows release, whose archive is not
// published yet, so its download and installs answer
// "m11_download_not_published".
//
//   const Release r = release();           // or m11_download_not_published
//   json manifest = download_record(r);    // for ComponentManager::download
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/mfa/components.h"

namespace zav_worker::mfa {

struct Release {
    std::string id;
    std::string sha256;           // the archive; empty: not published
    std::string manifest_sha256;  // its component-manifest.json
    std::uint64_t download_bytes = 0;
    std::uint64_t installed_bytes = 0;
    std::string filename;
    std::string url;  // HTTPS on trusted_host
    std::string trusted_host;
    // The runtime record's `source` once installed.
    std::string source;
    // What the manifest must say of itself, and the version folders' prefix.
    ComponentKind kind{};
    // The runtime, acoustic model and dictionary inside the component.
    std::string runtime_path = "env";
    std::string model_path = "models/mandarin_mfa.zip";
    std::string dictionary_path = "models/mandarin_mfa.dict";
};

// The release record of this build.
const Release& pinned_release();

// The installer's download fields of a release (sha256, download_bytes,
// installed_bytes, url, trusted_host).
nlohmann::json download_record(const Release& release);

}  // namespace zav_worker::mfa
