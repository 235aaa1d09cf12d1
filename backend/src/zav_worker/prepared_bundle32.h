#pragma once
// The 32-bit prepared bundle: how the Klatt synthesis and phonation
// children hand their files to their executors.
//
// Layout: u32 little-endian manifest length L, L bytes of JSON, then the
// payloads of the listed files back to back, nothing after them.
// Success manifest: {kind, <binding key>: <binding>, files: [{name, size,
// sha256}]}; failure manifest: {error: code} without payload.
//
//   std::string bundle = write_prepared_bundle({"prepared_m06", "input_sha256", digest}, files, M06_BUNDLE_CODES);
//   auto files = read_prepared_bundle(bundle, {"prepared_m06", "input_sha256", digest}, names, limit, M06_BUNDLE_CODES);
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_worker {

using BundleFiles = std::vector<std::pair<std::string, std::string>>;  // name, bytes

inline constexpr std::size_t BUNDLE_MAX_MANIFEST_BYTES = 100'000;
inline constexpr std::size_t BUNDLE_WRITE_PIECE_BYTES = 65'536;

// A module's codes and cap.
struct BundleCodes {
    std::string_view invalid_bundle;
    std::string_view input_changed;
    std::string_view incomplete_output;
    std::string_view output_hash;
    std::string_view output_budget;
    std::size_t max_total_bytes;
};

inline constexpr BundleCodes M06_BUNDLE_CODES{"m06_invalid_bundle", "m06_input_changed", "m06_incomplete_output",
                                              "m06_output_hash",    "m06_output_budget", 24'000'000};
inline constexpr BundleCodes M07_BUNDLE_CODES{"m07_invalid_bundle", "m07_input_changed", "m07_incomplete_output",
                                              "m07_output_hash",    "m07_output_budget", 64'000'000};

// What binds a bundle to its request: the kind, and one key whose value the
// reader compares ("input_sha256" for Klatt synthesis, "request_hash" for
// phonation).
struct BundleBinding {
    std::string_view kind;
    std::string_view key;
    std::string_view value;
};

// A refusal of a bundle or of a child's answer: the text is the code.
class BundleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The success bundle, or the failure bundle of codes.output_budget when the
// whole would pass codes.max_total_bytes. The manifest is JSON with the
// default separators and non-ASCII characters escaped.
std::string write_prepared_bundle(const BundleBinding& binding, const BundleFiles& files, const BundleCodes& codes);
std::string failure_bundle(std::string_view code);

// The checked files, in order. Fails with BundleError: the invalid-bundle
// code (framing, sizes, trailing bytes), the child's own error code, the
// input-changed code (kind or binding), the incomplete-output code (names
// not exactly `expected`), the output-hash code (short or changed payload).
BundleFiles read_prepared_bundle(std::string_view raw, const BundleBinding& binding,
                                 const std::vector<std::string>& expected, std::size_t limit, const BundleCodes& codes);

}  // namespace zav_worker
