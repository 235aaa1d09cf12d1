#pragma once
// An in-memory two-channel recording behind the block-reader interface of
// the long-recording analysis, counting the reads it serves.
#include <cstdint>
#include <memory>
#include <vector>

#include "phonetic_core/egg/bounded.h"

namespace egg_test {

struct MemoryRecording {
    std::vector<float> interleaved;  // frames x 2
    std::int64_t rate = 0;
    std::shared_ptr<int> reads = std::make_shared<int>(0);

    MemoryRecording(const std::vector<double>& egg, const std::vector<double>& audio, std::int64_t fs) : rate(fs) {
        interleaved.resize(egg.size() * 2);
        for (std::size_t i = 0; i < egg.size(); ++i) {
            interleaved[2 * i] = static_cast<float>(egg[i]);
            interleaved[2 * i + 1] = static_cast<float>(audio[i]);
        }
    }
    std::int64_t frames() const { return static_cast<std::int64_t>(interleaved.size() / 2); }
    phonetic_core::egg::bounded::BlockReader reader() const {
        const auto data = std::make_shared<std::vector<float>>(interleaved);
        return [data, reads = reads](std::int64_t first, std::int64_t last) {
            ++*reads;
            phonetic_core::egg::bounded::FrameBlock b;
            b.frames = static_cast<std::size_t>(last - first);
            b.channels = 2;
            b.data.assign(data->begin() + first * 2, data->begin() + last * 2);
            return b;
        };
    }
};

}  // namespace egg_test
