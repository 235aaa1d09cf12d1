#include "zav_worker/spectrogram_audio_child.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "phonetic_core/spec2wav/adaptive.h"
#include "phonetic_core/spec2wav/editing.h"
#include "phonetic_core/spec2wav/reconstruction.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/protocol_version.h"
#include "zav_contracts/spectrogram_audio_job_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/child_request.h"
#include "zav_worker/egg_preview.h"
#include "zav_worker/image_module.h"
#include "zav_worker/m09_parameters.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/vocoder_components.h"

namespace zav_worker::spectrogram_audio_child {

namespace s2w = phonetic_core::spec2wav;

namespace {

[[noreturn]] void refuse(std::string_view code) { throw AcousticFailure(code); }

const char* const ONE_THREAD_VARIABLES[] = {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"};

// ---- Audio files in memory through libsndfile's virtual I/O.
struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    sf_count_t at = 0;
};
sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : static_cast<sf_count_t>(f->bytes.size());
    const sf_count_t to = base + offset;
    if (to < 0 || to > static_cast<sf_count_t>(f->bytes.size())) return -1;
    f->at = to;
    return f->at;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, static_cast<sf_count_t>(f->bytes.size()) - f->at));
    std::memcpy(ptr, f->bytes.data() + f->at, static_cast<std::size_t>(n));
    f->at += n;
    return n;
}
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->at; }

class InstalledVocoder final : public VocoderComponent {
public:
    Vocoded pipeline(const s2w::Gray& picture, const Json& config) override {
        auto applied = components_.pipeline(picture, config);
        return {std::move(applied.result), std::move(applied.metadata)};
    }
    Vocoded apply(const s2w::Reconstruction& result, const std::string& device) override {
        auto applied = components_.apply(result, device);
        return {std::move(applied.result), std::move(applied.metadata)};
    }

private:
    vocoder_components::VocoderComponents components_;
};

}  // namespace

std::unique_ptr<VocoderComponent> installed_vocoder() { return std::make_unique<InstalledVocoder>(); }

DecodedAudio decode_audio(std::span<const std::uint8_t> raw) {
    MemoryFile file{raw};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    SNDFILE* handle = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (handle == nullptr) refuse(s2w::INVALID_AUDIO);
    struct Closer {
        SNDFILE* h;
        ~Closer() { sf_close(h); }
    } closer{handle};
    if (info.samplerate < MIN_RATE_HZ || info.samplerate > MAX_RATE_HZ || info.channels < 1 || info.channels > 2 ||
        info.frames < 2 || static_cast<double>(info.frames) > MAX_AUDIO_SECONDS * info.samplerate)
        refuse(s2w::INVALID_AUDIO);
    DecodedAudio out;
    out.channels = static_cast<std::size_t>(info.channels);
    out.rate = info.samplerate;
    out.samples.resize(static_cast<std::size_t>(info.frames) * out.channels);
    if (sf_readf_double(handle, out.samples.data(), info.frames) != info.frames) refuse(s2w::INVALID_AUDIO);
    return out;
}

s2w::Gray decode_picture(std::span<const std::uint8_t> raw) {
    if (const auto size = declared_picture_size(raw)) {
        const auto [w, h] = *size;
        if (w > MAX_DECODED_SIDE || h > MAX_DECODED_SIDE || w * h > MAX_DECODED_PIXELS) refuse(s2w::BUDGET);
    }
    // Decoded by OpenCV's codecs, in the image module.
    GreyPicture grey = image_functions().decode_grey(raw);
    if (grey.outcome == GreyPicture::Outcome::over_budget) refuse(s2w::BUDGET);
    if (grey.outcome != GreyPicture::Outcome::decoded) refuse(s2w::INVALID_IMAGE);
    s2w::Gray out(static_cast<std::size_t>(grey.rows), static_cast<std::size_t>(grey.cols));
    out.data = std::move(grey.data);
    return out;
}

void limit_libraries() {
    for (const char* name : ONE_THREAD_VARIABLES) ::setenv(name, "1", 1);
    ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::string(DECODER_MAX_PIXELS).c_str(), 1);
    ::setenv("OPENCV_IO_MAX_IMAGE_WIDTH", std::string(DECODER_MAX_SIDE).c_str(), 1);
    ::setenv("OPENCV_IO_MAX_IMAGE_HEIGHT", std::string(DECODER_MAX_SIDE).c_str(), 1);
}

Bytes encode_gray_png(const s2w::Gray& gray) {
    auto png = image_functions().encode_grey_png(gray.data.data(), static_cast<int>(gray.rows), static_cast<int>(gray.cols));
    if (!png) throw std::runtime_error("png_encoding_failed");
    return std::move(*png);
}

std::string failure_code(const std::exception_ptr& failure) { return public_error(failure); }

Bytes run_request(const std::filesystem::path& request) {
    try {
        std::ifstream in(request, std::ios::binary);
        if (!in) throw std::runtime_error("request_unreadable");
        std::string header;
        char c = 0;
        while (header.size() < HEADER_MAX_BYTES && in.get(c) && c != '\n') header.push_back(c);
        if (c != '\n') throw std::runtime_error("request_header");
        Json head = Json::parse(header);
        const std::string sha = head.at("sha256").get<std::string>();
        Bytes raw;
        const std::size_t most = static_cast<std::size_t>(INPUT_BYTES) + 1;
        raw.resize(most);
        in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(most));
        raw.resize(static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::int64_t>(raw.size()) > INPUT_BYTES || digest(raw) != sha)
            throw std::runtime_error("request_source_mismatch");
        return prepare(raw, head.at("config"));
    } catch (...) {
        return error_record(failure_code(std::current_exception()));
    }
}

Bytes request_file(const nlohmann::json& config, std::span<const std::uint8_t> raw) {
    Json header;
    header["sha256"] = digest(raw);
    header["config"] = config;
    std::string text = write_json(header, COMPACT_JSON);
    if (text.size() + 1 > HEADER_MAX_BYTES) throw std::length_error("Spectrogram request header too long");
    text.push_back('\n');
    Bytes out(text.begin(), text.end());
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

bool bundle_matches(const Json& manifest, const std::string& source_sha256) {
    bool same = manifest.value("kind", "") == BUNDLE_KIND && manifest.contains("image_sha256") &&
                manifest["image_sha256"] == source_sha256 && manifest.contains("files") &&
                manifest["files"].is_array() && manifest["files"].size() == zav_api::SPECTROGRAM_AUDIO_NAMES.size();
    for (std::size_t i = 0; same && i < zav_api::SPECTROGRAM_AUDIO_NAMES.size(); ++i) {
        same = manifest["files"][i].is_object() &&
               manifest["files"][i].value("name", "") == zav_api::SPECTROGRAM_AUDIO_NAMES[i];
    }
    return same;
}

int spectrogram_audio_child_main(const std::vector<std::string>& argv) {
    limit_libraries();
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return EXIT_UNREPORTED;
    }
    const Bytes bundle = run_request(argv[1]);
    try {
        write_child_output(argv[2], std::string_view(reinterpret_cast<const char*>(bundle.data()), bundle.size()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spec2wav_child_output_failed reason=%s\n", e.what());
        return EXIT_UNREPORTED;
    }
    return EXIT_OK;
}

}  // namespace zav_worker::spectrogram_audio_child
