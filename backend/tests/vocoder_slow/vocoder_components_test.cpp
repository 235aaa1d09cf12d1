// The vocoder component on the project's stand-in archive: built by the
// tool, installed through the shared installer (from a local archive and
// from a loopback HTTPS server), status, apply and the neural pipeline run
// by Debian's python3 with python3-torch, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "components/tls_server.h"
#include "zav_contracts/sha256.h"
#include "phonetic_core/spec2wav/parameters.h"
#include "zav_worker/m09_parameters.h"
#include "zav_worker/m09_runtime.h"
#include "zav_worker/named_arrays.h"
#include "zav_worker/mfa/components.h"
#include "zav_api/m09_components.h"
#include "zav_worker/vocoder_catalog.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/vocoder_components.h"

namespace {

namespace fs = std::filesystem;
namespace vc = zav_worker::vocoder_components;
namespace catalog = zav_worker::vocoder_catalog;
namespace s2w = phonetic_core::spec2wav;
using Json = nlohmann::ordered_json;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string code_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

class VocoderComponents : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = fs::temp_directory_path() / ("zav-vocoder-test-" + std::to_string(::getpid()));
        fs::create_directories(shared_);
        archive_ = shared_ / "standin.zip";
        const std::string command = "/usr/bin/python3 -B '" + std::string(ZAV_SOURCE_DIR) +
                                    "/tools/vocoder_component/build_component.py' '" + archive_.string() +
                                    "' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(shared_, ignored);
    }
    void SetUp() override {
        root_ = shared_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("ZAV_VOCODER_GPU_REGISTRY", (root_ / "gpu.json").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZAV_VOCODER_GPU_REGISTRY"); }

    vc::Settings settings(catalog::Catalog c = catalog::pinned()) const {
        vc::Settings s;
        s.catalog = std::move(c);
        s.root = root_;
        return s;
    }
    std::size_t version_folders() const {
        std::size_t n = 0;
        if (fs::exists(root_ / "versions"))
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "versions")) ++n;
        return n;
    }
    static s2w::Reconstruction tone(std::size_t samples, std::int64_t rate) {
        s2w::Reconstruction r;
        r.sr = rate;
        for (std::size_t n = 0; n < samples; ++n) r.audio.push_back(0.1 * std::sin(2 * M_PI * 220.0 * n / rate));
        return r;
    }

    static inline fs::path shared_;
    static inline fs::path archive_;
    fs::path root_;
};

TEST_F(VocoderComponents, TheToolBuildsThePinnedArchiveByteForByte) {
    const auto& pinned = *catalog::pinned().current;
    EXPECT_EQ(fs::file_size(archive_), pinned.download_bytes);
    EXPECT_EQ(zav_worker::mfa::digest(archive_), pinned.sha256);
    EXPECT_TRUE(pinned.pipeline);
    // The Linux catalogue has no download host: the stand-in installs from a file.
    const Json status = vc::VocoderComponents(settings()).status();
    EXPECT_EQ(status["available"], false);
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["model"], "zav stand-in vocoder");
    EXPECT_EQ(code_of([&] { vc::VocoderComponents(settings()).install(std::nullopt); }), "m09_vocoder_not_published");
    EXPECT_EQ(code_of([&] { vc::VocoderComponents(settings()).installed(); }), "m09_vocoder_missing");
}

