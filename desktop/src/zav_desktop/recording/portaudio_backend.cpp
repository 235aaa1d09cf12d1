/*
 * Puts PortAudio behind the device interface, turning its error codes into `DeviceError` and its C
 * callback into typed calls. The backend object initialises the library and lists or checks
 * devices, and each stream it hands out owns one one-way PortAudio stream. The static callback
 * finds its stream through the user pointer, passes on the samples with a status text, and maps
 * the answer to continue, complete or abort. Streams must be closed before the backend goes,
 * because its destructor shuts the library down.
 */
#include "zav_desktop/recording/portaudio_backend.h"

#include <portaudio.h>

#include <atomic>

namespace zav_desktop::recording {

namespace {

// Also fits `Pa_IsFormatSupported`, whose success value is 0 just like `paNoError`.
void check(PaError code) {
    if (code != paNoError) throw DeviceError(Pa_GetErrorText(code));
}

PaStreamParameters parameters(int device, int channels) {
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paFloat32;
    // The lookup gives null for an index out of range, for instance after a device list has
    // changed. The latency set here is the input one; callers that open or check an output replace
    // it.
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info == nullptr) throw DeviceError(Pa_GetErrorText(paInvalidDevice));
    p.suggestedLatency = info->defaultLowInputLatency;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

// PortAudio holds this object's address from the open call on, so it must stay in place until the
// stream is closed.
class PortAudioStream : public Stream {
public:
    PortAudioStream(const StreamOptions& options, bool output, TimedInputCallback input, OutputCallback out,
                    std::function<void()> finished)
        : output_(output), input_(std::move(input)), out_(std::move(out)), finished_(std::move(finished)) {
        PaStreamParameters p = parameters(options.device, options.channels);
        if (output) p.suggestedLatency = Pa_GetDeviceInfo(options.device)->defaultLowOutputLatency;
        // One of the two parameter pointers is null, which makes the stream input-only or
        // output-only.
        check(Pa_OpenStream(&stream_, output ? nullptr : &p, output ? &p : nullptr, options.samplerate,
                            static_cast<unsigned long>(options.blocksize), paNoFlag, &PortAudioStream::callback, this));
        // Registered while the stream is still stopped, as PortAudio requires.
        if (finished_) Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
    }
    // Return codes are ignored because a destructor must not throw. After a successful `close` the
    // pointer is null and nothing is closed twice.
    ~PortAudioStream() override {
        if (stream_ != nullptr) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
    }

    double samplerate() const override {
        const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
        return info != nullptr ? info->sampleRate : 0.0;
    }
    bool active() const override {
        // The call answers 1, 0 or a negative error code, so the error has to be sorted out before
        // the comparison.
        const PaError a = Pa_IsStreamActive(stream_);
        if (a < 0) throw DeviceError(Pa_GetErrorText(a));
        return a == 1;
    }
    void start() override { check(Pa_StartStream(stream_)); }
    void stop() override {
        // PortAudio reports an error when a stopped stream is stopped again; returning early makes
        // repeated calls harmless.
        if (Pa_IsStreamStopped(stream_) == 1) return;
        check(Pa_StopStream(stream_));
    }
    void abort() override {
        if (Pa_IsStreamStopped(stream_) == 1) return;
        // Aborting drops buffers that are still pending, whereas `Pa_StopStream` lets them play
        // out first.
        check(Pa_AbortStream(stream_));
    }
    void close() override {
        if (stream_ == nullptr) return;
        check(Pa_CloseStream(stream_));
        // Cleared only after a successful close, so a failed one can be tried again with the same
        // stream.
        stream_ = nullptr;
    }

private:
    // Exceptions must not pass through PortAudio's C code, so all of them end here. `CallbackStop`
    // becomes a normal completion and anything else an abort.
    static int callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* times,
                        PaStreamCallbackFlags flags, void* self) {
        auto* s = static_cast<PortAudioStream*>(self);
        const std::string status = portaudio_status_text(flags);
        CallbackResult r = CallbackResult::abort;
        try {
            if (s->output_) {
                auto* block = static_cast<float*>(out);
                // Silence comes first, so a callback that ends partway through a block, as at the
                // end of a playback, leaves no stale samples behind.
                std::fill(block, block + frames, 0.0f);
                r = s->out_(block, frames, status);
            } else {
                BlockClock clock;
                if (times != nullptr) clock = {times->inputBufferAdcTime, times->currentTime};
                r = s->input_(static_cast<const float*>(in), frames, status, clock);
            }
        } catch (const CallbackStop&) {
            r = CallbackResult::stop;
        } catch (...) {
            r = CallbackResult::abort;
        }
        // `paComplete` lets the buffers already handed over play to their end, while `paAbort`
        // ends the stream as soon as possible.
        return r == CallbackResult::proceed ? paContinue : r == CallbackResult::stop ? paComplete : paAbort;
    }
    static void on_finished(void* self) {
        auto* s = static_cast<PortAudioStream*>(self);
        if (s->finished_) s->finished_();
    }

