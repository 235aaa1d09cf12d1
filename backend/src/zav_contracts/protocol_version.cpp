/*
 * Supplies the adapter version, chosen at compile time, and the core version, asked from the
 * science library.
 */
#include "zav_contracts/protocol_version.h"

#include "phonetic_core/version.h"

namespace zav_api {

std::string_view adapter_version() {
#ifdef ZAV_ADAPTER_VERSION
    return ZAV_ADAPTER_VERSION;
#else
    return UNSTAMPED_ADAPTER_VERSION;
#endif
}

std::string_view core_version() { return phonetic_core::version(); }

}  // namespace zav_api
