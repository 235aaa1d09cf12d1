// libzip, opened on first use (lazy_library.h).
//
// Only the processes that read or write ZIP packages (XLSX workbooks,
// parameter bundles, component archives) need libzip, and libzip brings
// libcrypto, bzip2 and zlib along; linked as usual, they would be mapped and
// initialised at every start of every process of the program, about 6 ms of
// processor time. This file defines every function of libzip's header as a
// forwarder to the library's own (tools/lazy_forwarders/lazy_forwarders.py
// zip --all); when the library cannot be found, the call fails with
// LibraryUnavailable naming it.
#include <zip.h>

#include <cstdarg>

#include "zav_worker/lazy_library.h"

namespace zav_worker::io {

// Stands in for libzip inside the program: callers compile against zip.h and call its functions as
// usual, and the definitions here meet those calls. Each ZAV_ZIP entry states one signature and
// hands its arguments, in order, to the address that zip_function looks up by name in the shared
// library. The one function written out by hand, zip_source_make_command_bitmap, needs no lookup,
// because it works out its answer from its arguments alone. The soname carries the ABI number, so
// it has to name a library whose functions match the signatures of the zip.h compiled against; a
// change of one calls for a check of the other.
constexpr const char* ZIP_SONAME = "libzip.so.4";

// Binds the library name, so that a lookup needs just the function's name. The result is an
// untyped address: nothing in it tells which parameters the function takes, so the signature in
// the matching ZAV_ZIP entry is what the call relies on. A misspelt name is likewise no compile
// error here, since it is looked up as a string while the program runs.
void* zip_function(const char* name) { return lazy_function(ZIP_SONAME, name); }

}  // namespace zav_worker::io

// The parameter and argument lists are each wrapped in parentheses so that their inner commas
// don't split them into further macro arguments; without the parentheses, a function with two
// parameters would no longer fit the four macro parameters. The resolver is named with its full
// namespace because the entries below expand at global scope, where zip.h declares its functions
// and where a bare zip_function would not be found.
#define ZAV_ZIP(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::io::zip_function, result, name, parameters, arguments)

