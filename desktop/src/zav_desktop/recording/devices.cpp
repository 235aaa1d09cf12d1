/*
 * Turns what a DeviceBackend reports into device records and checks a capture request against
 * them. The list is read from the backend again on each validation, so a request matches only a
 * device that is present with the same reported fields at that moment. The request names the
 * device by the id hashed here, and its rate, channels, roles and gain are then checked in that
 * order. The resulting record carries the backend's own device index, ready for opening a stream.
 */
#include "zav_desktop/recording/devices.h"

#include <algorithm>
#include <cmath>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop::recording {

namespace {

// This style feeds the hash in device_identity: another separator, key order or escaping gives
// different ids, and configurations holding the old ones are refused.
constexpr zav_worker::JsonStyle IDENTITY_JSON{
    .item_separator = ", ", .key_separator = ": ", .sort_keys = true, .ensure_ascii = true};

bool is_whole(const nlohmann::json& v) { return v.is_number_integer(); }

}  // namespace

nlohmann::ordered_json DeviceRecord::to_json() const {
    nlohmann::ordered_json j;
    j["index"] = index;
    j["name"] = name;
    j["hostapi"] = hostapi;
    j["inputs"] = inputs;
    j["outputs"] = outputs;
    j["default_rate"] = default_rate;
    j["id"] = id;
    return j;
}

std::string device_identity(int index, const std::string& name, const std::string& hostapi, int inputs, int outputs,
                            long long default_rate) {
    // The index is hashed too, so two identical devices get different ids, and a device that moves
    // in the list gets a new one.
    const nlohmann::json fields = {{"default_rate", default_rate}, {"hostapi", hostapi}, {"index", index},
                                   {"inputs", inputs},             {"name", name},       {"outputs", outputs}};
    return zav_worker::sha256_hex(zav_worker::write_json(fields, IDENTITY_JSON)).substr(0, 24);
}

std::vector<DeviceRecord> devices(DeviceBackend& backend) {
    const auto apis = backend.query_hostapis();
    int wasapi = -1;
    for (std::size_t i = 0; i < apis.size(); ++i) {
        if (apis[i].name == WASAPI) {
            wasapi = static_cast<int>(i);
            break;
        }
    }
    std::vector<DeviceRecord> out;
    const auto list = backend.query_devices();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const DeviceInfo& d = list[i];
        // Skipped devices leave gaps in the indices, since r.index stays the position in the
        // backend's full list, which its checks expect.
        if (wasapi >= 0 && d.hostapi != wasapi) continue;
        DeviceRecord r;
        r.index = static_cast<int>(i);
        r.name = d.name;
        // An index outside the host API list gives an empty name instead of an out-of-range read.
        r.hostapi = d.hostapi >= 0 && static_cast<std::size_t>(d.hostapi) < apis.size()
                        ? apis[static_cast<std::size_t>(d.hostapi)].name
                        : "";
        r.inputs = d.max_input_channels;
        r.outputs = d.max_output_channels;
        // The fraction is dropped, so 44100.7 is stored, hashed and checked as 44100.
        r.default_rate = static_cast<long long>(std::trunc(d.default_samplerate));
        // The id is taken before the checks below can zero a direction, so it depends on the
        // reported counts and not on whether a check passed.
        r.id = device_identity(r.index, r.name, r.hostapi, r.inputs, r.outputs, r.default_rate);
        if (wasapi >= 0) {
            if (r.inputs > 0) {
                try {
                    // A refusal disables only this direction. The trial uses at most two channels,
                    // so a device with 8 inputs is tried with 2.
                    backend.check_input_settings(r.index, std::min(2, r.inputs), static_cast<double>(r.default_rate));
                } catch (const DeviceError&) {
                    r.inputs = 0;
                }
            }
            if (r.outputs > 0) {
                try {
                    backend.check_output_settings(r.index, std::min(2, r.outputs), static_cast<double>(r.default_rate));
                } catch (const DeviceError&) {
                    r.outputs = 0;
                }
            }
        }
        if (r.inputs > 0 || r.outputs > 0) out.push_back(std::move(r));
    }
    return out;
}

nlohmann::ordered_json validate_config(const nlohmann::json& request, DeviceBackend& backend) {
    if (!request.is_object()) throw DeviceConfigError(INPUT_DEVICE_CHANGED);
    const auto listed = devices(backend);
    const auto device_it = request.find("device");
    const DeviceRecord* device = nullptr;
    if (device_it != request.end() && device_it->is_string()) {
        // An output-only device is passed over even when its id matches.
        for (const auto& d : listed)
            if (d.id == device_it->get<std::string>() && d.inputs > 0) device = &d;
    }
    if (device == nullptr) throw DeviceConfigError(INPUT_DEVICE_CHANGED);

    const nlohmann::json rate = request.value("sample_rate", nlohmann::json(48000));
    // The default follows the device: 1 channel for a mono input, 2 for a device with 6.
    const nlohmann::json channels = request.value("channels", nlohmann::json(std::min(2, device->inputs)));
    const int most = std::min(MAX_INPUT_CHANNELS, device->inputs);
    // The type tests come first, because the get calls after them need integers; an explicit null
    // or 48000.0 is refused.
    if (!is_whole(rate) || !is_whole(channels) ||
        std::find(std::begin(SUPPORTED_RATES), std::end(SUPPORTED_RATES), rate.get<std::int64_t>()) ==
            std::end(SUPPORTED_RATES) ||
        channels.get<std::int64_t>() < 1 || channels.get<std::int64_t>() > most)
        throw DeviceConfigError(INPUT_FORMAT_UNSUPPORTED);
    const int count = static_cast<int>(channels.get<std::int64_t>());

    // The count is already within range here, so the default list has between 1 and 8 roles.
    nlohmann::json roles = request.value("roles", nlohmann::json(std::vector<std::string>(count, "microphone")));
    if (!roles.is_array() || static_cast<int>(roles.size()) != count) throw DeviceConfigError(CHANNEL_ROLE_REQUIRED);
    for (const auto& role : roles) {
        if (!role.is_string() ||
            std::none_of(std::begin(ROLES), std::end(ROLES), [&](const char* r) { return role.get<std::string>() == r; }))
            throw DeviceConfigError(CHANNEL_ROLE_REQUIRED);
    }
    const nlohmann::json gain = request.value("gain_db", nlohmann::json(0));
    // Both limits are allowed: -60 and 24 pass, 24.1 does not.
    if (!gain.is_number() || gain.is_boolean() || !std::isfinite(gain.get<double>()) || gain.get<double>() < -60.0 ||
        gain.get<double>() > 24.0)
        throw DeviceConfigError(DIGITAL_GAIN_OUT_OF_RANGE);

    // The listing tried at most the default rate with up to two channels, so the requested
    // combination still needs its own check.
    backend.check_input_settings(device->index, count, static_cast<double>(rate.get<std::int64_t>()));

    nlohmann::ordered_json config;
    config["device"] = device->id;
    config["device_index"] = device->index;
    config["device_name"] = device->name;
    config["hostapi"] = device->hostapi;
    config["sample_rate"] = rate.get<std::int64_t>();
    config["channels"] = count;
    config["roles"] = roles;
    config["gain_db"] = gain;
    config["sample_format"] = SAMPLE_FORMAT;
    config["system_processing"] = SYSTEM_PROCESSING;
    config["raw_semantics"] = RAW_SEMANTICS;
    return config;
}

}  // namespace zav_desktop::recording
