#pragma once
// The recording module's view of sound devices: a device list in which
// every device carries an identity derived from all it reports (so that a
// configuration made for a device is refused once the device changed or
// moved), and the validation of an input configuration before a capture.
// On a system with the "Windows WASAPI" host API only its devices are
// listed, each after a format check.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/recording/device_backend.h"

namespace zav_desktop::recording {

inline constexpr const char* WASAPI = "Windows WASAPI";
inline constexpr int SUPPORTED_RATES[] = {16000, 22050, 32000, 44100, 48000, 88200, 96000};
inline constexpr int MAX_INPUT_CHANNELS = 8;
inline constexpr const char* ROLES[] = {"microphone", "egg", "other"};
inline constexpr const char* SAMPLE_FORMAT = "float32";
inline constexpr const char* SYSTEM_PROCESSING = "unknown";
inline constexpr const char* RAW_SEMANTICS = "application-received PCM; no software gain/AGC/normalization";

inline constexpr const char* INPUT_DEVICE_CHANGED = "输入设备身份已变化或不存在，请刷新并重新选择";
inline constexpr const char* INPUT_FORMAT_UNSUPPORTED = "采样率或输入通道数不支持";
inline constexpr const char* CHANNEL_ROLE_REQUIRED = "每个物理输入必须显式设置通道角色";
inline constexpr const char* DIGITAL_GAIN_OUT_OF_RANGE = "数字增益超出范围";

// A refused configuration, with its user-facing text.
class DeviceConfigError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct DeviceRecord {
    int index = 0;
    std::string name;
    std::string hostapi;
    int inputs = 0;
    int outputs = 0;
    long long default_rate = 0;
    std::string id;
    nlohmann::ordered_json to_json() const;
};

// 24 hex digits of the SHA-256 of the reported fields, keys sorted, ", "
// and ": ", non-ASCII escaped.
std::string device_identity(int index, const std::string& name, const std::string& hostapi, int inputs, int outputs,
                            long long default_rate);

std::vector<DeviceRecord> devices(DeviceBackend& backend);

// The config record of a take: device, device_index, device_name, hostapi,
// sample_rate, channels, roles, gain_db, sample_format, system_processing,
// raw_semantics. A refusal of the backend's check is passed on as DeviceError.
nlohmann::ordered_json validate_config(const nlohmann::json& request, DeviceBackend& backend);

}  // namespace zav_desktop::recording
