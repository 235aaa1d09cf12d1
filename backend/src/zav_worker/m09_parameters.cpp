/*
 * Loads the regressor's weights and turns a grey picture and a config's axes into a prediction
 * record. predict() validates the axes first, then asks weights() for the copy shared by the
 * process, which on first use runs load() over data_folder(). load() goes from the provenance file
 * to the archive's digest, then to its arrays and their check, and stops at the first failure.
 */
#include "zav_worker/m09_parameters.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "zav_worker/acoustic_errors.h"
#include "zav_worker/entries.h"
#include "zav_worker/named_arrays.h"
#include "zav_worker/segmentation.h"

#ifndef ZAV_M09_DATA_DIR
#define ZAV_M09_DATA_DIR ""
#endif

namespace zav_worker::m09_parameters {

namespace s2w = phonetic_core::spec2wav;

namespace {

constexpr std::uintmax_t MAX_FILE_BYTES = 64'000'000;

[[noreturn]] void invalid() { throw AcousticFailure(s2w::PARAMETER_MODEL_INVALID); }

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Tested before the buffer is allocated: 64,000,000 bytes still pass, one more is refused.
    if (ec || size > MAX_FILE_BYTES) invalid();
    std::ifstream in(path, std::ios::binary);
    if (!in) invalid();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) invalid();
    return bytes;
}

}  // namespace

std::filesystem::path data_folder() {
    if (const char* dir = std::getenv(std::string(FOLDER_VARIABLE).c_str()); dir != nullptr && *dir != '\0') return dir;
    // A packaged copy carries the science files beside the program, under
    // its attachment folder; a build tree reads the source tree's folder.
    std::error_code ec;
    const std::filesystem::path packaged =
        std::filesystem::path(own_executable()).parent_path() / PACKAGED_FOLDER / PROVENANCE_NAME;
    // The provenance file alone decides for the packaged folder; a missing archive beside it shows
    // up later, in load().
    if (std::filesystem::is_regular_file(packaged, ec)) return packaged.parent_path();
    return ZAV_M09_DATA_DIR;
}

s2w::ParameterWeights load(const std::filesystem::path& folder) {
    try {
        const std::vector<std::uint8_t> provenance = read_file(folder / PROVENANCE_NAME);
        const auto doc = nlohmann::json::parse(provenance.begin(), provenance.end());
        const std::string expected = doc.at("sha256").get<std::string>();
        const std::vector<std::uint8_t> archive = read_file(folder / WEIGHTS_NAME);
        // Compared before the archive is parsed, so the array reader only sees bytes that match
        // the provenance file.
        if (digest(archive) != expected) invalid();
        s2w::ParameterWeights out;
        for (auto& [name, array] : read_named_arrays(archive)) {
            if (array.descr != "<f4") invalid();
            s2w::NamedArray a;
            a.shape = array.shape;
            // Sized in elements, while the copy below counts bytes: 6 elements of "<f4" take 24
            // bytes. The bytes are copied unswapped, so the host must be little-endian too.
            a.data.resize(array.count());
            std::memcpy(a.data.data(), array.data.data(), array.data.size());
            out.emplace(name, std::move(a));
        }
        s2w::check_weights(out);
        return out;
    } catch (const AcousticFailure&) {
        // Keeps a code that is already set; parse errors or a missing "sha256" key get the model
        // code in the next handler.
        throw;
    } catch (const std::exception&) {
        invalid();
    }
}

const s2w::ParameterWeights& weights() {
    static std::mutex lock;
    static std::optional<s2w::ParameterWeights> loaded;
    std::lock_guard guard(lock);
    // Runs under the lock, so concurrent first callers wait for one load. If load() throws, the
    // optional stays empty and the next call tries again.
    if (!loaded) loaded = load(data_folder());
    return *loaded;
}

nlohmann::ordered_json predict(const s2w::Gray& gray, const nlohmann::ordered_json& config) {
    s2w::PredictionAxes axes;
    axes.time_start = config.at("time_start").get<double>();
    axes.time_end = config.at("time_end").get<double>();
    axes.freq_start = config.at("freq_start").get<double>();
    axes.freq_end = config.at("freq_end").get<double>();
    axes.frequency_axis = config.value("frequency_axis", "linear");
    s2w::axis_facts(axes);  // the axes are checked before the weights are read
    const s2w::Prediction p = s2w::predict(gray, axes, weights());
    nlohmann::ordered_json out;
    out["predicted_window_ms"] = p.predicted_window_ms;
    out["win_length_ms"] = p.win_length_ms;
    out["hop_ms"] = p.hop_ms;
    out["dynamic_range_db"] = p.dynamic_range_db;
    out["min_db"] = p.min_db;
    out["max_db"] = p.max_db;
    out["phase_initialization"] = p.phase_initialization;
    out["absolute_db_predicted"] = p.absolute_db_predicted;
    return out;
}

}  // namespace zav_worker::m09_parameters
