#pragma once
// Coded failures of the LPC spectrum and the argument checks its operations
// share.
//
// An LPCError is an invalid-argument failure with a stable snake_case code
// and a Chinese message as its text (what the workbench shows the user), so
// a caller that catches std::invalid_argument catches it too.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace phonetic_core::lpc {

// The largest number of samples one analysis accepts.
inline constexpr std::size_t MAX_ROI_SAMPLES = 48000;
// Sample rates every operation accepts, Hz.
inline constexpr std::int64_t MAX_SAMPLE_RATE = 768000;

// Failure codes.
inline constexpr std::string_view INVALID_SAMPLE_RATE = "invalid_sample_rate";
inline constexpr std::string_view INVALID_AUDIO = "invalid_audio";
inline constexpr std::string_view NONFINITE_AUDIO = "nonfinite_audio";
inline constexpr std::string_view INVALID_CONFIG = "invalid_config";
inline constexpr std::string_view INVALID_ROI = "invalid_roi";
inline constexpr std::string_view ROI_TOO_LARGE = "roi_too_large";
inline constexpr std::string_view SEGMENT_TOO_SHORT = "segment_too_short";
inline constexpr std::string_view SOLVER_FAILED = "solver_failed";
inline constexpr std::string_view CANCELLED = "cancelled";

// Messages, verbatim.
namespace message {
inline constexpr std::string_view SAMPLE_RATE = "采样率须为 1–768000 Hz 的整数。";
inline constexpr std::string_view NOT_NUMERIC = "音频须为规则实数数组。";
inline constexpr std::string_view SHAPE_OR_TYPE = "音频数组的形状或类型无效。";
inline constexpr std::string_view NONFINITE = "音频包含 NaN 或无穷值。";
inline constexpr std::string_view ORDER = "LPC 阶数须为 1–200 的整数。";
inline constexpr std::string_view FREQ_MAX = "频率上限须为 100–48000 Hz。";
inline constexpr std::string_view AMP_RANGE = "纵轴范围须递增，且位于 −200 至 100 dB。";
inline constexpr std::string_view DYNAMIC_Y = "动态纵轴须为布尔值。";
inline constexpr std::string_view CONFIG_TYPE = "需要 LPCConfig 参数快照。";
inline constexpr std::string_view ROI_TOO_LARGE = "单次 LPC 分析最多 48000 个样本，请缩短选区。";
inline constexpr std::string_view TOO_SHORT = "音频长度不足，无法计算当前阶数的 LPC。";
inline constexpr std::string_view SOLVER = "LPC 求解失败，请检查静音、幅值或降低阶数。";
inline constexpr std::string_view NONFINITE_SPECTRUM = "LPC 求解未得到有限谱值。";
inline constexpr std::string_view CANCELLED = "LPC 计算已取消。";
inline constexpr std::string_view REFERENCE_LENGTH = "频谱参考需要 3–48000 个样本。";
inline constexpr std::string_view ROI_RANGE = "选区须位于音频范围内，且结束时间大于起始时间。";
inline constexpr std::string_view ROI_EMPTY = "选区不足一个样本。";
// The solver's own failures start with this, followed by its text.
inline constexpr std::string_view SOLVER_PREFIX = "LPC 求解失败: ";
}  // namespace message

class LPCError : public std::invalid_argument {
public:
    LPCError(std::string_view code, std::string_view message)
        : std::invalid_argument(std::string(message)), code_(code) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

class LPCCancelled : public LPCError {
public:
    LPCCancelled() : LPCError(CANCELLED, message::CANCELLED) {}
};

// Answers true when the caller wants the computation to stop; empty: never.
using CancelCallback = std::function<bool()>;

// Throws LPCCancelled when the callback is set and answers true.
void check_cancelled(const CancelCallback& cancelled);

// A finite number (an integer too large for a double never reaches here: the
// C++ types already made it a double or refused it).
bool real_number(double value);

// 1 to 768000 Hz: invalid_sample_rate. Returns the rate.
std::int64_t validate_rate(std::int64_t rate);

// At least one sample: invalid_audio (shape). Returns the samples.
std::span<const double> numeric_array(std::span<const double> samples);

// Every sample finite: nonfinite_audio. Returns the samples.
std::span<const double> finite_audio(std::span<const double> samples);

}  // namespace phonetic_core::lpc
