#pragma once
// Shared libraries opened on first use instead of linked.
//
// Every library the program is linked against is mapped, relocated and
// initialised at each start of each process, and this program starts many
// short-lived processes (the service's worker, every bounded computation
// child). A library that only a few of them use is therefore not linked:
// a forwarder file defines the library's functions, each of which looks the
// real function up on its first call, opening the library then, and calls it.
//
//   // sndfile_loader.cpp
//   void* sndfile_function(const char* name) { return lazy_function("libsndfile.so.1", name); }
//   ZAV_LAZY_FORWARD(sndfile_function, int, sf_close, (SNDFILE* sndfile), (sndfile))
//
// The forwarder file includes the library's own header, so the compiler
// checks every forwarder against the library's declaration. The helper lives
// here, at the bottom of the libraries, because the science library's own
// Unicode work (ICU) is opened this way too (icu_loader.cpp); the service's
// libraries reach it through zav_worker/lazy_library.h.
//
// Each executable and each module keeps one table of opened libraries (the
// functions are inline, so a program has one copy of their state).
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace phonetic_core {

// The library or one of its functions cannot be found.
class LibraryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The function `name` of the shared library `soname`, opening the library
// the first time (once per process and library; one that failed to open is
// not tried again). LibraryUnavailable, naming the library or the function,
// when either cannot be found.
inline void* lazy_function(const char* soname, const char* name) {
    static std::mutex lock;
    static auto& handles = *new std::map<std::string, void*>();
    void* handle = nullptr;
    {
        std::lock_guard guard(lock);
        const auto [at, opened_now] = handles.try_emplace(soname, nullptr);
        if (opened_now) at->second = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        handle = at->second;
    }
    if (handle == nullptr) throw LibraryUnavailable(std::string("Shared library unavailable: ") + soname);
    void* function = ::dlsym(handle, name);
    if (function == nullptr) throw LibraryUnavailable(std::string("Library function unavailable: ") + name);
    return function;
}

}  // namespace phonetic_core

// Defines the C function `name` as a forwarder to the function `lookup`
// finds under that name; the lookup runs once, on the first call. A wrapper
// macro that passes `name` on expands it first, so a library whose header
// renames its functions (ICU's u_charType is u_charType_72) is asked for the
// renamed one.
#define ZAV_LAZY_FORWARD(lookup, result, name, parameters, arguments)                    \
    extern "C" result name parameters {                                                   \
        static const auto function = reinterpret_cast<decltype(&::name)>(lookup(#name)); \
        return function arguments;                                                        \
    }
