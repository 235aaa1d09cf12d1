#include "zav_worker/io/annotation.h"

#include <stdexcept>
#include <string>

#include "phonetic_core/annotation/textgrid.h"

namespace zav_worker::io {

nlohmann::ordered_json validate_textgrid(std::string_view text) {
    if (text.size() > MAX_ANNOTATION_TEXTGRID_BYTES) {
        throw std::invalid_argument(std::string(TEXTGRID_TOO_LARGE_OR_INVALID));
    }
    // Bytes that are not UTF-8 are refused by the parser as no text.
    return phonetic_core::annotation::document_json(phonetic_core::annotation::parse_document(text));
}

}  // namespace zav_worker::io
