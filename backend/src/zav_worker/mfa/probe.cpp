#include "zav_worker/mfa/probe.h"

#include <openssl/rand.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/runtime.h"

namespace zav_worker::mfa {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& code) { throw ComponentError(code); }

constexpr double LEAD_SECONDS = 0.2;
constexpr double PERIOD_SECONDS = 0.6;
constexpr double VOICED_SECONDS = 0.48;
constexpr double FADE_SECONDS = 0.04;
constexpr double F0_HZ = 180.0;
constexpr int HARMONICS = 30;
constexpr double GAIN = 0.75;
constexpr double FORMANTS[3][2] = {{750.0, 100.0}, {1200.0, 140.0}, {2600.0, 200.0}};

std::mutex publish_mutex;

std::string random_hex(std::size_t digits) {
    std::vector<unsigned char> bytes((digits + 1) / 2);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("random bytes unavailable");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    out.resize(digits);
    return out;
}

void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

std::uint64_t tree_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "__pycache__") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->symlink_status().type() == fs::file_type::regular) total += it->file_size();
    }
    return total;
}

fs::path regular_source(const fs::path& path) {
    const fs::path absolute = no_links(path);
    if (fs::symlink_status(absolute).type() != fs::file_type::regular) fail("m11_model_missing");
    return absolute;
}

fs::path managed_copy(const fs::path& root, const std::string& role, const fs::path& source, const std::string& sha,
                      const std::string& suffix) {
    const fs::path folder = no_links(root / "resources" / role);
    fs::create_directories(folder);
    const fs::path target = folder / (sha + suffix);
    if (!fs::exists(target)) {
        const fs::path part = folder / (random_hex(32) + ".part");
        fs::copy_file(source, part);
        if (digest(part) != sha) {
            fs::remove(part);
            fail("m11_model_changed");
        }
        fs::rename(part, target);
    }
    if (digest(no_links(target)) != sha) fail("m11_model_changed");
    return target;
}

}  // namespace

void generate(const fs::path& folder, const std::string& word, int syllables) {
    fs::create_directories(folder);
    const auto n = static_cast<std::size_t>((0.4 + PERIOD_SECONDS * syllables) * PROBE_RATE_HZ);
    std::vector<std::int16_t> samples(n);
    double weights[HARMONICS + 1] = {};
    for (int h = 1; h <= HARMONICS; ++h) {
        double sum = 0;
        for (const auto& f : FORMANTS) sum += std::exp(-0.5 * std::pow((F0_HZ * h - f[0]) / f[1], 2));
        weights[h] = sum / h;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / PROBE_RATE_HZ - LEAD_SECONDS;
        const double p = t - PERIOD_SECONDS * std::floor(t / PERIOD_SECONDS);
        double v = 0;
        if (t >= 0 && t < PERIOD_SECONDS * syllables && p < VOICED_SECONDS) {
            for (int h = 1; h <= HARMONICS; ++h) v += weights[h] * std::sin(2 * M_PI * F0_HZ * h * t);
            v *= std::min({1.0, p / FADE_SECONDS, (VOICED_SECONDS - p) / FADE_SECONDS}) * GAIN;
        }
        samples[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(v * 32767.0), -32767.0, 32767.0));
    }
    std::ofstream out(folder / "probe.wav", std::ios::binary);
    const auto bytes = static_cast<std::uint32_t>(n * 2);
    out.write("RIFF", 4);
    put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, PROBE_RATE_HZ);
    put32(out, PROBE_RATE_HZ * 2);
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
    std::string lab;
    for (int s = 0; s < syllables; ++s) lab += (s ? " " : "") + word;
    std::ofstream(folder / "probe.lab", std::ios::binary) << lab;
}

std::string probe_word(const fs::path& dictionary) {
    std::ifstream in(dictionary, std::ios::binary);
    std::string line;
    bool first_line = true;
    bool present[3] = {};
    const char* const candidates[3] = {"a", "\xe5\x95\x8a", "a1"};
    while (std::getline(in, line)) {
        if (first_line && line.starts_with("\xef\xbb\xbf")) line.erase(0, 3);
        first_line = false;
        std::istringstream fields(line);
        std::string head;
        if (!(fields >> head)) continue;
        for (int i = 0; i < 3; ++i) present[i] = present[i] || head == candidates[i];
    }
    for (int i = 0; i < 3; ++i)
        if (present[i]) return candidates[i];
    fail("m11_probe_word_unavailable");
}

std::string resource_name(const fs::path& root, std::string_view role, const fs::path& source, const std::string& sha) {
    const std::string suffix = role == "model" ? ".zip" : ".dict";
    const fs::path managed = root / "resources" / std::string(role) / (sha + suffix);
    if (fs::absolute(source) == managed && fs::exists(root / REGISTRY_FILE)) {
        try {
            std::ifstream in(root / REGISTRY_FILE);
            const json registry = json::parse(in);
            for (const json& model : registry.value("models", json::array())) {
                if (model.value(role == "model" ? "model_sha256" : "dictionary_sha256", "") == sha) {
                    const std::string name = model.value(role == "model" ? "name" : "dictionary_name", "");
                    if (!name.empty()) return name;
                    break;
                }
            }
        } catch (const json::exception&) {
        }
    }
    return source.filename().string();
}

