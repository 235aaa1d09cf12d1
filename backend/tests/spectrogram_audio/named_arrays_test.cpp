// The strict named-array reader: what the array library writes reads back,
// and objects, pickles, lying headers, overflowing shapes, folders, ".."
// and links are refused; the prediction's weights load from such an
// archive only under a provenance digest that matches, in single precision.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "phonetic_core/spec2wav/common.h"
#include "zav_worker/m09_parameters.h"
#include "zav_worker/named_arrays.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/spectrogram_audio_child.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zav_worker::read_array_file;
using zav_worker::read_named_arrays;
using zav_worker::write_array_file;
using zav_worker::write_named_arrays;

Bytes floats(std::size_t n, float start = 0.5F) {
    Bytes out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = start + static_cast<float>(i) * 0.001F;
        std::memcpy(&out[4 * i], &v, 4);
    }
    return out;
}

// An array file whose header text is given whole.
Bytes with_header(const std::string& dict, const Bytes& data) {
    std::string header = dict;
    header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
    header.push_back('\n');
    Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<std::uint8_t>(header.size()), 0};
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool refused(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return std::string(e.what()) == "invalid_named_array";
    }
    return false;
}

}  // namespace

TEST(NamedArrays, WrittenArraysReadBack) {
    const Bytes file = write_array_file("<f4", {2, 3}, floats(6));
    const auto a = read_array_file(file);
    EXPECT_EQ(a.descr, "<f4");
    EXPECT_EQ(a.shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(a.data, floats(6));
    EXPECT_EQ(read_array_file(write_array_file("<f4", {4}, floats(4))).shape, std::vector<std::size_t>{4});
    EXPECT_TRUE(read_array_file(write_array_file("<f8", {}, Bytes(8, 0))).shape.empty());
    const auto arrays = read_named_arrays(write_named_arrays({{"w.npy", file}, {"b.npy", write_array_file("<f4", {1}, floats(1))}}));
    ASSERT_EQ(arrays.size(), 2U);
    EXPECT_EQ(arrays.at("w").count(), 6U);
}

TEST(NamedArrays, RefusesWhatIsNotPlainNumbers) {
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"object dtype", with_header("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }", Bytes(16, 0))},
        {"pickle", Bytes{0x80, 0x04, 0x95, 0x00}},
        {"lying shape", with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (7,), }", floats(6))},
        {"overflowing shape",
         with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296, 16), }", floats(1))},
        {"fortran order", with_header("{'descr': '<f4', 'fortran_order': True, 'shape': (6,), }", floats(6))},
        {"big-endian", with_header("{'descr': '>f4', 'fortran_order': False, 'shape': (6,), }", floats(6))},
        {"structured", with_header("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (6,), }", floats(6))},
        {"extra key", with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (6,), 'x': 1, }", floats(6))},
    };
    for (const auto& [what, bytes] : files) EXPECT_TRUE(refused([&] { read_array_file(bytes); })) << what;
    const Bytes good = write_array_file("<f4", {1}, floats(1));
    for (const char* name : {"../w.npy", "dir/w.npy", "w.txt", ".npy"})
        EXPECT_TRUE(refused([&] { read_named_arrays(write_named_arrays({{name, good}})); })) << name;
    EXPECT_TRUE(refused([&] { read_named_arrays(Bytes{'P', 'K', 3, 4, 0, 0}); }));

    // A member stored as a symbolic link.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    zip_source_keep(out);
    const std::string target = "/etc/passwd";
    const zip_int64_t i = zip_file_add(archive, "w.npy", zip_source_buffer(archive, target.data(), target.size(), 0), 0);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    ASSERT_EQ(zip_close(archive), 0);
    zip_stat_t st;
    zip_source_stat(out, &st);
    Bytes link(st.size);
    zip_source_open(out);
    zip_source_read(out, link.data(), link.size());
    zip_source_close(out);
    zip_source_free(out);
    EXPECT_TRUE(refused([&] { read_named_arrays(link); }));
}

TEST(NamedArrays, TextsNumbersAndIntegersOfTheExchange) {
    // The component's request and answer members: zero-dimensional texts
    // (UTF-32 as the array library stores them), float64 samples, an integer.
    const std::vector<double> samples{0.25, -1.5, 3.0};
    const auto arrays = read_named_arrays(write_named_arrays({{"config.npy", zav_worker::text_array("{\"音\": 1} 🎵")},
                                                              {"empty.npy", zav_worker::text_array("")},
                                                              {"audio.npy", zav_worker::float64_array(samples, {3})},
                                                              {"sr.npy", zav_worker::int64_scalar(22050)}}));
    EXPECT_EQ(zav_worker::text_of(arrays.at("config")), "{\"音\": 1} 🎵");
    EXPECT_EQ(arrays.at("config").descr, "<U10");
    EXPECT_EQ(zav_worker::text_of(arrays.at("empty")), "");
    EXPECT_EQ(zav_worker::float64_values(arrays.at("audio")), samples);
    EXPECT_EQ(zav_worker::integer_of(arrays.at("sr")), 22050);
    // A text where a number belongs, a number where a text belongs, a
    // character after the padding, a surrogate, invalid UTF-8 going out.
    EXPECT_TRUE(refused([&] { zav_worker::float64_values(arrays.at("config")); }));
    EXPECT_TRUE(refused([&] { zav_worker::text_of(arrays.at("sr")); }));
    EXPECT_TRUE(refused([&] { zav_worker::integer_of(arrays.at("audio")); }));
    const Bytes after_padding = {'a', 0, 0, 0, 0, 0, 0, 0, 'b', 0, 0, 0};
    const Bytes surrogate = {0x00, 0xD8, 0, 0};
    for (const Bytes& data : {after_padding, surrogate}) {
        const auto a = read_array_file(write_array_file("<U" + std::to_string(data.size() / 4), {}, data));
        EXPECT_TRUE(refused([&] { zav_worker::text_of(a); }));
    }
    EXPECT_TRUE(refused([&] { zav_worker::text_array("\xff\xfe"); }));
    EXPECT_TRUE(refused([&] { read_array_file(write_array_file("<U0", {}, {})); }));
}