// Each entry has to agree with zip.h in result and parameter types, while the parameter names are
// free as long as both lists of the entry use the same ones: most are numbered, the last two
// entries use words. The second list must keep the order of the first. In zip_error_set, for
// example, argument1 and argument2 are both int, so swapping them would still compile but would
// store the libzip code as the system code and the reverse. A function without parameters, such as
// zip_libzip_version, is written with (void) and an empty argument list. Pointers go through as
// they are, so libzip's own ownership rules hold for callers unchanged.
ZAV_ZIP(int, zip_close, (zip_t * argument0), (argument0))
ZAV_ZIP(int, zip_delete, (zip_t * argument0, zip_uint64_t argument1), (argument0, argument1))
ZAV_ZIP(zip_int64_t, zip_dir_add, (zip_t * argument0, const char * argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(void, zip_discard, (zip_t * argument0), (argument0))
ZAV_ZIP(zip_error_t *, zip_get_error, (zip_t * argument0), (argument0))
ZAV_ZIP(void, zip_error_clear, (zip_t * argument0), (argument0))
ZAV_ZIP(int, zip_error_code_zip, (const zip_error_t * argument0), (argument0))
ZAV_ZIP(int, zip_error_code_system, (const zip_error_t * argument0), (argument0))
ZAV_ZIP(void, zip_error_fini, (zip_error_t * argument0), (argument0))
ZAV_ZIP(void, zip_error_init, (zip_error_t * argument0), (argument0))
ZAV_ZIP(void, zip_error_init_with_code, (zip_error_t * argument0, int argument1), (argument0, argument1))
ZAV_ZIP(void, zip_error_set, (zip_error_t * argument0, int argument1, int argument2), (argument0, argument1, argument2))
ZAV_ZIP(const char *, zip_error_strerror, (zip_error_t * argument0), (argument0))
ZAV_ZIP(int, zip_error_system_type, (const zip_error_t * argument0), (argument0))
ZAV_ZIP(zip_int64_t, zip_error_to_data, (const zip_error_t * argument0, void * argument1, zip_uint64_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(int, zip_fclose, (zip_file_t * argument0), (argument0))
ZAV_ZIP(zip_t *, zip_fdopen, (int argument0, int argument1, int * argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_int64_t, zip_file_add, (zip_t * argument0, const char * argument1, zip_source_t * argument2, zip_flags_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(void, zip_file_attributes_init, (zip_file_attributes_t * argument0), (argument0))
ZAV_ZIP(void, zip_file_error_clear, (zip_file_t * argument0), (argument0))
ZAV_ZIP(int, zip_file_extra_field_delete, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, zip_flags_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_file_extra_field_delete_by_id, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, zip_uint16_t argument3, zip_flags_t argument4), (argument0, argument1, argument2, argument3, argument4))
ZAV_ZIP(int, zip_file_extra_field_set, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, zip_uint16_t argument3, const zip_uint8_t * argument4, zip_uint16_t argument5, zip_flags_t argument6), (argument0, argument1, argument2, argument3, argument4, argument5, argument6))
ZAV_ZIP(zip_int16_t, zip_file_extra_fields_count, (zip_t * argument0, zip_uint64_t argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_int16_t, zip_file_extra_fields_count_by_id, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, zip_flags_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(const zip_uint8_t *, zip_file_extra_field_get, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, zip_uint16_t * argument3, zip_uint16_t * argument4, zip_flags_t argument5), (argument0, argument1, argument2, argument3, argument4, argument5))
ZAV_ZIP(const zip_uint8_t *, zip_file_extra_field_get_by_id, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, zip_uint16_t argument3, zip_uint16_t * argument4, zip_flags_t argument5), (argument0, argument1, argument2, argument3, argument4, argument5))
ZAV_ZIP(const char *, zip_file_get_comment, (zip_t * argument0, zip_uint64_t argument1, zip_uint32_t * argument2, zip_flags_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_error_t *, zip_file_get_error, (zip_file_t * argument0), (argument0))
ZAV_ZIP(int, zip_file_get_external_attributes, (zip_t * argument0, zip_uint64_t argument1, zip_flags_t argument2, zip_uint8_t * argument3, zip_uint32_t * argument4), (argument0, argument1, argument2, argument3, argument4))
ZAV_ZIP(int, zip_file_rename, (zip_t * argument0, zip_uint64_t argument1, const char * argument2, zip_flags_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_file_replace, (zip_t * argument0, zip_uint64_t argument1, zip_source_t * argument2, zip_flags_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_file_set_comment, (zip_t * argument0, zip_uint64_t argument1, const char * argument2, zip_uint16_t argument3, zip_flags_t argument4), (argument0, argument1, argument2, argument3, argument4))
ZAV_ZIP(int, zip_file_set_dostime, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, zip_uint16_t argument3, zip_flags_t argument4), (argument0, argument1, argument2, argument3, argument4))
ZAV_ZIP(int, zip_file_set_encryption, (zip_t * argument0, zip_uint64_t argument1, zip_uint16_t argument2, const char * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_file_set_external_attributes, (zip_t * argument0, zip_uint64_t argument1, zip_flags_t argument2, zip_uint8_t argument3, zip_uint32_t argument4), (argument0, argument1, argument2, argument3, argument4))
ZAV_ZIP(int, zip_file_set_mtime, (zip_t * argument0, zip_uint64_t argument1, time_t argument2, zip_flags_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(const char *, zip_file_strerror, (zip_file_t * argument0), (argument0))
ZAV_ZIP(zip_file_t *, zip_fopen, (zip_t * argument0, const char * argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_file_t *, zip_fopen_encrypted, (zip_t * argument0, const char * argument1, zip_flags_t argument2, const char * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_file_t *, zip_fopen_index, (zip_t * argument0, zip_uint64_t argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_file_t *, zip_fopen_index_encrypted, (zip_t * argument0, zip_uint64_t argument1, zip_flags_t argument2, const char * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_int64_t, zip_fread, (zip_file_t * argument0, void * argument1, zip_uint64_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_int8_t, zip_fseek, (zip_file_t * argument0, zip_int64_t argument1, int argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_int64_t, zip_ftell, (zip_file_t * argument0), (argument0))
ZAV_ZIP(const char *, zip_get_archive_comment, (zip_t * argument0, int * argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(int, zip_get_archive_flag, (zip_t * argument0, zip_flags_t argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(const char *, zip_get_name, (zip_t * argument0, zip_uint64_t argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_int64_t, zip_get_num_entries, (zip_t * argument0, zip_flags_t argument1), (argument0, argument1))
ZAV_ZIP(const char *, zip_libzip_version, (void), ())
ZAV_ZIP(zip_int64_t, zip_name_locate, (zip_t * argument0, const char * argument1, zip_flags_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_t *, zip_open, (const char * argument0, int argument1, int * argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_t *, zip_open_from_source, (zip_source_t * argument0, int argument1, zip_error_t * argument2), (argument0, argument1, argument2))
ZAV_ZIP(int, zip_register_progress_callback_with_state, (zip_t * argument0, double argument1, zip_progress_callback argument2, void (*argument3)(void *), void * argument4), (argument0, argument1, argument2, argument3, argument4))
ZAV_ZIP(int, zip_register_cancel_callback_with_state, (zip_t * argument0, zip_cancel_callback argument1, void (*argument2)(void *), void * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_set_archive_comment, (zip_t * argument0, const char * argument1, zip_uint16_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(int, zip_set_archive_flag, (zip_t * argument0, zip_flags_t argument1, int argument2), (argument0, argument1, argument2))
ZAV_ZIP(int, zip_set_default_password, (zip_t * argument0, const char * argument1), (argument0, argument1))
ZAV_ZIP(int, zip_set_file_compression, (zip_t * argument0, zip_uint64_t argument1, zip_int32_t argument2, zip_uint32_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_source_begin_write, (zip_source_t * argument0), (argument0))
ZAV_ZIP(int, zip_source_begin_write_cloning, (zip_source_t * argument0, zip_uint64_t argument1), (argument0, argument1))
ZAV_ZIP(zip_source_t *, zip_source_buffer, (zip_t * argument0, const void * argument1, zip_uint64_t argument2, int argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_source_t *, zip_source_buffer_create, (const void * argument0, zip_uint64_t argument1, int argument2, zip_error_t * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_source_t *, zip_source_buffer_fragment, (zip_t * argument0, const zip_buffer_fragment_t * argument1, zip_uint64_t argument2, int argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_source_t *, zip_source_buffer_fragment_create, (const zip_buffer_fragment_t * argument0, zip_uint64_t argument1, int argument2, zip_error_t * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_source_close, (zip_source_t * argument0), (argument0))
ZAV_ZIP(int, zip_source_commit_write, (zip_source_t * argument0), (argument0))
ZAV_ZIP(zip_error_t *, zip_source_error, (zip_source_t * argument0), (argument0))
ZAV_ZIP(zip_source_t *, zip_source_file, (zip_t * argument0, const char * argument1, zip_uint64_t argument2, zip_int64_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_source_t *, zip_source_file_create, (const char * argument0, zip_uint64_t argument1, zip_int64_t argument2, zip_error_t * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_source_t *, zip_source_filep, (zip_t * argument0, FILE * argument1, zip_uint64_t argument2, zip_int64_t argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(zip_source_t *, zip_source_filep_create, (FILE * argument0, zip_uint64_t argument1, zip_int64_t argument2, zip_error_t * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(void, zip_source_free, (zip_source_t * argument0), (argument0))
ZAV_ZIP(zip_source_t *, zip_source_function, (zip_t * argument0, zip_source_callback argument1, void * argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_source_t *, zip_source_function_create, (zip_source_callback argument0, void * argument1, zip_error_t * argument2), (argument0, argument1, argument2))
ZAV_ZIP(int, zip_source_get_file_attributes, (zip_source_t * argument0, zip_file_attributes_t * argument1), (argument0, argument1))
ZAV_ZIP(int, zip_source_is_deleted, (zip_source_t * argument0), (argument0))
ZAV_ZIP(void, zip_source_keep, (zip_source_t * argument0), (argument0))
ZAV_ZIP(int, zip_source_open, (zip_source_t * argument0), (argument0))
ZAV_ZIP(zip_int64_t, zip_source_read, (zip_source_t * argument0, void * argument1, zip_uint64_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(void, zip_source_rollback_write, (zip_source_t * argument0), (argument0))
ZAV_ZIP(int, zip_source_seek, (zip_source_t * argument0, zip_int64_t argument1, int argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_int64_t, zip_source_seek_compute_offset, (zip_uint64_t argument0, zip_uint64_t argument1, void * argument2, zip_uint64_t argument3, zip_error_t * argument4), (argument0, argument1, argument2, argument3, argument4))
ZAV_ZIP(int, zip_source_seek_write, (zip_source_t * argument0, zip_int64_t argument1, int argument2), (argument0, argument1, argument2))
ZAV_ZIP(int, zip_source_stat, (zip_source_t * argument0, zip_stat_t * argument1), (argument0, argument1))
ZAV_ZIP(zip_int64_t, zip_source_tell, (zip_source_t * argument0), (argument0))
ZAV_ZIP(zip_int64_t, zip_source_tell_write, (zip_source_t * argument0), (argument0))
ZAV_ZIP(zip_int64_t, zip_source_write, (zip_source_t * argument0, const void * argument1, zip_uint64_t argument2), (argument0, argument1, argument2))
ZAV_ZIP(zip_source_t *, zip_source_zip, (zip_t * argument0, zip_t * argument1, zip_uint64_t argument2, zip_flags_t argument3, zip_uint64_t argument4, zip_int64_t argument5), (argument0, argument1, argument2, argument3, argument4, argument5))
ZAV_ZIP(int, zip_stat, (zip_t * argument0, const char * argument1, zip_flags_t argument2, zip_stat_t * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(int, zip_stat_index, (zip_t * argument0, zip_uint64_t argument1, zip_flags_t argument2, zip_stat_t * argument3), (argument0, argument1, argument2, argument3))
ZAV_ZIP(void, zip_stat_init, (zip_stat_t * argument0), (argument0))
ZAV_ZIP(const char *, zip_strerror, (zip_t * argument0), (argument0))
ZAV_ZIP(int, zip_unchange, (zip_t * argument0, zip_uint64_t argument1), (argument0, argument1))
ZAV_ZIP(int, zip_unchange_all, (zip_t * argument0), (argument0))
ZAV_ZIP(int, zip_unchange_archive, (zip_t * argument0), (argument0))
ZAV_ZIP(int, zip_compression_method_supported, (zip_int32_t method, int compress), (method, compress))
ZAV_ZIP(int, zip_encryption_method_supported, (zip_uint16_t method, int encode), (method, encode))

#undef ZAV_ZIP

// The commands a source callback supports, as a bitmap: the variable list of
// commands ends with a negative one. Computed here as libzip does, since a
// variable argument list cannot be passed on.
extern "C" zip_int64_t zip_source_make_command_bitmap(zip_source_cmd_t command, ...) {
    // The named parameter gives the first bit before the loop starts, and it is not tested for the
    // end mark, so a call has to begin with a real command and not with the negative terminator.
    // The mask is a 64-bit one shifted left by the command's number: ZIP_SOURCE_OPEN, number 0,
    // gives 1, and ZIP_SOURCE_STAT, number 3, gives 8.
    zip_int64_t bitmap = ZIP_SOURCE_MAKE_COMMAND_BITMASK(command);
    va_list list;
    // Reading starts with the argument after `command`, which va_start needs as the last named
    // parameter. The first command is therefore not read again by the loop.
    va_start(list, command);
    // There is no count of arguments to bound this loop; the negative terminator is its one way
    // out. A caller that leaves the terminator out makes va_arg read past the arguments passed,
    // which is undefined behaviour. With the terminator directly after `command`, the loop ends in
    // its first pass and the result is that one command's bit.
    for (;;) {
        // Read as int and not as zip_source_cmd_t, because an enum value of this kind is promoted
        // to int when passed through the ellipsis, and the terminator is a plain int such as -1.
        // One type thus reads both, and the sign survives for the test that follows. Each read
        // also moves the list on by one argument.
        const int next = va_arg(list, int);
        // The test is for below zero, not for zero, since 0 is a real command, ZIP_SOURCE_OPEN,
        // and may stand anywhere in the list. It also has to come before the mask is built:
        // shifting by a negative number is undefined.
        if (next < 0) break;
        // Bits are joined by OR, so neither the order of the commands nor a repeated one changes
        // the result; with addition, ZIP_SOURCE_READ given twice would make 2 + 2 = 4, the bit of
        // ZIP_SOURCE_CLOSE. Traced for OPEN, READ, CLOSE, -1: the bitmap starts at 1, becomes 3
        // with READ (2), then 7 with CLOSE (4), and -1 ends the loop.
        bitmap |= ZIP_SOURCE_MAKE_COMMAND_BITMASK(next);
    }
    // Every va_start must be matched by a va_end in the same function before it returns. The loop
    // leaves by break and not by return so that this line is reached; an early return added above
    // would have to call va_end itself.
    va_end(list);
    // The value has the form a source callback gives in reply to ZIP_SOURCE_SUPPORTS, one bit for
    // each command it handles. It is signed 64-bit like other callback results, where a negative
    // value means failure; the low command numbers of zip.h leave the sign bit clear.
    return bitmap;
}
