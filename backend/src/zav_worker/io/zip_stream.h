#pragma once
// A ZIP member whose bytes are produced piece by piece while libzip
// compresses it, so that a large member (a worksheet of a million rows)
// never has to be held whole.
//
// A producer says how to start over and how to append its next piece; the
// source gathers pieces up to STREAM_COMPACT_BYTES before handing them on
// and keeps the first failure a producer raised, which the caller rethrows
// once libzip has given up:
//
//   class Rows : public PieceProducer { ... };
//   Rows rows(...);
//   StreamedMember member(rows, mtime, StreamedMember::Size::measured);
//   zip_file_add(archive, "xl/worksheets/sheet1.xml", member.source(archive), ZIP_FL_ENC_UTF_8);
//   if (zip_close(archive) != 0 && member.failure()) std::rethrow_exception(member.failure());
#include <zip.h>

#include <cstddef>
#include <ctime>
#include <exception>
#include <string>

namespace zav_worker::io {

// Pieces are gathered up to this many bytes before they are handed on.
inline constexpr std::size_t STREAM_COMPACT_BYTES = 1 << 16;

class PieceProducer {
public:
    virtual ~PieceProducer() = default;
    // Starts the member over from its first byte.
    virtual void restart() = 0;
    // Appends the next piece to `out`; false once the member is complete.
    virtual bool next(std::string& out) = 0;
    // The member has been read to its end or abandoned.
    virtual void close() {}
};

class StreamedMember {
public:
    // Whether the member's size is announced before it is read: a measured
    // size (one extra pass of the producer, nothing kept) keeps the member's
    // headers free of ZIP64 fields.
    enum class Size { unknown, measured };

    StreamedMember(PieceProducer& producer, std::time_t mtime, Size size);
    ~StreamedMember();
    StreamedMember(const StreamedMember&) = delete;
    StreamedMember& operator=(const StreamedMember&) = delete;

    // A new libzip source of this member for `archive` (null when libzip
    // refuses it); the member must outlive the archive's close.
    zip_source_t* source(zip_t* archive);
    // The first failure the producer raised, if any.
    const std::exception_ptr& failure() const { return failure_; }

private:
    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command);
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command);
    zip_int64_t read(char* out, zip_uint64_t length);
    bool measure();

    PieceProducer& producer_;
    std::time_t mtime_;
    Size size_kind_;
    std::string pending_;
    std::size_t position_ = 0;
    bool done_ = false;
    bool measured_ = false;
    zip_uint64_t size_ = 0;
    zip_error_t error_{};
    std::exception_ptr failure_;
};

}  // namespace zav_worker::io
