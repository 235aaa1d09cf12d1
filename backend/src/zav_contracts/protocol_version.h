#pragma once
// The version strings stamped into answers, snapshots and manifests; readable
// by every process role.
#include <string_view>

namespace zav_api {

// The wire API's version: health, capabilities and the API description.
inline constexpr std::string_view API_VERSION = "1.1.0";
// The science-library release that the children's runtime probes expect and
// that some children report as their core version.
inline constexpr std::string_view CORE_VERSION = "3.1.3";
// The adapter version reported when the build stamped none.
inline constexpr std::string_view UNSTAMPED_ADAPTER_VERSION = "0+source";

// The version of the service package: the value the build stamps through the
// compile definition ZAV_ADAPTER_VERSION, else "0+source". Job snapshots
// record it as `adapter_version`; Health reports it as `app_version`.
std::string_view adapter_version();

// The science library's own version, recorded as `core_version`.
std::string_view core_version();

}  // namespace zav_api
