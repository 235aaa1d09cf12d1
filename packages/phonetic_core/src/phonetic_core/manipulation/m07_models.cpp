#include "phonetic_core/manipulation/m07_models.h"

#include <algorithm>
#include <cctype>

namespace phonetic_core::manipulation {

F0Backend f0_backend_from_text(std::string_view text) {
    if (text == "praat") return F0Backend::praat;
    if (text == "reaper") return F0Backend::reaper;
    throw PhonationError("m07_backend_unavailable");
}

std::string_view f0_backend_text(F0Backend backend) { return backend == F0Backend::praat ? "praat" : "reaper"; }

void PhonationAnalysisConfig::validate() const {
    auto fail = [](const std::string& text) { throw PhonationError(text); };
    if (target_sample_rate <= 0) fail("目标采样率必须大于 0。");
    if (!(min_f0_hz > 0.0) || !(max_f0_hz > min_f0_hz)) fail("最低 F0 必须大于 0 且小于最高 F0。");
    if (!(f0_frame_interval_ms > 0.0)) fail("F0 帧距必须大于 0。");
    if (frame_length < 2) fail("窗长必须至少为 2 点。");
    if (frame_shift <= 0 || frame_shift >= frame_length) fail("帧移必须大于 0 且小于窗长。");
    if (lpc_order < 1 || lpc_order >= frame_length) fail("LPC 阶数必须大于 0 且小于窗长。");
    if (!(preemphasis >= 0.0 && preemphasis < 1.0)) fail("预加重必须位于 [0, 1) 范围内。");
    std::string name = window_name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "hann" && name != "hamming" && name != "blackman" && name != "rectangular")
        fail("不支持的窗函数：" + window_name);
    if (!(pulse_inner_periods > 0.0)) fail("脉冲内窗必须大于 0。");
    if (!(pulse_outer_periods > pulse_inner_periods)) fail("脉冲外窗必须大于脉冲内窗。");
    if (silence_padding_ms < 0.0 || voiced_margin_ms < 0.0) fail("静音保留和有声边界不能为负数。");
}

PhonationAnalysisResult PhonationAnalysisResult::copy_with_f0(std::vector<double> f0) const {
    if (f0.size() != f0_hz.size()) throw PhonationError("编辑后的 F0 轨迹长度与分析结果不一致。");
    PhonationAnalysisResult copy = *this;
    copy.f0_hz = std::move(f0);
    return copy;
}

ContinuumType continuum_type_from_int(std::int64_t value) {
    if (value < 1 || value > 3) throw PhonationError("不支持的连续统类型：" + std::to_string(value));
    return static_cast<ContinuumType>(value);
}

std::string_view display_name(ContinuumType type) {
    switch (type) {
        case ContinuumType::phonation_only: return "仅改变发声类型";
        case ContinuumType::f0_only: return "仅改变F0";
        case ContinuumType::f0_and_phonation: return "同时改变F0和发声类型";
    }
    return "";
}

}  // namespace phonetic_core::manipulation
