#include "zav_worker/mfa/release_catalog.h"

namespace zav_worker::mfa {

namespace {

Release build_release() {
    Release r;
    r.id = "mfa-338-windows-x64-r1";
    // The archive is not published yet: no digests, so nothing is offered
    // for download or accepted as this release.
    r.download_bytes = 812'556'132;
    r.installed_bytes = 2'805'971'894;
    r.filename = "Corvane-MFA-3.3.8-r1-windows-x64.zip";
    r.trusted_host = "downloads.corvane.org";
    r.url = "https://" + r.trusted_host + "/releases/components/mfa/3.3.8-r1/" + r.filename;
    r.source = "Corvane MFA 3.3.8-r1 (Windows x64)";
    return r;
}

}  // namespace

const Release& pinned_release() {
    static const Release release = build_release();
    return release;
}

nlohmann::json download_record(const Release& release) {
    return {{"sha256", release.sha256},
            {"download_bytes", release.download_bytes},
            {"installed_bytes", release.installed_bytes},
            {"url", release.url},
            {"trusted_host", release.trusted_host}};
}

}  // namespace zav_worker::mfa
