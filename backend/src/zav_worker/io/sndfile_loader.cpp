// libsndfile, opened on first use (lazy_library.h).
//
// Only the long-recording reader and the segmentation of bundles decode audio
// through libsndfile; linked as usual, it and its seven codec libraries
// (FLAC, Ogg, Vorbis, Opus, MPEG audio) would be mapped into every process
// this program starts, about 18 ms of processor time each. This file defines
// every function of libsndfile's header as a forwarder to the library's own;
// when the library cannot be found, the call fails with LibraryUnavailable.
#include <sndfile.h>

#include "zav_worker/lazy_library.h"

namespace zav_worker::io {

constexpr const char* SNDFILE_SONAME = "libsndfile.so.1";

void* sndfile_function(const char* name) { return lazy_function(SNDFILE_SONAME, name); }

}  // namespace zav_worker::io

#define ZAV_SNDFILE(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::io::sndfile_function, result, name, parameters, arguments)

ZAV_SNDFILE(SNDFILE *, sf_open, (const char *path, int mode, SF_INFO *sfinfo), (path, mode, sfinfo))
ZAV_SNDFILE(SNDFILE *, sf_open_fd, (int fd, int mode, SF_INFO *sfinfo, int close_desc), (fd, mode, sfinfo, close_desc))
ZAV_SNDFILE(SNDFILE *, sf_open_virtual, (SF_VIRTUAL_IO *sfvirtual, int mode, SF_INFO *sfinfo, void *user_data), (sfvirtual, mode, sfinfo, user_data))
ZAV_SNDFILE(int, sf_error, (SNDFILE *sndfile), (sndfile))
ZAV_SNDFILE(const char *, sf_strerror, (SNDFILE *sndfile), (sndfile))
ZAV_SNDFILE(const char *, sf_error_number, (int errnum), (errnum))
ZAV_SNDFILE(int, sf_perror, (SNDFILE *sndfile), (sndfile))
ZAV_SNDFILE(int, sf_error_str, (SNDFILE *sndfile, char* str, size_t len), (sndfile, str, len))
ZAV_SNDFILE(int, sf_command, (SNDFILE *sndfile, int command, void *data, int datasize), (sndfile, command, data, datasize))
ZAV_SNDFILE(int, sf_format_check, (const SF_INFO *info), (info))
ZAV_SNDFILE(sf_count_t, sf_seek, (SNDFILE *sndfile, sf_count_t frames, int whence), (sndfile, frames, whence))
ZAV_SNDFILE(int, sf_set_string, (SNDFILE *sndfile, int str_type, const char* str), (sndfile, str_type, str))
ZAV_SNDFILE(const char *, sf_get_string, (SNDFILE *sndfile, int str_type), (sndfile, str_type))
ZAV_SNDFILE(const char *, sf_version_string, (void), ())
ZAV_SNDFILE(int, sf_current_byterate, (SNDFILE *sndfile), (sndfile))
ZAV_SNDFILE(sf_count_t, sf_read_raw, (SNDFILE *sndfile, void *ptr, sf_count_t bytes), (sndfile, ptr, bytes))
ZAV_SNDFILE(sf_count_t, sf_write_raw, (SNDFILE *sndfile, const void *ptr, sf_count_t bytes), (sndfile, ptr, bytes))
ZAV_SNDFILE(sf_count_t, sf_readf_short, (SNDFILE *sndfile, short *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_writef_short, (SNDFILE *sndfile, const short *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_readf_int, (SNDFILE *sndfile, int *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_writef_int, (SNDFILE *sndfile, const int *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_readf_float, (SNDFILE *sndfile, float *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_writef_float, (SNDFILE *sndfile, const float *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_readf_double, (SNDFILE *sndfile, double *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_writef_double, (SNDFILE *sndfile, const double *ptr, sf_count_t frames), (sndfile, ptr, frames))
ZAV_SNDFILE(sf_count_t, sf_read_short, (SNDFILE *sndfile, short *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(sf_count_t, sf_write_short, (SNDFILE *sndfile, const short *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(sf_count_t, sf_read_int, (SNDFILE *sndfile, int *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(sf_count_t, sf_write_int, (SNDFILE *sndfile, const int *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(sf_count_t, sf_read_float, (SNDFILE *sndfile, float *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(sf_count_t, sf_write_float, (SNDFILE *sndfile, const float *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(sf_count_t, sf_read_double, (SNDFILE *sndfile, double *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(sf_count_t, sf_write_double, (SNDFILE *sndfile, const double *ptr, sf_count_t items), (sndfile, ptr, items))
ZAV_SNDFILE(int, sf_close, (SNDFILE *sndfile), (sndfile))
ZAV_SNDFILE(void, sf_write_sync, (SNDFILE *sndfile), (sndfile))
ZAV_SNDFILE(int, sf_set_chunk, (SNDFILE * sndfile, const SF_CHUNK_INFO * chunk_info), (sndfile, chunk_info))
ZAV_SNDFILE(SF_CHUNK_ITERATOR *, sf_get_chunk_iterator, (SNDFILE * sndfile, const SF_CHUNK_INFO * chunk_info), (sndfile, chunk_info))
ZAV_SNDFILE(SF_CHUNK_ITERATOR *, sf_next_chunk_iterator, (SF_CHUNK_ITERATOR * iterator), (iterator))
ZAV_SNDFILE(int, sf_get_chunk_size, (const SF_CHUNK_ITERATOR * it, SF_CHUNK_INFO * chunk_info), (it, chunk_info))
ZAV_SNDFILE(int, sf_get_chunk_data, (const SF_CHUNK_ITERATOR * it, SF_CHUNK_INFO * chunk_info), (it, chunk_info))

#undef ZAV_SNDFILE
