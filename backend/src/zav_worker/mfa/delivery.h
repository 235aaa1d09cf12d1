#pragma once
// The desktop's aligner component operations, run one at a time:
//  - "check": self-test and register an existing runtime folder with a model
//    and a dictionary;
//  - "import": an archive with a manifest whose SHA-256 the user supplies,
//    installed by the component installer and self-tested there (the
//    outside aligner's archives, or the project's own DTW aligner's);
//  - "download", "install_zip", "install_folder": the pinned release of this
//    build, which carries none ("m11_download_not_published").
//
//   Json reply = operate(LocalM11ComponentRequest().validate(body));
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::mfa {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 32'000'000;
// A manifest of the project's own DTW aligner names its version under this
// field; its installs go into versions/zavdtw100-<16 hex>.
inline constexpr std::string_view DTW_VERSION_FIELD = "zav_dtw_aligner_version";
inline constexpr std::string_view DTW_COMPONENT_PREFIX = "zavdtw100";

// The reply of the action; failures are ComponentErrors whose text is the code.
nlohmann::json operate(const nlohmann::json& request);

}  // namespace zav_worker::mfa