TEST(NamedArrays, PredictionWeightsNeedTheirDigestAndSinglePrecision) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("zav_m09_weights_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The reference network's shapes, small made-up values.
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> shapes = {
        {"encoder.0.weight", {16, 1, 3, 3}}, {"encoder.0.bias", {16}}, {"encoder.1.weight", {16}}, {"encoder.1.bias", {16}},
        {"encoder.3.weight", {24, 16, 3, 3}}, {"encoder.3.bias", {24}}, {"encoder.4.weight", {24}}, {"encoder.4.bias", {24}},
        {"encoder.6.weight", {32, 24, 3, 3}}, {"encoder.6.bias", {32}}, {"encoder.7.weight", {32}}, {"encoder.7.bias", {32}},
        {"encoder.9.weight", {48, 32, 3, 3}}, {"encoder.9.bias", {48}}, {"encoder.10.weight", {48}}, {"encoder.10.bias", {48}},
        {"head.0.weight", {96, 580}}, {"head.0.bias", {96}}, {"head.3.weight", {2, 96}}, {"head.3.bias", {2}}};
    const auto write = [&](bool double_precision) {
        std::map<std::string, Bytes> files;
        for (const auto& [name, shape] : shapes) {
            std::size_t n = 1;
            for (auto d : shape) n *= d;
            Bytes data = floats(n, 0.001F);
            if (name.starts_with("head.3")) data.assign(n * 4, 0);  // z = (0, 0): 10 ms and 60 dB
            if (double_precision && name == "head.3.bias") {
                files[name + ".npy"] = write_array_file("<f8", shape, Bytes(n * 8, 0));
            } else {
                files[name + ".npy"] = write_array_file("<f4", shape, data);
            }
        }
        const Bytes archive = write_named_arrays(files);
        std::ofstream(dir / "parameters-v5.npz", std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        return zav_worker::digest(archive);
    };
    const auto provenance = [&](const std::string& sha) {
        std::ofstream(dir / "parameters-v5.json") << "{\"sha256\": \"" << sha << "\", \"trained\": false}";
    };
    const auto code = [&] {
        try {
            zav_worker::m09_parameters::load(dir);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    provenance(write(false));
    EXPECT_EQ(code(), "");
    provenance(std::string(64, '0'));
    EXPECT_EQ(code(), "m09_parameter_model_invalid");
    provenance(write(true));
    EXPECT_EQ(code(), "m09_parameter_model_invalid");

    // A job asking for automatic parameters applies the prediction and takes
    // the calibrated road.
    provenance(write(false));
    ::setenv("ZAV_M09_PARAMETERS_DIR", dir.c_str(), 1);
    phonetic_core::spec2wav::Gray picture(100, 80, 128);
    for (std::size_t c = 0; c < 80; c += 4)
        for (std::size_t r = 0; r < 100; ++r) picture.at(r, c) = 20;
    const Bytes png = zav_worker::spectrogram_audio_child::encode_gray_png(picture);
    const Bytes bundle =
        zav_worker::spectrogram_audio_child::prepare(png, nlohmann::ordered_json{{"auto_parameters", true}, {"n_iter", 2}});
    const auto unpacked = zav_worker::unpack_bundle(bundle, 64'000'100);
    const auto& doc = unpacked.payloads()[3];
    const auto metadata = nlohmann::ordered_json::parse(doc.begin(), doc.end());
    EXPECT_EQ(metadata["schema_version"], "m09-calibrated/1");
    EXPECT_EQ(metadata["prediction"]["win_length_ms"], 10);
    EXPECT_EQ(metadata["prediction"]["dynamic_range_db"], 60.0);
    EXPECT_EQ(metadata["applied_config"]["min_db"], -60.0);
    EXPECT_EQ(metadata["parameter_backend"], zav_worker::m09_parameters::BACKEND_TAG);
    EXPECT_EQ(metadata["phase_initialization"], "pulse");
    ::unsetenv("ZAV_M09_PARAMETERS_DIR");
    fs::remove_all(dir);
}