TEST_F(VocoderComponents, LocalInstallThenApplyPipelineAndTheirRefusals) {
    vc::VocoderComponents components(settings());
    const Json status = components.install(archive_);
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["pipeline_ready"], true);
    EXPECT_EQ(status["progress"]["stage"], "complete");
    EXPECT_EQ(status["installed_bytes"], catalog::pinned().current->installed_bytes);
    const Json current = Json::parse(slurp(root_ / "current.json"));
    EXPECT_EQ(current["id"], "zav-vocoder-standin-linux-x64-r1");
    EXPECT_EQ(current["receipt"]["success"], true);
    EXPECT_EQ(current["receipt"]["samples"], 4800);
    EXPECT_EQ(fs::path(current["path"].get<std::string>()).parent_path(), root_ / "versions");
    EXPECT_EQ(fs::path(current["path"].get<std::string>()).filename().string().rfind("zav-standin-r1-", 0), 0u);
    // Installed already: answered at once, nothing new.
    EXPECT_EQ(components.install(archive_)["ready"], true);
    EXPECT_EQ(version_folders(), 1u);
    // A damaged or missing archive given again is refused, not answered
    // "installed"; the installation stays as it was.
    const fs::path damaged = root_ / "damaged.zip";
    std::string bytes = slurp(archive_);
    bytes[bytes.size() / 2] ^= 1;
    std::ofstream(damaged, std::ios::binary) << bytes;
    EXPECT_EQ(code_of([&] { components.install(damaged); }), "m09_vocoder_invalid");
    EXPECT_EQ(code_of([&] { components.install(root_ / "absent.zip"); }), "m09_vocoder_invalid");
    EXPECT_EQ(components.status()["ready"], true);
    EXPECT_EQ(version_folders(), 1u);

    // apply: the same shape back, from the stand-in, on the processor.
    const s2w::Reconstruction input = tone(4410, 22050);
    const vc::Applied applied = components.apply(input, "auto");
    ASSERT_EQ(applied.result.audio.size(), input.audio.size());
    double peak = 0;
    for (double v : applied.result.audio) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::abs(v));
    }
    EXPECT_GT(peak, 1e-4);
    EXPECT_NE(applied.result.audio, input.audio);
    EXPECT_EQ(applied.metadata["vocoder"]["vocoder"], "zav-standin-vocoder/1");
    EXPECT_EQ(applied.metadata["vocoder"]["inference_device"], "cpu");
    EXPECT_EQ(applied.metadata["phase_method"], "griffin-lim+zav-standin-vocoder");

    // pipeline: calibrated reconstruction, then repair and vocoder.
    s2w::Gray gray(64, 96, 230);
    for (std::size_t r = 20; r < 24; ++r)
        for (std::size_t c = 0; c < 96; c += 8) gray.at(r, c) = 30;
    const Json config{{"time_start", 0.0}, {"time_end", 0.2},      {"freq_start", 0.0},
                      {"freq_end", 8000.0}, {"n_iter", 2},         {"target_sr", 24000},
                      {"seed", 0},          {"auto_parameters", false}, {"win_length_ms", 10.0},
                      {"min_db", -60.0},    {"max_db", 0.0},       {"inference_device", "cpu"}};
    const vc::Applied neural = components.pipeline(gray, config);
    EXPECT_EQ(neural.result.audio.size(), 4800u);
    EXPECT_EQ(neural.result.sr, 24000);
    EXPECT_EQ(neural.metadata["component_id"], "zav-vocoder-standin-linux-x64-r1");
    EXPECT_EQ(neural.metadata["phase_method"], "griffin-lim+repair80+zav-standin-vocoder");
    EXPECT_EQ(neural.metadata["parameter_backend"], "manual");
    EXPECT_TRUE(neural.metadata["prediction"].is_null());
    EXPECT_EQ(neural.metadata["applied_config"]["inference_device"], "cpu");
    EXPECT_EQ(neural.metadata["vocoder"]["feature_transform"], true);
    EXPECT_EQ(code_of([&] { components.apply(input, "tpu"); }), "invalid_spectrogram_config");
    EXPECT_EQ(code_of([&] { components.apply(input, "cuda"); }), "m09_gpu_unavailable");

    // A registered interpreter that answers one sample short.
    const fs::path fake = root_ / "gpu" / "python3";
    fs::create_directories(fake.parent_path());
    std::ofstream(fake) << "#!/bin/sh\nexec /usr/bin/python3 -I -B -c \"import io,sys,numpy\n"
                           "d=numpy.load(io.BytesIO(sys.stdin.buffer.read()),allow_pickle=False)\n"
                           "b=io.BytesIO()\nnumpy.savez(b,audio=d['audio'][:-1],metadata=numpy.array('{}'))\n"
                           "sys.stdout.buffer.write(b.getvalue())\"\n";
    fs::permissions(fake, fs::perms::owner_all);
    const auto print = zav_worker::m09_runtime::fingerprint(fake);
    Json registry{{"schema", zav_worker::m09_runtime::REGISTRY_SCHEMA}, {"cuda", true}, {"gpu_name", "Fake GPU"},
                  {"path", print.path.string()}, {"bytes", print.bytes}, {"mtime_ns", print.mtime_ns},
                  {"python_sha256", zav_worker::mfa::digest(fake)}};
    std::ofstream(root_ / "gpu.json") << registry.dump();
    EXPECT_EQ(components.status()["gpu_ready"], true);
    EXPECT_EQ(code_of([&] { components.apply(input, "auto"); }), "m09_vocoder_failed");
    // "cpu" never reads the registry.
    EXPECT_EQ(components.apply(input, "cpu").result.audio.size(), input.audio.size());
    fs::remove(root_ / "gpu.json");

    // The spectrogram-to-audio child uses the component of ZAV_VOCODER_ROOT.
    namespace child = zav_worker::spectrogram_audio_child;
    child::limit_libraries();
    ::setenv("ZAV_VOCODER_ROOT", root_.c_str(), 1);
    const auto png = child::encode_gray_png(gray);
    const auto metadata_of = [](const std::vector<std::uint8_t>& bundle) {
        const auto b = zav_worker::unpack_bundle(bundle, child::OUTPUT_BYTES + 8);
        const auto& file = b.payloads()[3];
        return Json::parse(file.begin(), file.end());
    };
    const Json vocoded = metadata_of(child::prepare(
        png, Json{{"reconstruction_profile", "calibrated"}, {"vocoder", "bigvgan"}, {"inference_device", "cpu"},
                  {"n_iter", 4}, {"time_end", 0.2}, {"freq_end", 8000.0}, {"target_sr", 16000}}));
    EXPECT_EQ(vocoded["phase_method"], "griffin-lim+zav-standin-vocoder");
    EXPECT_EQ(vocoded["vocoder"]["vocoder"], "zav-standin-vocoder/1");
    EXPECT_EQ(vocoded["samples"], 3200);
    EXPECT_NE(std::find(vocoded["source_ids"].begin(), vocoded["source_ids"].end(), "PKG-ZAV-STANDIN-VOCODER-1"),
              vocoded["source_ids"].end());
    const Json neural_job = metadata_of(child::prepare(
        png, Json{{"algorithm", "neural_pipeline"}, {"auto_parameters", false}, {"inference_device", "cpu"},
                  {"n_iter", 2}, {"time_end", 0.2}, {"freq_end", 8000.0}, {"target_sr", 24000}}));
    EXPECT_EQ(neural_job["phase_method"], "griffin-lim+repair80+zav-standin-vocoder");
    EXPECT_EQ(neural_job["component_id"], "zav-vocoder-standin-linux-x64-r1");
    EXPECT_EQ(neural_job["parameter_backend"], "manual");
    ::unsetenv("ZAV_VOCODER_ROOT");

    // One changed byte of the weights: still "ready", but no run.
    const fs::path folder = current["path"].get<std::string>();
    {
        std::fstream weights(folder / "model" / "bigvgan_generator.pt", std::ios::in | std::ios::out | std::ios::binary);
        weights.seekp(100);
        weights.put('\x01');
    }
    EXPECT_EQ(components.status()["ready"], true);
    EXPECT_EQ(code_of([&] { components.apply(input, "cpu"); }), "m09_vocoder_invalid");

    // current.json pointing outside "versions".
    Json outside = current;
    outside["path"] = (root_ / "elsewhere").string();
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(root_ / "current.json") << outside.dump();
    EXPECT_EQ(components.status()["ready"], false);
    EXPECT_EQ(code_of([&] { components.installed(); }), "m09_vocoder_invalid");
}

