// Device identities and lists, input validation, and the synthetic
// backend's signal, pacing and stream lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "zav_desktop/recording/devices.h"
#include "zav_desktop/recording/synthetic_backend.h"

namespace {

using namespace zav_desktop::recording;

// Runs f and returns the text of what it threw, or "(accepted)" if it returned normally. Refusals
// can then be compared with EXPECT_EQ, and a call that wrongly succeeds shows up as a readable
// mismatch. Exceptions not derived from std::exception pass through and fail the test.
template <typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(RecordingDevices, IdentityListsAndWasapiFiltering) {
    // A literal pins the result itself. Comparing two computed identities, as further down, would
    // not notice a change in how they are formed.
    EXPECT_EQ(device_identity(3, "Mic", "Windows WASAPI", 2, 0, 48000), "801fa280116648c8f5a6e06d");

    SyntheticBackend synthetic;
    const auto listed = devices(synthetic);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, SYNTHETIC_DEVICE);
    EXPECT_EQ(listed[0].hostapi, SYNTHETIC_HOSTAPI);
    // The arguments are index, name, host API, input channels, output channels and default rate,
    // so a change in one of them is meant to give another identity.
    EXPECT_EQ(listed[0].id, device_identity(0, SYNTHETIC_DEVICE, SYNTHETIC_HOSTAPI, 2, 2, 48000));
    EXPECT_EQ(devices(synthetic)[0].id, listed[0].id);  // the same every time

    // With WASAPI present only its devices are listed, each after a check.
    SyntheticKnobs k;
    k.hostapis = {{"MME"}, {"Windows WASAPI"}};
    // The second field is the position in hostapis: "Old mic" belongs to MME and is left out, the
    // other two to WASAPI. The next two are input and output channels.
    k.devices = {{"Old mic", 0, 2, 0, 44100.0}, {"Mic", 1, 2, 0, 48000.9}, {"Speakers", 1, 0, 2, 48000.0}};
    k.fail_check_input = "Invalid number of channels";
    SyntheticBackend wasapi(k);
    const auto filtered = devices(wasapi);
    ASSERT_EQ(filtered.size(), 1u);  // the mic's input check fails and it has no outputs
    EXPECT_EQ(filtered[0].name, "Speakers");
    // The index is still the position in the backend's full list, not in the filtered one, because
    // streams are opened by it.
    EXPECT_EQ(filtered[0].index, 2);
    // The list is built anew on each call, so the mic appears as soon as its check passes.
    wasapi.knobs().fail_check_input.clear();
    const auto both = devices(wasapi);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].default_rate, 48000);  // truncated
    // Renumbered devices get new identities.
    SyntheticKnobs moved = k;
    // k still holds the failing check, as only the backend's own knobs were cleared. Left in
    // place, it would hide the mic for another reason than the one tested here.
    moved.fail_check_input.clear();
    // A device put in front moves the mic from index 1 to 2. Its old identity then matches
    // nothing, and the request is refused instead of falling to whatever now has that index.
    moved.devices.insert(moved.devices.begin(), {"USB", 1, 1, 0, 48000.0});
    SyntheticBackend renumbered(moved);
    nlohmann::json request = {{"device", both[0].id}};
    EXPECT_EQ(failure([&] { (void)validate_config(request, renumbered); }), INPUT_DEVICE_CHANGED);
}

