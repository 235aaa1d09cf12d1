#include "zav_desktop/vocal_tract/portaudio_output.h"

#include <portaudio.h>
#if defined(_WIN32) && __has_include(<pa_win_wasapi.h>)
#include <pa_win_wasapi.h>
#define ZAV_WASAPI_SHARED 1
#endif

#include <cerrno>
#include <stdexcept>
#include <string>

namespace zav_desktop::vocal_tract {

namespace {

// The failure of a stream call as text: a device that went away is named as
// such; other host errors carry the host's own words.
std::string failure_text(PaError e) {
    if (e == paDeviceUnavailable) return OUTPUT_DISCONNECTED;
    std::string text = Pa_GetErrorText(e);
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host != nullptr && host->hostApiType == paALSA && host->errorCode == -ENODEV) return OUTPUT_DISCONNECTED;
        if (host != nullptr && host->errorText != nullptr && *host->errorText != '\0')
            text += std::string(": ") + host->errorText;
    }
    return text;
}

}  // namespace

class PortAudioStream : public OutputStream {
public:
    PortAudioStream(PortAudioOutput& owner, PaStream* stream) : owner_(owner), stream_(stream) {}
    ~PortAudioStream() override {
        // Stopping plays out what the device still holds (the fade tail).
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
        owner_.stream_closed();
    }
    bool write(const float* interleaved, int frames) override {
        const PaError e = Pa_WriteStream(stream_, interleaved, static_cast<unsigned long>(frames));
        if (e == paOutputUnderflowed) return true;
        if (e != paNoError) throw std::runtime_error(failure_text(e));
        return false;
    }
    double latency_seconds() const override {
        const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
        return info != nullptr ? info->outputLatency : 0.0;
    }

private:
    PortAudioOutput& owner_;
    PaStream* stream_;
};

PortAudioOutput::PortAudioOutput() {
    std::lock_guard l(lock_);
    library_ = std::make_unique<recording::PortAudioBackend>();
    scan_locked();
}

PortAudioOutput::~PortAudioOutput() = default;

void PortAudioOutput::scan_locked() {
    const auto now = std::chrono::steady_clock::now();
    if (open_streams_ > 0) return;
    if (scanned_once_) {
        if (library_ && now - scanned_ < std::chrono::duration<double>(rescan_after.load())) return;
        // PortAudio looks for devices when it starts: start it again.
        library_.reset();
        devices_.clear();
        default_host_.clear();
        scanned_ = now;
        try {
            library_ = std::make_unique<recording::PortAudioBackend>();
        } catch (const std::exception&) {
            return;  // no devices until a later scan starts it
        }
    }
    scanned_once_ = true;
    scanned_ = now;
    devices_.clear();
    const auto hosts = library_->query_hostapis();
    const auto found = library_->query_devices();
    const auto host_name = [&](int index) {
        return index >= 0 && static_cast<std::size_t>(index) < hosts.size()
                   ? hosts[static_cast<std::size_t>(index)].name
                   : std::string();
    };
    // (query_devices keeps PortAudio's device order and indices.)
    for (std::size_t i = 0; i < found.size(); ++i)
        devices_.push_back(
            {host_name(found[i].hostapi), static_cast<int>(i), found[i].name, found[i].max_output_channels});
    default_host_ = host_name(Pa_GetDefaultHostApi());
}

std::vector<OutputDevice> PortAudioOutput::devices() {
    std::lock_guard l(lock_);
    scan_locked();
    return devices_;
}

std::string PortAudioOutput::default_host_api() {
    std::lock_guard l(lock_);
    scan_locked();
    return default_host_;
}

std::string PortAudioOutput::name() { return Pa_GetVersionText(); }

std::unique_ptr<OutputStream> PortAudioOutput::open(const OutputDevice& device, int rate, int channels, int block,
                                                    double latency) {
    std::lock_guard l(lock_);
    if (!library_) throw std::runtime_error(OUTPUT_NONE);
    // The index must still name the device it named when it was listed.
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device.index);
    if (info == nullptr || device.name != info->name || info->maxOutputChannels < channels)
        throw std::runtime_error(OUTPUT_DISCONNECTED);
    PaStreamParameters out{};
    out.device = device.index;
    out.channelCount = channels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = latency;
    out.hostApiSpecificStreamInfo = nullptr;
#ifdef ZAV_WASAPI_SHARED
    // WASAPI in shared mode, converting rate and format as the mixer needs.
    PaWasapiStreamInfo wasapi{};
    if (device.host_api == "Windows WASAPI") {
        wasapi.size = sizeof wasapi;
        wasapi.hostApiType = paWASAPI;
        wasapi.version = 1;
        wasapi.flags = paWinWasapiAutoConvert;
        out.hostApiSpecificStreamInfo = &wasapi;
    }
#endif
    PaStream* stream = nullptr;
    PaError e =
        Pa_OpenStream(&stream, nullptr, &out, rate, static_cast<unsigned long>(block), paNoFlag, nullptr, nullptr);
    if (e == paNoError) {
        e = Pa_StartStream(stream);
        if (e != paNoError) Pa_CloseStream(stream);
    }
    if (e != paNoError) throw std::runtime_error(failure_text(e));
    ++open_streams_;
    return std::make_unique<PortAudioStream>(*this, stream);
}

void PortAudioOutput::stream_closed() {
    std::lock_guard l(lock_);
    --open_streams_;
}

}  // namespace zav_desktop::vocal_tract
