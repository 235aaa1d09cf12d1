// libcurl, opened on first use (lazy_library.h).
//
// Only downloads of components and the feedback service's mail use libcurl;
// linked as usual, it and the TLS, Kerberos, LDAP and HTTP/2 libraries it
// brings along (about twenty-five shared objects) would be mapped and
// relocated in every process this program starts. This file forwards each
// libcurl function the program calls; a new caller of one not listed fails
// to link with that name undefined (tools/lazy_forwarders/lazy_forwarders.py
// prints its line). When the library cannot be found, the call fails with
// LibraryUnavailable.
//
// The two functions with a variable argument list take exactly one argument
// after the option, whose type the option's number range names.
// Without the header's type-checking macros, which would rename them here.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "zav_worker/lazy_library.h"

namespace zav_worker {

void* curl_function(const char* name) { return lazy_function("libcurl.so.4", name); }

}  // namespace zav_worker

#define ZAV_CURL(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::curl_function, result, name, parameters, arguments)

// clang-format off
ZAV_CURL(void, curl_easy_cleanup, (CURL *curl), (curl))
ZAV_CURL(CURL *, curl_easy_init, (void), ())
ZAV_CURL(CURLcode, curl_easy_perform, (CURL *curl), (curl))
ZAV_CURL(const char *, curl_easy_strerror, (CURLcode argument0), (argument0))
ZAV_CURL(void, curl_free, (void *p), (p))
ZAV_CURL(struct curl_slist *, curl_slist_append, (struct curl_slist *list, const char *data), (list, data))
ZAV_CURL(void, curl_slist_free_all, (struct curl_slist *list), (list))
ZAV_CURL(CURLU *, curl_url, (void), ())
ZAV_CURL(void, curl_url_cleanup, (CURLU *handle), (handle))
ZAV_CURL(CURLUcode, curl_url_get, (CURLU *handle, CURLUPart what, char **part, unsigned int flags), (handle, what, part, flags))
ZAV_CURL(CURLUcode, curl_url_set, (CURLU *handle, CURLUPart what, const char *part, unsigned int flags), (handle, what, part, flags))
// clang-format on

extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    static const auto function = reinterpret_cast<decltype(&::curl_easy_setopt)>(zav_worker::curl_function("curl_easy_setopt"));
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = function(curl, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        // Object, string, list and callback options: every pointer is passed alike.
        result = function(curl, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = function(curl, option, va_arg(arguments, curl_off_t));
    } else {
        result = function(curl, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    static const auto function = reinterpret_cast<decltype(&::curl_easy_getinfo)>(zav_worker::curl_function("curl_easy_getinfo"));
    va_list arguments;
    va_start(arguments, info);
    // Every piece of information is written through one pointer.
    const CURLcode result = function(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}