TEST(RecordingDevices, InputValidation) {
    SyntheticBackend backend;
    const std::string id = devices(backend)[0].id;
    // Only the device is given, so the result shows the defaults: 48000 Hz, two channels, a
    // microphone role for each and a gain of 0.
    const auto config = validate_config({{"device", id}}, backend);
    // Comparing the dumped text also fixes the order of the keys and the form of the numbers, such
    // as 0 and not 0.0, which a comparison of JSON values would let pass.
    EXPECT_EQ(config.dump(),
              nlohmann::ordered_json({{"device", id},
                                      {"device_index", 0},
                                      {"device_name", SYNTHETIC_DEVICE},
                                      {"hostapi", SYNTHETIC_HOSTAPI},
                                      {"sample_rate", 48000},
                                      {"channels", 2},
                                      {"roles", {"microphone", "microphone"}},
                                      {"gain_db", 0},
                                      {"sample_format", "float32"},
                                      {"system_processing", "unknown"},
                                      {"raw_semantics", RAW_SEMANTICS}})
                  .dump());
    // Takes the gain at its upper limit, 24 being allowed and 24.5 refused below, and one role for
    // one channel.
    EXPECT_EQ(validate_config({{"device", id}, {"gain_db", 24}, {"channels", 1}, {"roles", {"egg"}}}, backend)["roles"],
              nlohmann::ordered_json({"egg"}));
    struct Case {
        nlohmann::json request;
        const char* message;
    };
    // Types count as well as values: a rate of 48000.0 is refused though it equals a supported
    // one, and true is no gain. Roles are case-sensitive and must match the channel count, so a
    // lone "egg" fails against the default of two channels.
    const Case cases[] = {
        {{{"device", "000000000000000000000000"}}, INPUT_DEVICE_CHANGED},
        {{{"device", id}, {"channels", 3}}, INPUT_FORMAT_UNSUPPORTED},
        {{{"device", id}, {"channels", 0}}, INPUT_FORMAT_UNSUPPORTED},
        {{{"device", id}, {"sample_rate", 24000}}, INPUT_FORMAT_UNSUPPORTED},
        {{{"device", id}, {"sample_rate", 48000.0}}, INPUT_FORMAT_UNSUPPORTED},
        {{{"device", id}, {"roles", {"EGG", "microphone"}}}, CHANNEL_ROLE_REQUIRED},
        {{{"device", id}, {"roles", {"egg"}}}, CHANNEL_ROLE_REQUIRED},
        {{{"device", id}, {"gain_db", 24.5}}, DIGITAL_GAIN_OUT_OF_RANGE},
        {{{"device", id}, {"gain_db", true}}, DIGITAL_GAIN_OUT_OF_RANGE},
    };
    // Printing the request on a mismatch tells the rows apart, since several expect the same
    // message.
    for (const Case& c : cases) EXPECT_EQ(failure([&] { (void)validate_config(c.request, backend); }), c.message) << c.request;
    for (int rate : SUPPORTED_RATES) EXPECT_NO_THROW((void)validate_config({{"device", id}, {"sample_rate", rate}}, backend));
    // The request is valid here; it is the backend's own check that fails, and its text has to
    // come through unchanged.
    backend.knobs().fail_check_input = "Invalid sample rate";
    EXPECT_EQ(failure([&] { (void)validate_config({{"device", id}}, backend); }), "Invalid sample rate");
}

