#pragma once
// The one property both legacy-reader fuzz targets check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "zav_worker/io/legacy_parameters.h"

namespace legacy_fuzz {

using namespace zav_worker::io;

// Small bounds keep each run fast; the checks are the same at any size.
inline const Limits& fuzz_limits() {
    static const Limits limits({.input_bytes = std::int64_t{1} << 20, .cells = std::int64_t{20'000},
                                .xml_bytes = std::int64_t{8} << 20});
    return limits;
}

// A refusal is fine; an accepted table must validate and give an export pair
// that reads back cell for cell (build_pair verifies it). Anything else, and
// every crash the sanitizers see, is a finding.
inline int check(const std::uint8_t* data, std::size_t size, std::string_view name) {
    ExportTable table;
    try {
        table = read_legacy_parameters(std::span(data, size), name, fuzz_limits());
    } catch (const LimitError&) {
        return 0;
    } catch (const FormatError&) {
        return 0;
    }
    validate_table(table, fuzz_limits());
    try {
        build_pair(table, fuzz_limits());
    } catch (const LimitError&) {
        return 0;  // the pair may outgrow the small output bounds
    }
    return 0;
}

}  // namespace legacy_fuzz
