#include "zav_worker/io/zip_stream.h"

#include <algorithm>

namespace zav_worker::io {

StreamedMember::StreamedMember(PieceProducer& producer, std::time_t mtime, Size size)
    : producer_(producer), mtime_(mtime), size_kind_(size) {
    zip_error_init(&error_);
}

StreamedMember::~StreamedMember() { zip_error_fini(&error_); }

zip_source_t* StreamedMember::source(zip_t* archive) { return zip_source_function(archive, &callback, this); }

zip_int64_t StreamedMember::callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<StreamedMember*>(self)->handle(data, length, command);
}

zip_int64_t StreamedMember::handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
        case ZIP_SOURCE_OPEN:
            producer_.restart();
            pending_.clear();
            position_ = 0;
            done_ = false;
            return 0;
        case ZIP_SOURCE_READ: return read(static_cast<char*>(data), length);
        case ZIP_SOURCE_CLOSE: producer_.close(); return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
            if (stat == nullptr) return -1;
            zip_stat_init(stat);
            stat->mtime = mtime_;
            stat->valid |= ZIP_STAT_MTIME;
            if (size_kind_ == Size::measured) {
                if (!measure()) return -1;
                stat->size = size_;
                stat->valid |= ZIP_STAT_SIZE;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_FREE: return 0;
        case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_READABLE;
        default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// The size of the whole member, produced once without keeping it; false
// (the failure kept) when it cannot be produced.
bool StreamedMember::measure() {
    if (measured_) return true;
    try {
        std::string piece;
        producer_.restart();
        size_ = 0;
        while (producer_.next(piece)) {
            size_ += piece.size();
            piece.clear();
        }
        measured_ = true;
        return true;
    } catch (...) {
        failure_ = std::current_exception();
        zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
        return false;
    }
}

zip_int64_t StreamedMember::read(char* out, zip_uint64_t length) {
    try {
        while (!done_ && pending_.size() - position_ < length) {
            if (position_ >= STREAM_COMPACT_BYTES) {
                pending_.erase(0, position_);
                position_ = 0;
            }
            done_ = !producer_.next(pending_);
        }
    } catch (...) {
        failure_ = std::current_exception();
        zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(length, pending_.size() - position_);
    std::copy_n(pending_.data() + position_, n, out);
    position_ += n;
    return static_cast<zip_int64_t>(n);
}

}  // namespace zav_worker::io