    bool output_;
    TimedInputCallback input_;
    OutputCallback out_;
    std::function<void()> finished_;
    PaStream* stream_ = nullptr;
};

}  // namespace

// Joins the set flags in a fixed order. Input overflow together with priming output gives "input
// overflow, priming output".
std::string portaudio_status_text(unsigned long flags) {
    std::string out;
    auto add = [&](unsigned long bit, const char* text) {
        if ((flags & bit) == 0) return;
        if (!out.empty()) out += ", ";
        out += text;
    };
    add(paInputUnderflow, "input underflow");
    add(paInputOverflow, "input overflow");
    add(paOutputUnderflow, "output underflow");
    add(paOutputOverflow, "output overflow");
    add(paPrimingOutput, "priming output");
    return out;
}

// If initialisation throws, the destructor does not run, so `Pa_Terminate` is matched only with a
// successful start.
PortAudioBackend::PortAudioBackend() { check(Pa_Initialize()); }
PortAudioBackend::~PortAudioBackend() { Pa_Terminate(); }

std::string PortAudioBackend::name() const { return Pa_GetVersionText(); }

std::vector<HostApiInfo> PortAudioBackend::query_hostapis() {
    std::vector<HostApiInfo> out;
    // The count is negative on error, which skips the loop and gives an empty list.
    const PaHostApiIndex n = Pa_GetHostApiCount();
    for (PaHostApiIndex i = 0; i < n; ++i) {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
        // An entry without details still takes its place with an empty name, because devices refer
        // to host APIs by position.
        out.push_back({info != nullptr ? info->name : ""});
    }
    return out;
}

std::vector<DeviceInfo> PortAudioBackend::query_devices() {
    std::vector<DeviceInfo> out;
    const PaDeviceIndex n = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr) continue;
        out.push_back({info->name, info->hostApi, info->maxInputChannels, info->maxOutputChannels,
                       info->defaultSampleRate});
    }
    return out;
}

void PortAudioBackend::check_input_settings(int device, int channels, double samplerate) {
    const PaStreamParameters p = parameters(device, channels);
    check(Pa_IsFormatSupported(&p, nullptr, samplerate));
}

void PortAudioBackend::check_output_settings(int device, int channels, double samplerate) {
    PaStreamParameters p = parameters(device, channels);
    p.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
    check(Pa_IsFormatSupported(nullptr, &p, samplerate));
}

// Drops the clock argument, so that both kinds of input stream share one implementation.
std::unique_ptr<Stream> PortAudioBackend::input_stream(const StreamOptions& options, InputCallback callback) {
    return timed_input_stream(options, [callback = std::move(callback)](const float* block, std::size_t frames,
                                                                        const std::string& status, const BlockClock&) {
        return callback(block, frames, status);
    });
}

std::unique_ptr<Stream> PortAudioBackend::timed_input_stream(const StreamOptions& options, TimedInputCallback callback) {
    return std::make_unique<PortAudioStream>(options, false, std::move(callback), nullptr, nullptr);
}

int PortAudioBackend::default_input_device() {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    return device == paNoDevice ? -1 : device;
}

std::unique_ptr<Stream> PortAudioBackend::output_stream(const StreamOptions& options, OutputCallback callback,
                                                        std::function<void()> finished) {
    return std::make_unique<PortAudioStream>(options, true, nullptr, std::move(callback), std::move(finished));
}

}  // namespace zav_desktop::recording
