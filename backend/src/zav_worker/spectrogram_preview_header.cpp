// The display child's header line, apart from the display itself so that
// the hosts of the interactive child (the Windows session included) need
// none of the signal-processing libraries.
#include "zav_contracts/json_text.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {

std::string preview_header(std::size_t size, std::int64_t channel, double start, double end, std::int64_t width) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    h["size"] = size;
    h["channel"] = channel;
    h["start"] = start;
    h["end"] = end;
    h["width"] = width;
    return write_json(h, COMPACT_JSON) + "\n";
}

}  // namespace zav_worker
