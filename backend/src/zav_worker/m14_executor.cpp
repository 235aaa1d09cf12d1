/*
 * Takes apart the framed answer of a child and hands back its named files once framing, manifest,
 * names, sizes and digests have passed. unpack reads front to back: a length prefix, a JSON
 * manifest, then payloads laid end to end in manifest order. A failure at any step throws, so a
 * caller gets the complete list or nothing.
 */
#include "zav_worker/m14_executor.h"

#include <nlohmann/json.hpp>

#include "phonetic_core/transcription/phonology/configuration.h"
#include "phonetic_core/transcription/phonology/errors.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/m14_jobs.h"

namespace zav_worker::m14_executor {
namespace {

namespace ph = phonetic_core::transcription::phonology;

[[noreturn]] void invalid() { throw ph::PhonologyError("m14_invalid_bundle"); }

}  // namespace

std::vector<std::pair<std::string, std::string>> unpack(std::string_view answer, std::string_view input_sha256,
                                                        std::string_view action) {
    if (answer.size() < 4 || answer.size() > MAX_ANSWER_BYTES) invalid();
    std::size_t n = 0;
    // The prefix is little-endian: bytes 2C 01 00 00 give 0x012C = 300. The cast to unsigned char
    // keeps bytes from 0x80 up from being sign-extended into n.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(answer[static_cast<std::size_t>(i)]);
    if (n < 1 || n > MAX_MANIFEST_BYTES || answer.size() < 4 + n) invalid();
    nlohmann::json manifest;
    try {
        manifest = read_json(answer.substr(4, n));
    } catch (const std::exception&) {
        invalid();
    }
    if (!manifest.is_object()) invalid();
    // Tested before kind and files, because an answer that carries an error need not have either;
    // an empty error text counts as no error.
    if (auto error = manifest.find("error"); error != manifest.end() && error->is_string() && !error->get<std::string>().empty())
        throw ph::PhonologyError(error->get<std::string>());
    if (manifest.value("kind", std::string()) != "prepared_m14" ||
        manifest.value("input_sha256", std::string()) != input_sha256)
        throw ph::PhonologyError("m14_input_changed");
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) throw ph::PhonologyError("m14_incomplete_output");
    std::vector<std::string> names;
    for (const auto& f : *files) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) throw ph::PhonologyError("m14_incomplete_output");
        names.push_back(f["name"].get<std::string>());
    }
    std::vector<std::string> expected;
    if (action == "export")
        expected.assign(ph::NAMES.begin(), ph::NAMES.end());
    else
        expected = {std::string(m14_jobs::PREVIEW_NAME)};
    // Comparing whole lists makes order, count and repeats matter, not just presence.
    if (names != expected) throw ph::PhonologyError("m14_incomplete_output");
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 4 + n;
    for (const auto& f : *files) {
        const auto size = f.find("size");
        if (size == f.end() || !(size->is_number_unsigned() || size->is_number_integer()) ||
            size->get<std::int64_t>() < 1 || size->get<std::int64_t>() > static_cast<std::int64_t>(MAX_FILE_BYTES))
            invalid();
        const auto bytes = static_cast<std::size_t>(size->get<std::int64_t>());
        // at never exceeds answer.size(), by the frame check for the first file and by this line
        // for later ones, so the subtraction cannot wrap.
        if (answer.size() - at < bytes) throw ph::PhonologyError("m14_output_hash");
        const std::string_view payload = answer.substr(at, bytes);
        if (!f.contains("sha256") || !f["sha256"].is_string() || sha256_hex(payload) != f["sha256"].get<std::string>())
            throw ph::PhonologyError("m14_output_hash");
        out.emplace_back(f["name"].get<std::string>(), std::string(payload));
        at += bytes;
    }
    if (at != answer.size()) invalid();
    return out;
}

}  // namespace zav_worker::m14_executor
