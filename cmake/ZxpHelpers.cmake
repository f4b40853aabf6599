# Adds every direct child folder of the current source folder that has a CMakeLists.txt, in name
# order. Modules land in their own folders without touching a shared list, and targets may name
# each other in any order because CMake resolves target names at generation time.
# What a user never runs stays out of a tree that does not ask for it: `tests/` and `fuzz/` join only
# with ZXP_BUILD_TESTS, `bench/` only with ZXP_BUILD_BENCH, and without ZXP_BUILD_TESTS a `gallery/`
# is built only when named as a target (scripts/screenshots does).
macro(zxp_add_subdirectories)
    file(GLOB _zxp_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
        ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _zxp_children)
    foreach(_zxp_child IN LISTS _zxp_children)
        if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_zxp_child}
           OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_zxp_child}/CMakeLists.txt)
            continue()
        endif()
        if(_zxp_child MATCHES "^(tests|fuzz)$" AND NOT ZXP_BUILD_TESTS)
            continue()
        endif()
        if(_zxp_child STREQUAL "bench" AND NOT ZXP_BUILD_BENCH)
            continue()
        endif()
        # Tests, benchmarks, fuzzers, galleries and test helpers compile one file at a time even in a
        # unity build: their files repeat fixture and helper names by design, and gtest fixtures in an
        # anonymous namespace cannot share a translation unit with each other.
        set(_zxp_unity ${CMAKE_UNITY_BUILD})
        if(_zxp_child MATCHES "^(tests|fuzz|bench|gallery|testing)$")
            set(CMAKE_UNITY_BUILD OFF)
        endif()
        if(_zxp_child STREQUAL "gallery" AND NOT ZXP_BUILD_TESTS)
            add_subdirectory(${_zxp_child} EXCLUDE_FROM_ALL)
        else()
            add_subdirectory(${_zxp_child})
        endif()
        set(CMAKE_UNITY_BUILD ${_zxp_unity})
    endforeach()
endmacro()

# zxp_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [QT] [VM] [SERIAL] [TIMEOUT <s>])
# A GoogleTest executable whose main points every ZENTROX_* folder at a fresh temporary folder,
# so no test reads or writes the real user's or machine's state. QT runs it on the offscreen
# platform with a QApplication. TIMEOUT replaces the preset's per-test limit (machine runs whose
# own waits stretch on a loaded host). VM marks tests that boot a virtual machine: each counts as two
# of ctest's -j slots and they run one at a time, because an emulated machine starved of a core loses
# typed keys and misses its waits. A test linked with zxp_udisks_testing holds the lock `udisks`.
# SERIAL runs each of its tests with no other test beside it: for a test that needs the machine's
# loop devices, udev events and mount table to itself.
function(zxp_add_test name)
    cmake_parse_arguments(ARG "QT;VM;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    if(ARG_QT)
        target_link_libraries(${name} PRIVATE zxp_test_main_qt)
    else()
        target_link_libraries(${name} PRIVATE zxp_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} zxp::options GTest::gtest GTest::gmock)
    set(_props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    # The leak suppressions CI uses (leaks only a system library holds), also for a plain ctest run.
    list(APPEND _props ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp")
    if(ARG_LABELS)
        list(APPEND _props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_TIMEOUT)
        list(APPEND _props TIMEOUT "${ARG_TIMEOUT}")
    endif()
    if(ARG_VM)
        list(APPEND _props PROCESSORS 2 RESOURCE_LOCK virtual-machine)
    endif()
    if(ARG_SERIAL)
        list(APPEND _props RUN_SERIAL TRUE)
    endif()
    # Every private udisks sees the kernel's loop devices and their events, whichever test made them:
    # two such tests side by side take each other's arrivals. They run one at a time.
    if("zxp_udisks_testing" IN_LIST ARG_LIBS)
        list(APPEND _props RESOURCE_LOCK udisks)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# zxp_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>]): built with ZXP_BUILD_BENCH, never run
# by ctest.
function(zxp_add_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} zxp::options benchmark::benchmark benchmark::benchmark_main)
endfunction()

# zxp_add_fuzz_target(<name> SOURCES <files...> [LIBS <targets...>] CORPUS <folder> TEST <test name>)
# A libFuzzer entry point (LLVMFuzzerTestOneInput) over the libraries it feeds. With any compiler,
# <name>_replay runs every file of the corpus, and byte variants of its hand-made *.bin seeds, as the
# test. Under the fuzz preset (ZXP_FUZZ), <name> is the coverage-guided fuzzer: every project library
# is instrumented, so libFuzzer sees the code the input reaches, not only the harness.
function(zxp_add_fuzz_target name)
    cmake_parse_arguments(ARG "" "CORPUS;TEST" "SOURCES;LIBS" ${ARGN})
    add_executable(${name}_replay ${ARG_SOURCES})
    target_link_libraries(${name}_replay PRIVATE zxp_fuzz_replay_main ${ARG_LIBS} zxp::options)
    add_test(NAME ${ARG_TEST} COMMAND ${name}_replay ${ARG_CORPUS})
    if(ZXP_FUZZ)
        add_executable(${name} ${ARG_SOURCES})
        target_link_libraries(${name} PRIVATE ${ARG_LIBS} zxp::options)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    endif()
endfunction()

# zxp_programs_under(<folder> <out>): every program defined in <folder> and below, found in the build
# rather than listed by hand, so that a new program cannot be missed by what checks them all. Tests,
# benchmarks, fuzzers, the screenshot galleries and the tools of testing/ folders are not programs a
# user runs.
function(zxp_programs_under dir out)
    set(_found)
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
        get_target_property(_type ${_target} TYPE)
        if(_type STREQUAL "EXECUTABLE")
            list(APPEND _found ${_target})
        endif()
    endforeach()
    get_property(_children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(_child IN LISTS _children)
        get_filename_component(_name ${_child} NAME)
        if(NOT _name MATCHES "^(tests|bench|fuzz|testing|gallery)$")
            zxp_programs_under(${_child} _more)
            list(APPEND _found ${_more})
        endif()
    endforeach()
    set(${out} ${_found} PARENT_SCOPE)
endfunction()

# zxp_give_programs_to(<test target>): run once the whole tree is known (cmake_language(DEFER)); the
# test depends on every program and gets their file names as Programs.inc in its build folder, one
# C string and a comma each.
function(zxp_give_programs_to test)
    zxp_programs_under(${PROJECT_SOURCE_DIR} _programs)
    list(SORT _programs)
    add_dependencies(${test} ${_programs})
    set(_content "")
    foreach(_program IN LISTS _programs)
        string(APPEND _content "\"$<TARGET_FILE_NAME:${_program}>\",\n")
    endforeach()
    get_target_property(_dir ${test} BINARY_DIR)
    file(GENERATE OUTPUT ${_dir}/Programs.inc CONTENT "${_content}")
    target_include_directories(${test} PRIVATE ${_dir})
endfunction()
