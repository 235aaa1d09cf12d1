#pragma once
// The sound-device backend that the recording check hands to a window's
// recording service in place of PortAudio: one synthetic duplex device
// "合成验证声卡（非真实硬件）" on the host API "M16 synthetic test only",
// delivering a block every 8 ms plus the callback's own time (faster than
// real time at the usual rates), a deterministic signal (normal noise of sd
// 0.012 from seed 1602 with a 180 Hz tone after 0.3 s on channel 0, pure
// tones of 90, 110, ... Hz on the others), and output streams that hand out
// one-channel blocks and discard what the player writes.
//
//   auto backend = std::make_unique<m16_test_backend::Backend>();
//   auto stream = backend->input_stream({.samplerate = 48000, .channels = 2}, on_block);
//   stream->start(); ... stream->stop();   // stop waits at most 2 s
//
// A callback ends its stream by returning stop or abort, or by throwing
// Backend::CallbackStop or Backend::CallbackAbort.
#include "zav_desktop/recording/synthetic_backend.h"

namespace zav_desktop::m16_test_backend {

inline constexpr double BLOCK_PAUSE_SECONDS = 0.008;

class Backend final : public recording::SyntheticBackend {
public:
    using CallbackStop = recording::CallbackStop;
    using CallbackAbort = recording::CallbackAbort;
    Backend();
};

}  // namespace zav_desktop::m16_test_backend
