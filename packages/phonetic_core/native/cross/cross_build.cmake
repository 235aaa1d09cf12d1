# Cross-builds the Windows library selection with mingw-w64 (run as a test
# with -DCXX=<compiler> -DSOURCE_DIR=<phonetic_core> -DOUT=<exe> -DJSON_INCLUDE=<dir holding nlohmann/>); fails when
# the cross compiler is missing.
if(NOT CXX OR NOT EXISTS "${CXX}")
    message(FATAL_ERROR "mingw-w64 C++ compiler not found (install g++-mingw-w64-x86-64-posix)")
endif()
# The JSON library is header-only: its headers alone, without the host's
# system headers, join the cross build.
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(COPY "${JSON_INCLUDE}/nlohmann" DESTINATION "${out_dir}/cross_include")
execute_process(
    COMMAND "${CXX}" -std=c++20 -O1 -Wall -Wextra -static
            -DZAV_VT_SOURCE_SHA256="cross-build"
            -I "${SOURCE_DIR}/src" -I "${out_dir}/cross_include"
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
