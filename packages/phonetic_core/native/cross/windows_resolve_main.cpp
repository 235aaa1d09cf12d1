// Built with mingw-w64 by the cross-build test: the library selection of
// the Windows build, whose processor comes from GetSystemInfo when a
// launcher has removed PROCESSOR_ARCHITECTURE from the environment.
#include <cstdio>
#include <exception>

#include "phonetic_core/vocal_tract/native_resources.h"

int main(int argc, char** argv) {
    namespace vt = phonetic_core::vocal_tract;
    try {
        const vt::NativeLibraries libs = vt::resolve_libraries(argc > 1 ? argv[1] : ".");
        std::printf("%s\n%s\n%s\n", libs.synthesis.string().c_str(), libs.analysis.string().c_str(),
                    libs.geometry.string().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
