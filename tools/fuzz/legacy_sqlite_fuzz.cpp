// Fuzzes the legacy SQLite reader, and checks on every table it accepts that
// the export pair of that table is written and verifies.
#include "legacy_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return legacy_fuzz::check(data, size, "legacy.zav.sqlite");
}
