/*
 * Both writers build a JSON manifest and hand it to one framing helper, so success and failure
 * bundles differ just in manifest and payloads. The reader takes the same bytes apart in a fixed
 * sequence: framing, JSON syntax, the child's error, binding, names, then each payload by size and
 * digest. That sequence decides which code a caller sees when several things are wrong. Files are
 * returned after the last check has passed, and no state survives a call.
 */
#include "zav_worker/prepared_bundle32.h"

#include <nlohmann/json.hpp>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

// Low byte first, whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00. Just the low 32
// bits of n are written.
void put_length(std::string& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

std::string framed(const std::string& manifest, const BundleFiles& files) {
    std::size_t total = 4 + manifest.size();
    for (const auto& f : files) total += f.second.size();
    std::string out;
    out.reserve(total);
    put_length(out, manifest.size());
    out += manifest;
    for (const auto& f : files) out += f.second;
    return out;
}

}  // namespace

// With no files the bundle ends right after the manifest. The reader rethrows a non-empty code as
// it stands; an empty one is not taken for an error and ends at the kind check.
std::string failure_bundle(std::string_view code) {
    nlohmann::ordered_json error;
    error["error"] = code;
    return framed(write_json(error, ASCII_JSON), {});
}

std::string write_prepared_bundle(const BundleBinding& binding, const BundleFiles& files, const BundleCodes& codes) {
    nlohmann::ordered_json manifest;
    manifest["kind"] = binding.kind;
    manifest[std::string(binding.key)] = binding.value;
    manifest["files"] = nlohmann::ordered_json::array();
    std::size_t total = 0;
    for (const auto& [name, bytes] : files) {
        nlohmann::ordered_json entry;
        entry["name"] = name;
        entry["size"] = bytes.size();
        entry["sha256"] = sha256_hex(bytes);
        manifest["files"].push_back(entry);
        total += bytes.size();
    }
    const std::string text = write_json(manifest, ASCII_JSON);
    // The four prefix bytes count too, and a bundle exactly at the cap passes. The test waits for
    // the manifest text, whose length is part of the sum, but comes before the payloads are
    // copied.
    if (4 + text.size() + total > codes.max_total_bytes) return failure_bundle(codes.output_budget);
    return framed(text, files);
}

BundleFiles read_prepared_bundle(std::string_view raw, const BundleBinding& binding,
                                 const std::vector<std::string>& expected, std::size_t limit, const BundleCodes& codes) {
    auto refuse = [](std::string_view code) { throw BundleError(std::string(code)); };
    if (raw.size() < 4 || raw.size() > limit) refuse(codes.invalid_bundle);
    std::size_t n = 0;
    // Starts from the highest byte, so 2C 01 00 00 gives 300 again. The unsigned char cast keeps
    // bytes from 0x80 up from being sign-extended into n.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
    if (n < 1 || n > BUNDLE_MAX_MANIFEST_BYTES || raw.size() < 4 + n) refuse(codes.invalid_bundle);
    nlohmann::json manifest;
    try {
        manifest = read_json(raw.substr(4, n));
    } catch (const std::exception&) {
        refuse(codes.invalid_bundle);
    }
    if (!manifest.is_object()) refuse(codes.invalid_bundle);
    // Must come before the kind and binding checks: a failure manifest carries neither and would
    // otherwise be reported as changed input.
    if (auto error = manifest.find("error"); error != manifest.end() && error->is_string() && !error->get<std::string>().empty())
        throw BundleError(error->get<std::string>());
    const auto kind = manifest.find("kind");
    const auto bound = manifest.find(std::string(binding.key));
    if (kind == manifest.end() || *kind != binding.kind || bound == manifest.end() || *bound != binding.value)
        refuse(codes.input_changed);
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) refuse(codes.incomplete_output);
    std::vector<std::string> names;
    for (const auto& f : *files) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) refuse(codes.incomplete_output);
        names.push_back(f["name"].get<std::string>());
    }
    // Compares count, order and duplicates at once, so names can be used by index below.
    if (names != expected) refuse(codes.incomplete_output);
    BundleFiles out;
    std::size_t at = 4 + n;
    for (const auto& f : *files) {
        const auto size = f.find("size");
        // A file must hold at least one byte. An unsigned value above the int64 range turns
        // negative in get and is refused by the same lower bound.
        if (size == f.end() || !(size->is_number_unsigned() || size->is_number_integer()) ||
            size->get<std::int64_t>() < 1 || size->get<std::int64_t>() > static_cast<std::int64_t>(limit))
            refuse(codes.invalid_bundle);
        const auto bytes = static_cast<std::size_t>(size->get<std::int64_t>());
        // at never passes raw.size(), so the subtraction cannot wrap.
        if (raw.size() - at < bytes) refuse(codes.output_hash);
        const std::string_view payload = raw.substr(at, bytes);
        if (!f.contains("sha256") || !f["sha256"].is_string() || sha256_hex(payload) != f["sha256"].get<std::string>())
            refuse(codes.output_hash);
        out.emplace_back(names[out.size()], std::string(payload));
        at += bytes;
    }
    if (at != raw.size()) refuse(codes.invalid_bundle);
    return out;
}

}  // namespace zav_worker