TEST_F(VocoderComponents, DownloadFromTheTrustedHostAndOneInstallAtATime) {
    zav_test::TlsServer server(slurp(archive_), root_);
    catalog::Catalog c = catalog::pinned();
    c.current->published = true;
    c.current->url = server.url("/releases/zav-vocoder-standin-linux-x64-r1.zip");
    c.current->trusted_host = "127.0.0.1";
    vc::Settings s = settings(c);
    s.download.ca_file = server.ca_file();
    EXPECT_EQ(vc::VocoderComponents(s).status()["available"], true);
    auto first = std::async(std::launch::async, [&] { return vc::VocoderComponents(s).install(std::nullopt); });
    // While it runs, a second install is refused and the status shows the stage.
    std::string stage;
    for (int i = 0; i < 6000; ++i) {
        stage = vc::progress()["stage"].get<std::string>();
        if (stage == "downloading" || stage == "verifying" || stage == "extracting" || stage == "checking") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(stage == "downloading" || stage == "verifying" || stage == "extracting" || stage == "checking")
        << stage;
    EXPECT_EQ(code_of([&] { vc::VocoderComponents(s).install(std::nullopt); }), "m09_vocoder_busy");
    EXPECT_NE(vc::VocoderComponents(s).status()["progress"]["stage"], "idle");
    const Json done = first.get();
    EXPECT_EQ(done["ready"], true);
    EXPECT_EQ(done["pipeline_ready"], true);
    EXPECT_EQ(vc::progress()["stage"], "complete");
    EXPECT_GE(server.requests(), 1);
}

TEST_F(VocoderComponents, AnUnpublishedCurrentReleaseFallsBackToThePreviousVocoderOnlyRelease) {
    zav_test::TlsServer server(slurp(archive_), root_);
    catalog::Catalog c = catalog::pinned();
    catalog::Release previous = *c.current;
    previous.pipeline = false;
    previous.published = true;
    previous.url = server.url("/releases/previous.zip");
    previous.trusted_host = "127.0.0.1";
    c.previous = previous;
    c.current->id = "zav-vocoder-next-linux-x64-r2";
    c.current->sha256 = std::string(64, 'a');
    vc::Settings s = settings(c);
    s.download.ca_file = server.ca_file();
    vc::VocoderComponents components(s);
    Json status = components.status();
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["pipeline_available"], false);
    status = components.install(std::nullopt);
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["pipeline_ready"], false);
    // The vocoder-only release answers its runner's self-test.
    const Json current = Json::parse(slurp(root_ / "current.json"));
    EXPECT_EQ(current["receipt"]["samples"], 2400);
    s2w::Gray gray(64, 96, 200);
    const Json config{{"time_start", 0.0}, {"time_end", 0.2}, {"freq_start", 0.0}, {"freq_end", 8000.0},
                      {"n_iter", 1},       {"target_sr", 24000}, {"auto_parameters", false}};
    EXPECT_EQ(code_of([&] { components.pipeline(gray, config); }), "m09_vocoder_missing");
}

