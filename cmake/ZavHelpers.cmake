# Shared build helpers.

# zav_add_library(<target> <src-root> [DEPS ...])
# A static library made of every .cpp under <src-root>/<target>/, with
# <src-root> as its include root.
function(zav_add_library target src_root)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src_root}/${target}/*.cpp")
    if(sources)
        add_library(${target} STATIC ${sources})
        target_include_directories(${target} PUBLIC "${src_root}")
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE "${src_root}")
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# zav_add_test_dirs(<tests-root> <prefix> DEPS ... [SUPPORT <target>] [PROPERTIES ...])
# One test binary per folder under <tests-root> (its .cpp files, the folder's
# own name appended to <prefix>), linked with GoogleTest and DEPS, every test
# carrying the given CTest PROPERTIES. A folder that holds no .cpp file of its
# own but folders that do groups them: each of those becomes a binary of its
# own, named <prefix>_<group>_<folder>_test. The folder "support" holds shared
# helpers: linked as the library SUPPORT when one is given, else compiled into
# every binary. A folder holding a file named SLOW gets the CTest label "slow".
# "golden", "data" and "fixtures" hold test data.
function(zav_add_test_dirs tests_root prefix)
    cmake_parse_arguments(ARG "" "SUPPORT" "DEPS;PROPERTIES" ${ARGN})
    set(support "")
    if(NOT ARG_SUPPORT)
        file(GLOB support CONFIGURE_DEPENDS "${tests_root}/support/*.cpp")
    endif()
    file(GLOB children LIST_DIRECTORIES true "${tests_root}/*")
    set(dirs "")
    foreach(dir ${children})
        if(NOT IS_DIRECTORY "${dir}")
            continue()
        endif()
        get_filename_component(name "${dir}" NAME)
        if(name STREQUAL "support" OR name STREQUAL "golden" OR name STREQUAL "data" OR name STREQUAL "fixtures")
            continue()
        endif()
        file(GLOB own CONFIGURE_DEPENDS "${dir}/*.cpp")
        file(GLOB members LIST_DIRECTORIES true "${dir}/*")
        set(grouped FALSE)
        if(NOT own)
            foreach(member ${members})
                if(IS_DIRECTORY "${member}")
                    get_filename_component(member_name "${member}" NAME)
                    list(APPEND dirs "${member}|${name}_${member_name}")
                    set(grouped TRUE)
                endif()
            endforeach()
        endif()
        if(NOT grouped)
            list(APPEND dirs "${dir}|${name}")
        endif()
    endforeach()
    foreach(entry ${dirs})
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 dir)
        list(GET parts 1 name)
        file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
        if(NOT sources)
            continue()
        endif()
        set(target "${prefix}_${name}_test")
        add_executable(${target} ${sources} ${support})
        target_include_directories(${target} PRIVATE "${tests_root}")
        target_link_libraries(${target} PRIVATE ${ARG_SUPPORT} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
        target_compile_definitions(${target} PRIVATE
            ZAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            ZAV_TESTS_DIR="${tests_root}"
            ZAV_BINARY_DIR="${PROJECT_BINARY_DIR}")
        set(properties ${ARG_PROPERTIES})
        if(EXISTS "${dir}/SLOW")
            list(APPEND properties LABELS slow)
        endif()
        # Tests that look at every process of the machine (a browser left
        # behind, say) run alone, where no other test's processes stand.
        if(EXISTS "${dir}/SERIAL")
            list(APPEND properties RUN_SERIAL TRUE)
        endif()
        if(properties)
            gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
        else()
            gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
        endif()
    endforeach()
endfunction()