Registration register_runtime(const fs::path& runtime_folder, const fs::path& model_in, const fs::path& dictionary_in,
                              const std::optional<fs::path>& root_in, bool publish) {
    const fs::path root = no_links(root_in.value_or(registry_root()));
    const Resolved resolved = resolve_runtime(runtime_folder);
    const fs::path model = regular_source(model_in);
    const fs::path dictionary = regular_source(dictionary_in);
    if (fs::file_size(model) > MAX_MODEL_BYTES || fs::file_size(dictionary) > MAX_DICTIONARY_BYTES) fail("m11_model_budget");
    const std::string word = probe_word(dictionary);
    const fs::path check = no_links(root / "checks" / random_hex(32));
    fs::create_directories(check.parent_path());
    if (!fs::create_directory(check)) throw std::runtime_error("check workspace exists");
    generate(check / "corpus", word);
    fs::copy_file(model, check / "model.zip");
    fs::copy_file(dictionary, check / "dictionary.dict");
    const fs::path receipt_path = check / "receipt.json";
    json evidence = json::object();
    json receipt;
    std::string print, model_sha, dictionary_sha;
    try {
        print = fingerprint(resolved.root);
        model_sha = digest(model);
        dictionary_sha = digest(dictionary);
        const json request{{"action", "align"},
                           {"model", (check / "model.zip").string()},
                           {"dictionary", (check / "dictionary.dict").string()},
                           {"config", {{"beam", PROBE_BEAM}, {"retry_beam", PROBE_RETRY_BEAM}}},
                           {"expected_files", 1}};
        const json response = run(resolved.root, check, request,
                                  {.evidence = &evidence, .self_test = true, .component_root = root});
        if (fingerprint(resolved.root) != print || digest(model) != model_sha || digest(dictionary) != dictionary_sha) {
            fail("m11_component_changed");
        }
        receipt = json{{"success", true},
                       {"versions", response.value("versions", json::object())},
                       {"resources", evidence},
                       {"probe", PROBE_NAME},
                       {"probe_word", word},
                       {"runtime_fingerprint", print},
                       {"runtime_identity", std::string(resolved.identity->distribution) + " " +
                                                std::string(resolved.identity->version)},
                       {"model_sha256", model_sha},
                       {"dictionary_sha256", dictionary_sha}};
    } catch (const std::exception& error) {
        atomic_json(receipt_path, json{{"success", false}, {"resources", evidence}, {"error", error.what()}});
        throw;
    }
    atomic_json(receipt_path, receipt);

    Registration out;
    out.runtime_id = std::string(resolved.identity->id_prefix) + print.substr(0, 16);
    out.model_id = "model-" + model_sha.substr(0, 12) + "-" + dictionary_sha.substr(0, 8);
    out.receipt = receipt;
    out.runtime_record = json{{"id", out.runtime_id},
                              {"path", resolved.root.string()},
                              {"version", resolved.identity->version},
                              {"fingerprint", print},
                              {"validated", true},
                              {"receipt", receipt_path.string()},
                              {"receipt_sha256", digest(receipt_path)},
#ifdef _WIN32
                              {"platform", "windows"},
#else
                              {"platform", "linux"},
#endif
                              {"arch", "x86_64"},
                              {"versions", receipt["versions"]},
                              {"installed_bytes", tree_bytes(resolved.root)},
                              {"download_bytes", nullptr},
                              {"source", resolved.identity->source}};
    const std::string model_name = resource_name(root, "model", model, model_sha);
    const std::string dictionary_name = resource_name(root, "dictionary", dictionary, dictionary_sha);
    const fs::path managed_model = managed_copy(root, "model", model, model_sha, ".zip");
    const fs::path managed_dictionary = managed_copy(root, "dictionary", dictionary, dictionary_sha, ".dict");
    out.model_record = json{{"id", out.model_id},
                            {"name", model_name},
                            {"dictionary_name", dictionary_name},
                            {"model", managed_model.string()},
                            {"dictionary", managed_dictionary.string()},
                            {"validated_runtime", out.runtime_id},
                            {"model_bytes", fs::file_size(model)},
                            {"dictionary_bytes", fs::file_size(dictionary)},
                            {"model_sha256", model_sha},
                            {"dictionary_sha256", dictionary_sha}};
    if (publish) publish_registration(out, root);
    return out;
}

void publish_registration(const Registration& registration, const fs::path& root_in) {
    const fs::path root = no_links(root_in);
    std::lock_guard lock(publish_mutex);
    json registry{{"schema", REGISTRY_SCHEMA}, {"runtimes", json::array()}, {"models", json::array()}};
    const fs::path file = root / REGISTRY_FILE;
    if (fs::exists(no_links(file))) {
        std::ifstream in(file);
        registry = json::parse(in);
    }
    auto replace = [](json& list, const json& record) {
        json kept = json::array();
        for (const json& row : list)
            if (row.value("id", json()) != record.at("id")) kept.push_back(row);
        kept.push_back(record);
        list = kept;
    };
    replace(registry["runtimes"], registration.runtime_record);
    replace(registry["models"], registration.model_record);
    atomic_json(file, registry);
}

}  // namespace zav_worker::mfa
