#include "phonetic_core/vocal_tract/stop_timing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace phonetic_core::vocal_tract {

StopTiming default_stop_timing(double d) {
    StopTiming s;
    s.release = std::min(0.008, 0.1 * d);
    s.closure = std::max(std::min(0.06, 0.7 * d), d - s.release - 1.0);
    s.aspiration = d - s.closure - s.release;
    s.vot = s.release + s.aspiration;
    return s;
}

std::optional<StopTiming> validate_stop_timing(const nlohmann::json& value, double duration) {
    if (value.is_null()) return std::nullopt;
    const char* shape = "无效的爆破音时序";
    if (!value.is_object() || value.size() != 4) throw std::invalid_argument(shape);
    StopTiming s;
    for (auto [key, target] : {std::pair{"closure", &s.closure}, std::pair{"release", &s.release},
                               std::pair{"aspiration", &s.aspiration}, std::pair{"vot", &s.vot}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_number()) throw std::invalid_argument(shape);
        *target = it->get<double>();
        if (!std::isfinite(*target)) throw std::invalid_argument(shape);
    }
    const double c = s.closure, r = s.release, a = s.aspiration, v = s.vot, sum = c + r + a;
    if (!(c >= 0.01 && c <= 2.999 && r >= 0.001 && r <= 0.05 && a >= 0.0 && a <= 1.0 && v >= -c && v <= r + a &&
          sum <= 3.0 && std::fabs(sum - duration) <= 1e-8))
        throw std::invalid_argument(
            "闭塞 10–2999 ms、释放 1–50 ms、送气 0–1000 ms；三者之和须等于帧时长且不超过 3 秒，浊音起始须位于该帧内");
    return s;
}

nlohmann::ordered_json to_json(const StopTiming& s) {
    nlohmann::ordered_json j;
    j["closure"] = s.closure;
    j["release"] = s.release;
    j["aspiration"] = s.aspiration;
    j["vot"] = s.vot;
    return j;
}

}  // namespace phonetic_core::vocal_tract
