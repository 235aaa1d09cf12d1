#include "zav_worker/segmentation.h"

#include <chrono>
#include <set>

#include "zav_worker/acoustic_errors.h"
#include "zav_worker/case_fold.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

using OrderedJson = nlohmann::ordered_json;

[[noreturn]] void fail(std::string_view code) { throw io::FormatError(std::string(code)); }

std::uint64_t read_length(const std::uint8_t* bytes) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < BUNDLE_LENGTH_BYTES; ++i) n |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return n;
}

void append_length(std::vector<std::uint8_t>& out, std::uint64_t n) {
    for (std::size_t i = 0; i < BUNDLE_LENGTH_BYTES; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string_view> suffix_of(const OrderedJson& format) {
    if (!format.is_string()) return std::nullopt;
    for (const auto& [name, suffix] : BUNDLE_FORMATS) {
        if (format.get_ref<const std::string&>() == name) return suffix;
    }
    return std::nullopt;
}

// The folded form of an acceptable file name, or nothing.
std::optional<std::string> checked_name(const OrderedJson& entry, std::string_view suffix) {
    const auto it = entry.find("name");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const std::string& name = it->get_ref<const std::string&>();
    const auto chars = utf8_length(name);
    if (!chars || *chars > MAX_BUNDLE_NAME_CHARS || !name.ends_with(suffix)) return std::nullopt;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || REFUSED_NAME_CHARACTERS.find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return case_folded(name);
}

std::size_t text_chars(std::string_view text) { return utf8_length(text).value_or(0); }

}  // namespace

const io::Limits& segment_limits() {
    static const io::Limits limits(io::LimitOverrides{
        .input_bytes = std::int64_t{64'000'000},
        .samples = std::int64_t{32'000'000},
        .channels = std::int64_t{32},
        .output_bytes = std::int64_t{64'000'000},
        .process_bytes = std::int64_t{1'000'000'000},
        .timeout_seconds = 60.0,
    });
    return limits;
}

std::string digest(std::span<const std::uint8_t> bytes) { return sha256_hex(as_text(bytes)); }

SegmentBundle unpack_bundle(std::span<const std::uint8_t> bundle, std::int64_t limit) {
    if (bundle.size() < BUNDLE_LENGTH_BYTES || limit < 0 || bundle.size() > static_cast<std::uint64_t>(limit)) {
        fail(INVALID_SEGMENT_BUNDLE);
    }
    const std::uint64_t n = read_length(bundle.data());
    if (n < 1 || n > MAX_MANIFEST_BYTES || BUNDLE_LENGTH_BYTES + n > bundle.size()) fail(INVALID_SEGMENT_MANIFEST);

    OrderedJson manifest;
    try {
        const auto text = as_text(bundle.subspan(BUNDLE_LENGTH_BYTES, n));
        manifest = OrderedJson::parse(text, [](int depth, OrderedJson::parse_event_t, OrderedJson&) {
            if (depth > MAX_MANIFEST_DEPTH) throw io::FormatError(std::string(INVALID_SEGMENT_MANIFEST));
            return true;
        });
    } catch (const nlohmann::json::exception&) {
        fail(INVALID_SEGMENT_MANIFEST);
    }
    if (!manifest.is_object()) fail(INVALID_SEGMENT_MANIFEST);

    if (const auto error = manifest.find("error"); error != manifest.end() && error->is_string() &&
                                                   ACOUSTIC_ERRORS.contains(error->get_ref<const std::string&>())) {
        throw AcousticFailure(error->get_ref<const std::string&>());
    }
    const auto kind = manifest.find("kind");
    const auto files = manifest.find("files");
    const bool kind_ok = kind != manifest.end() && kind->is_string() &&
                         std::find(BUNDLE_KINDS.begin(), BUNDLE_KINDS.end(), kind->get_ref<const std::string&>()) !=
                             BUNDLE_KINDS.end();
    if (!kind_ok || files == manifest.end() || !files->is_array() || files->empty() ||
        files->size() > MAX_BUNDLE_FILES) {
        fail(INVALID_SEGMENT_MANIFEST);
    }

    std::uint64_t offset = BUNDLE_LENGTH_BYTES + n;
    std::set<std::string> names;
    std::vector<std::vector<std::uint8_t>> payloads;
    payloads.reserve(files->size());
    for (const OrderedJson& entry : *files) {
        if (!entry.is_object()) fail(INVALID_SEGMENT_FILE);
        const auto format = entry.find("format");
        const auto suffix = format == entry.end() ? std::nullopt : suffix_of(*format);
        const auto size = entry.find("size_bytes");
        // A whole JSON number; a truth value or a fraction does not count.
        const bool size_ok = size != entry.end() && (size->is_number_unsigned() || size->is_number_integer()) &&
                             size->get<std::int64_t>() > 0 &&
                             size->get<std::uint64_t>() <= bundle.size() - offset;
        if (!suffix || !size_ok) fail(INVALID_SEGMENT_FILE);
        const auto folded = checked_name(entry, *suffix);
        if (!folded || !names.insert(*folded).second) fail(INVALID_SEGMENT_FILE);
        const auto bytes = bundle.subspan(offset, size->get<std::uint64_t>());
        const auto sha = entry.find("sha256");
        if (sha == entry.end() || !sha->is_string() || sha->get_ref<const std::string&>() != digest(bytes)) {
            fail(SEGMENT_DIGEST_MISMATCH);
        }
        payloads.emplace_back(bytes.begin(), bytes.end());
        offset += bytes.size();
    }
    if (offset != bundle.size()) fail(TRAILING_SEGMENT_BYTES);
    return SegmentBundle(std::move(manifest), std::move(payloads));
}

std::vector<std::uint8_t> pack_bundle(const nlohmann::ordered_json& manifest,
                                      const std::vector<std::span<const std::uint8_t>>& payloads) {
    const std::string text = write_json(manifest, COMPACT_JSON);
    std::size_t total = BUNDLE_LENGTH_BYTES + text.size();
    for (const auto& payload : payloads) total += payload.size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    append_length(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
    for (const auto& payload : payloads) out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> error_record(std::string_view code) {
    OrderedJson record;
    record["error"] = std::string(code);
    const std::string text = write_json(record, SPACED_JSON);
    std::vector<std::uint8_t> out;
    append_length(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<std::uint8_t> segment_request(std::span<const std::uint8_t> audio, std::span<const std::uint8_t> textgrid,
                                          std::span<const std::uint8_t> parent, std::string_view layer,
                                          std::string_view audio_name,
                                          const std::optional<std::string>& legacy_name, const io::Limits& limits) {
    OrderedJson header;
    header["audio_size"] = audio.size();
    header["grid_size"] = textgrid.size();
    header["parent_size"] = parent.size();
    header["audio_sha256"] = digest(audio);
    header["textgrid_sha256"] = digest(textgrid);
    header["layer"] = std::string(layer);
    header["audio_name"] = std::string(audio_name);
    header["legacy_name"] = legacy_name ? OrderedJson(*legacy_name) : OrderedJson(nullptr);
    OrderedJson bounds;
    bounds["input_bytes"] = limits.input_bytes();
    bounds["samples"] = limits.samples();
    bounds["channels"] = limits.channels();
    bounds["text_bytes"] = limits.text_bytes();
    bounds["text_items"] = limits.text_items();
    bounds["tiers"] = limits.tiers();
    bounds["cells"] = limits.cells();
    bounds["output_bytes"] = limits.output_bytes();
    bounds["xml_bytes"] = limits.xml_bytes();
    bounds["process_bytes"] = limits.process_bytes();
    bounds["timeout_seconds"] = limits.timeout_seconds();
    header["limits"] = std::move(bounds);
    const std::string line = write_json(header, COMPACT_JSON) + "\n";

    std::vector<std::uint8_t> out;
    out.reserve(line.size() + audio.size() + textgrid.size() + parent.size());
    out.insert(out.end(), line.begin(), line.end());
    out.insert(out.end(), audio.begin(), audio.end());
    out.insert(out.end(), textgrid.begin(), textgrid.end());
    out.insert(out.end(), parent.begin(), parent.end());
    return out;
}

SegmentBundle prepare_segments(std::span<const std::uint8_t> audio, std::span<const std::uint8_t> textgrid,
                               std::string_view layer, io::Scratch& scratch, const SegmentOptions& options,
                               const CollectScientific& collect) {
    const io::Limits& limits = options.limits ? *options.limits : segment_limits();
    const auto stopped = [&] { return options.stop && options.stop(); };
    if (stopped()) throw io::Cancelled();
    if (audio.size() > static_cast<std::uint64_t>(limits.input_bytes()) ||
        textgrid.size() > static_cast<std::uint64_t>(limits.text_bytes())) {
        throw io::LimitError(std::string(SEGMENT_INPUT_BUDGET));
    }
    const std::size_t layer_chars = text_chars(layer);
    if (layer_chars < 1 || layer_chars > MAX_LAYER_CHARS) fail(INVALID_SEGMENT_LAYER);
    const std::size_t name_chars = text_chars(options.audio_name);
    if (name_chars < 1 || name_chars > MAX_SOURCE_NAME_CHARS) fail(INVALID_AUDIO_NAME);

    std::span<const std::uint8_t> parent;
    std::optional<std::string> legacy_name;
    if (options.legacy_result) {
        const auto& name = options.legacy_name;
        const std::size_t chars = name ? text_chars(*name) : 0;
        std::string lower = name.value_or("");
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool suffix_ok = lower.ends_with(".xlsx") || lower.ends_with(".zav.sqlite") ||
                               lower.ends_with(".zav.sqlite3");
        if (options.parent_result || chars < 1 || chars > MAX_SOURCE_NAME_CHARS || !suffix_ok) {
            fail(INVALID_LEGACY_SOURCE);
        }
        parent = *options.legacy_result;
        legacy_name = name;
    } else if (options.parent_result) {
        parent = *options.parent_result;
    }
    if (parent.size() > static_cast<std::uint64_t>(MAX_PARENT_RESULT_BYTES)) {
        throw io::LimitError(std::string(PARENT_RESULT_BUDGET));
    }

    const std::vector<std::uint8_t> request =
        segment_request(audio, textgrid, parent, layer, options.audio_name, legacy_name, limits);
    const std::filesystem::path path = scratch.create(request, ".json");
    struct RemoveRequest {
        io::Scratch& scratch;
        const std::filesystem::path& path;
        ~RemoveRequest() {
            try {
                scratch.remove(path);
            } catch (...) {  // the scratch's own close removes what is left
            }
        }
    } remove_request{scratch, path};

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_beat;
    const auto beat = [&] {
        if (options.heartbeat) options.heartbeat();
    };
    const auto poll = [&] {
        const auto now = Clock::now();
        if (!last_beat || now - *last_beat >= std::chrono::duration<double>(SEGMENT_HEARTBEAT_SECONDS)) {
            last_beat = now;
            beat();
        }
        return stopped();
    };
    const std::vector<std::uint8_t> output =
        collect(ScientificRun{SEGMENT_ENTRY, path, scratch, limits, poll, options.on_started});
    if (stopped()) throw io::Cancelled();
    beat();
    SegmentBundle bundle = unpack_bundle(output, limits.output_bytes());
    const auto& manifest = bundle.manifest();
    const auto audio_sha = manifest.find("audio_sha256");
    const auto grid_sha = manifest.find("textgrid_sha256");
    if (audio_sha == manifest.end() || *audio_sha != digest(audio) || grid_sha == manifest.end() ||
        *grid_sha != digest(textgrid)) {
        fail(SEGMENT_SOURCE_MISMATCH);
    }
    return bundle;
}

}  // namespace zav_worker