TEST_F(VocoderComponents, ArchivesThatAreNotThePinnedOneAreRefusedAndLeaveNothingInstalled) {
    const fs::path other = root_ / "other.zip";
    std::string bytes = slurp(archive_);
    bytes[bytes.size() / 2] ^= 1;
    std::ofstream(other, std::ios::binary) << bytes;
    vc::VocoderComponents components(settings());
    EXPECT_EQ(code_of([&] { components.install(other); }), "m09_vocoder_invalid");
    EXPECT_EQ(vc::progress()["stage"], "failed");
    EXPECT_FALSE(fs::exists(root_ / "current.json"));
    EXPECT_EQ(code_of([&] { components.install(root_ / "absent.zip"); }), "m09_vocoder_invalid");
}

TEST(ParameterRegressor, PlainArraysEqualTheTensorLibraryOnItsOwnWeights) {
    // Untrained test weights and the network's own outputs for them, made by
    // the tool with python3-torch.
    const fs::path dir = fs::temp_directory_path() / ("zav-regressor-" + std::to_string(::getpid()));
    const std::string command = "/usr/bin/python3 -B '" + std::string(ZAV_SOURCE_DIR) +
                                "/tools/m09_parameters/make_test_weights.py' '" + dir.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Json provenance = Json::parse(slurp(dir / "parameters-v5.json"));
    EXPECT_EQ(provenance["trained"], false);
    s2w::ParameterWeights weights = zav_worker::m09_parameters::load(dir);
    const std::string bytes = slurp(dir / "regressor-check.npz");
    const auto check = zav_worker::read_named_arrays(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const auto& gray = check.at("gray");
    const std::vector<double> facts = zav_worker::float64_values(check.at("facts"));
    const std::vector<double> expected = zav_worker::float64_values(check.at("expected"));
    ASSERT_EQ(gray.shape, (std::vector<std::size_t>{4, 192, 256}));
    for (std::size_t k = 0; k < 4; ++k) {
        s2w::Gray picture(192, 256);
        std::copy_n(gray.data.begin() + static_cast<std::ptrdiff_t>(k * 192 * 256), 192 * 256, picture.data.begin());
        const std::array<float, 4> f{static_cast<float>(facts[4 * k]), static_cast<float>(facts[4 * k + 1]),
                                     static_cast<float>(facts[4 * k + 2]), static_cast<float>(facts[4 * k + 3])};
        const auto out = s2w::regress(picture, f, weights);
        for (std::size_t j = 0; j < 2; ++j) {
            EXPECT_NEAR(out[j], expected[2 * k + j], 1e-5 * expected[2 * k + j]) << "case " << k << " output " << j;
        }
    }
    // An output layer at zero: exactly 10 ms and 60 dB.
    for (const char* name : {"head.3.weight", "head.3.bias"}) {
        auto& a = weights.at(name);
        std::fill(a.data.begin(), a.data.end(), 0.0F);
    }
    const auto zero = s2w::regress(s2w::Gray(192, 256, 77), {0.5F, 1.0F, 0.0F, 0.0F}, weights);
    EXPECT_EQ(zero[0], 10.0F);
    EXPECT_EQ(zero[1], 60.0F);
    fs::remove_all(dir);
}

TEST(VocoderRoutes, DownloadFailuresBecomeShortCodes) {
    using zav_api::m09_components::download_detail;
    EXPECT_EQ(download_detail("m09_vocoder_busy"), "m09_vocoder_busy");
    EXPECT_EQ(download_detail("m11_download_size_mismatch"), "m11_download_size_mismatch");
    EXPECT_EQ(download_detail("m11_" + std::string(76, 'x')), "m09_vocoder_download_failed");
    EXPECT_EQ(download_detail("filesystem error: /home/user/secret"), "m09_vocoder_download_failed");
}

}  // namespace