TEST(RecordingDevices, SyntheticSignalAndStreamLifecycle) {
    SyntheticBackend backend({.pacing = SyntheticKnobs::Pacing::unpaced});
    // Opens a new stream for each recording and returns the interleaved samples of the given
    // number of blocks. The callback fills the vector, so it is read only after the stream has
    // gone inactive and been closed.
    auto record = [&](std::size_t blocks) {
        std::vector<float> got;
        std::atomic<std::size_t> calls{0};
        auto stream = backend.input_stream({.device = 0, .samplerate = 48000, .channels = 2, .blocksize = 1024},
                                           [&](const float* b, std::size_t n, const std::string&) {
                                               got.insert(got.end(), b, b + n * 2);
                                               // The block is stored before the count is tested, so
                                               // the one that answers stop is part of the result:
                                               // 20 calls give 20 * 1024 * 2 = 40960 samples.
                                               return ++calls == blocks ? CallbackResult::stop : CallbackResult::proceed;
                                           });
        stream->start();
        while (stream->active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stream->close();
        return got;
    };
    const auto a = record(20), b = record(20);
    ASSERT_EQ(a.size(), 20u * 1024 * 2);
    EXPECT_EQ(a, b);  // fresh streams replay the same noise
    double sum = 0, sq = 0;
    // Measures channel 0 over the first 14 blocks (14336 frames). The mean of the squares less the
    // square of the mean is the variance, so a constant offset does not affect the 0.012 expected
    // for the noise.
    for (std::size_t i = 0; i < 14336; ++i) {
        sum += a[2 * i];
        sq += double(a[2 * i]) * a[2 * i];
    }
    EXPECT_NEAR(std::sqrt(sq / 14336 - (sum / 14336) * (sum / 14336)), 0.012, 0.001);
    // Frame i is counted from the start of the stream, so a phase that restarted at a block border
    // would fail here. The step of 97 samples 212 of the 20480 frames, spread over all blocks.
    for (std::size_t i = 0; i < a.size() / 2; i += 97)
        ASSERT_FLOAT_EQ(a[2 * i + 1], static_cast<float>(0.45 * std::sin(2 * M_PI * 90.0 * double(i) / 48000.0)));

    // A stop on the third call ends the stream, the finished notification
    // arrives once, and output blocks have one channel whatever was asked.
    std::atomic<int> finished{0}, calls{0};
    std::size_t width = 0;
    auto out = backend.output_stream({.device = 0, .samplerate = 48000, .channels = 2, .blocksize = 512},
                                     [&](float* block, std::size_t n, const std::string&) {
                                         // n counts frames and should equal the block size asked
                                         // for, 512.
                                         width = n;
                                         block[0] = 1.0f;
                                         return ++calls == 3 ? CallbackResult::stop : CallbackResult::proceed;
                                     },
                                     [&] { ++finished; });
    out->stop();  // never started: returns at once, no notification
    EXPECT_EQ(finished.load(), 0);
    // After the third call the stream goes inactive by itself, so the loop ends without a stop().
    // Closing it afterwards must bring neither a fourth call nor a second notification.
    out->start();
    while (out->active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out->close();
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(width, 512u);

    // Knobs: a reported rate and open failures.
    backend.knobs().reported_rate = 44100;
    auto odd = backend.input_stream({.samplerate = 48000, .channels = 1}, [](const float*, std::size_t, const std::string&) {
        return CallbackResult::proceed;
    });
    // Opening succeeds although the rate differs from the one asked for; the stream only reports
    // it. Noticing the difference is up to the user of the stream, as the capture does when it
    // starts.
    EXPECT_EQ(odd->samplerate(), 44100);
    backend.knobs().fail_open = "Device unavailable";
    // The stream is only opened and not started, so the error has to come from input_stream
    // itself.
    EXPECT_EQ(failure([&] {
                  (void)backend.input_stream({.samplerate = 48000, .channels = 1},
                                             [](const float*, std::size_t, const std::string&) {
                                                 return CallbackResult::proceed;
                                             });
              }),
              "Device unavailable");
}

}  // namespace

#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/recording/capture.h"
#include "zav_desktop/recording/playback.h"
#include "zav_desktop/recording/storage.h"

namespace {

// Every recording failure that has a catalogue row says exactly its zh-CN
// text, so that the page can show it in the user's language.
TEST(RecordingTexts, FailuresEqualTheirCatalogueRows) {
    using namespace zav_desktop::recording;
    // Each row pairs a message constant with its catalogue key, less the common "errors." that the
    // loop adds. A text changed on one side only fails here, so constant and catalogue have to be
    // edited together.
    const std::pair<const char*, const char*> rows[] = {
        {MANIFEST_SIZE_LIMIT, "recordingStorage.manifestSizeLimit"},
        {MANIFEST_TOO_LARGE, "recordingStorage.manifestTooLarge"},
        {RESOURCE_PATH_INVALID, "recordingStorage.resourcePathInvalid"},
        {RESOURCE_OUTSIDE_PROJECT, "recordingStorage.resourceOutsideProject"},
        {RAW_CHUNK_INVALID, "recordingStorage.rawChunkInvalid"},
        {SHORT_WRITE, "recordingStorage.shortWrite"},
        {AUDIO_FILE_SIZE_INVALID, "recordingStorage.audioFileSizeInvalid"},
        {SEGMENT_FRAME_INDEX_INVALID, "recordingStorage.segmentFrameIndexInvalid"},
        {CHUNK_SIZE_MISMATCH, "recordingStorage.chunkSizeMismatch"},
        {CHUNK_VALIDATION_FAILED, "recordingStorage.chunkValidationFailed"},
        {CHUNK_READ_INCOMPLETE, "recordingStorage.chunkReadIncomplete"},
        {NONFINITE_AUDIO, "recordingStorage.nonfiniteAudio"},
        {AUDIO_WINDOW_EXCEEDED, "recordingStorage.audioWindowExceeded"},
        {EMPTY_DIRECTORY_REQUIRED, "recordingStorage.emptyDirectoryRequired"},
        {SECOND_WRITER_DENIED, "recordingStorage.secondWriterDenied"},
        {PROJECT_MISSING, "recordingStorage.projectMissing"},
        {PROJECT_ALREADY_EXISTS, "recordingStorage.projectAlreadyExists"},
        {PROJECT_FORMAT_UNSUPPORTED, "recordingStorage.projectFormatUnsupported"},
        {TAKE_COUNT_LIMIT, "recordingStorage.takeCountLimit"},
        {DUPLICATE_TAKE_ID, "recordingStorage.duplicateTakeId"},
        {VERSION_INDEX_INVALID, "recordingStorage.versionIndexInvalid"},
        {WRITER_NOT_READY, "recording.writerNotReady"},
        {SAMPLE_RATE_MISMATCH, "recording.sampleRateMismatch"},
        {DISCONTINUOUS_FRAMES, "recording.discontinuousFrameSequence"},
        {NONFINITE_INPUT, "recording.nonfiniteInput"},
        {DISK_SPACE_STOP, "recording.diskSpaceStop"},
        {INPUT_STREAM_NOT_RELEASED, "recording.inputStreamNotReleased"},
        {WRITE_PENDING, "recording.writePending"},
        {INPUT_DEVICE_CHANGED, "recording.inputDeviceChanged"},
        {INPUT_FORMAT_UNSUPPORTED, "recording.inputFormatUnsupported"},
        {CHANNEL_ROLE_REQUIRED, "recording.channelRoleRequired"},
        {DIGITAL_GAIN_OUT_OF_RANGE, "recording.digitalGainOutOfRange"},
        {SELECT_OUTPUT_DEVICE, "recording.selectOutputDevice"},
        {AUDITION_SETTINGS_INVALID, "recording.auditionSettingsInvalid"},
        {AUDITION_AUTO_GAIN_BOOLEAN, "recording.auditionAutoGainBoolean"},
        {OUTPUT_STREAM_NOT_RELEASED, "recording.outputStreamNotReleased"},
        {AUDITION_READER_PENDING, "recording.auditionReaderPending"},
    };
    for (const auto& row : rows) {
        const std::string key = std::string("errors.") + row.second;
        const auto text = zav_desktop::native_messages().text("zh-CN", key);
        // ASSERT and not EXPECT, because the next line dereferences the optional, which must not
        // be done when the key is missing.
        ASSERT_TRUE(text.has_value()) << key;
        EXPECT_EQ(*text, row.first) << key;
    }
    // The display descriptors carry the reason after the same prefix.
    const std::pair<const char*, const char*> prefixed[] = {
        {PLAYBACK_START_CLEANUP_PREFIX, "recording.playbackStartCleanup"},
        {PLAYBACK_STATUS_PREFIX, "recording.playbackStreamStatus"},
        {PLAYBACK_ABORT_PREFIX, "recording.playbackAbortFailed"},
        {PLAYBACK_CLOSE_PREFIX, "recording.playbackCloseFailed"},
    };
    for (const auto& row : prefixed) {
        const std::string key = std::string("errors.") + row.second;
        const auto text = zav_desktop::native_messages().text("zh-CN", key);
        ASSERT_TRUE(text.has_value()) << key;
        // The catalogue text must be the prefix with the placeholder right behind it. Filling in
        // "output underflow" for {reason} then gives the same string as the prefix constant joined
        // with that reason.
        EXPECT_EQ(*text, std::string(row.first) + "{reason}") << key;
    }
}

}  // namespace
