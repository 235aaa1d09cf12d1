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
// checks every forwarder against the library's declaration.
#include <stdexcept>

namespace zav_worker {

// The library or one of its functions cannot be found.
class LibraryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The function `name` of the shared library `soname`, opening the library
// the first time (once per process and library; one that failed to open is
// not tried again). LibraryUnavailable when it cannot be found.
void* lazy_function(const char* soname, const char* name);

}  // namespace zav_worker

// Defines the C function `name` as a forwarder to the function `lookup`
// finds under that name; the lookup runs once, on the first call.
#define ZAV_LAZY_FORWARD(lookup, result, name, parameters, arguments)                    \
    extern "C" result name parameters {                                                   \
        static const auto function = reinterpret_cast<decltype(&::name)>(lookup(#name)); \
        return function arguments;                                                        \
    }
