# Cross-builds the Windows library selection with mingw-w64 (run as a test
# with -DCXX=<compiler> -DSOURCE_DIR=<phonetic_core> -DOUT=<exe>); fails when
# the cross compiler is missing.
if(NOT CXX OR NOT EXISTS "${CXX}")
    message(FATAL_ERROR "mingw-w64 C++ compiler not found (install g++-mingw-w64-x86-64-posix)")
endif()
execute_process(
    COMMAND "${CXX}" -std=c++20 -O1 -Wall -Wextra -static
            -DZAV_VT_SOURCE_SHA256="cross-build"
            -I "${SOURCE_DIR}/src"
            "${SOURCE_DIR}/native/cross/windows_resolve_main.cpp"
            "${SOURCE_DIR}/src/phonetic_core/vocal_tract/native_resources.cpp"
            "${SOURCE_DIR}/src/phonetic_core/sha256.cpp"
            -o "${OUT}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Windows cross-build failed:\n${out}\n${err}")
endif()
message(STATUS "built ${OUT}")
