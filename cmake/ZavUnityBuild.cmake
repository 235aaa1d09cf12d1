# Unity builds of the orchestration libraries.
#
# The contracts, the worker, the HTTP service and the desktop logic are
# compiled in batches of files: a batch parses the JSON, Boost and standard
# headers once and optimises the inline code its files share (JSON documents,
# strings, containers) once, instead of once per file.
#
# The batches are fixed in cmake/UnityGroups.cmake, written by
# scripts/unity-groups.py: a file joins a batch only where none of its
# file-local functions (anonymous namespace, static) can meet a function of
# another file of the batch, so every call resolves as in the file alone;
# files that define macros or open a namespace with a using-directive stay
# alone. The test unity_groups (where the batches are compiled) fails when an
# edit breaks a batch; a new file compiles alone until the batches are written
# again:
#   python3 scripts/unity-groups.py write . cmake/UnityGroups.cmake \
#       $(for f in build/unity/*.txt; do echo "$(basename $f .txt)=$f"; done)
#
# The science library is compiled file by file: its results are compared bit
# for bit with reference programs, and a batch would let the optimiser inline
# one file's functions into another's.
#
# Also alone: files that take long by themselves (a batch holding one would
# only lengthen the build's longest steps) and files with compile settings of
# their own (definitions, include folders, options).
#
# Off by default (-DZAV_UNITY_BUILD=ON switches it on). Measured with GCC 12
# at -O2: a batch of eight worker files took 40 % of the processor time its
# files take one by one, a batch of two or three about 70-75 %; the files'
# local helpers of common names (refuse, fail, format, ...) keep most batches
# small, so the program's build as a whole gains far less than the largest
# batches suggest.
option(ZAV_UNITY_BUILD "Compile the orchestration libraries in batches of files" OFF)
include("${CMAKE_CURRENT_LIST_DIR}/UnityGroups.cmake")
file(REMOVE_RECURSE "${PROJECT_BINARY_DIR}/unity")

# zav_unity_build(<target> [ALONE <source>...])
# ALONE names sources (relative to the target's source folder) that stay out
# of the batches. Writes the target's candidates for batches to
# <build>/unity/<target>.txt, which scripts/unity-groups.py reads.
function(zav_unity_build target)
    cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(alone "")
    foreach(source ${ARG_ALONE})
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
        if(NOT EXISTS "${path}")
            message(FATAL_ERROR "zav_unity_build(${target}): ${source} does not exist")
        endif()
        list(APPEND alone "${path}")
    endforeach()
    get_target_property(sources ${target} SOURCES)
    set(candidates "")
    foreach(source ${sources})
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
        # Generated sources (in the build folder) compile alone.
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
        if(NOT path MATCHES "\\.cpp$" OR path IN_LIST alone OR generated)
            continue()
        endif()
        set(own_settings FALSE)
        foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
            get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
            if(value)
                set(own_settings TRUE)
            endif()
        endforeach()
        if(NOT own_settings)
            list(APPEND candidates "${path}")
        endif()
    endforeach()
    list(JOIN candidates "\n" text)
    file(WRITE "${PROJECT_BINARY_DIR}/unity/${target}.txt" "${text}\n")
    if(NOT ZAV_UNITY_BUILD)
        return()
    endif()
    set(index 0)
    foreach(batch ${ZAV_UNITY_GROUPS_${target}})
        string(REPLACE "|" ";" members "${batch}")
        set(paths "")
        foreach(member ${members})
            set(path "${PROJECT_SOURCE_DIR}/${member}")
            # A file named to stay alone, with settings of its own, or gone
            # since the batches were written compiles alone.
            if(path IN_LIST candidates)
                list(APPEND paths "${path}")
            endif()
        endforeach()
        if(paths)
            set_source_files_properties(${paths} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "batch_${index}")
        endif()
        math(EXPR index "${index} + 1")
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
