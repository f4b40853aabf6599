# One interface target carries the warnings and hardening flags every target of ours builds with.
add_library(zxp_options INTERFACE)
add_library(zxp::options ALIAS zxp_options)

target_compile_options(zxp_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wformat=2
    -Wimplicit-fallthrough -Wnull-dereference -Wno-missing-field-initializers
    -fstack-protector-strong -fno-strict-aliasing
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>
    $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>)
target_link_options(zxp_options INTERFACE -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
target_include_directories(zxp_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

option(ZXP_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(ZXP_SANITIZE)
    target_compile_options(zxp_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(zxp_options INTERFACE -fsanitize=address,undefined)
endif()

# The fuzz preset: every target compiled with libFuzzer's coverage hooks and both sanitizers; only
# the fuzz targets link libFuzzer itself (zxp_add_fuzz_target), so tests and programs still run.
option(ZXP_FUZZ "Instrument every target for libFuzzer (Clang), with AddressSanitizer and UBSan" OFF)
if(ZXP_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ZXP_FUZZ needs Clang (the fuzz preset chooses it)")
    endif()
    target_compile_options(zxp_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(zxp_options INTERFACE -fsanitize=address,undefined)
    # Clang links the sanitizer runtimes and libFuzzer into executables only: an instrumented shared
    # library leaves their symbols to the program that loads it. The libraries' own
    # -Wl,--no-undefined would refuse that, so here it is switched off again (-z undefs, which comes
    # after it on the line); the other builds keep the check.
    target_link_options(zxp_options INTERFACE
        $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,-z,undefs>
        $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>:-Wl,-z,undefs>)
endif()

option(ZXP_WERROR "Treat warnings as errors" OFF)
option(ZXP_BUILD_TESTS "Build the tests, test helpers and fuzz replays" ON)
option(ZXP_BUILD_BENCH "Build the benchmarks (bench/ folders)" ON)
if(ZXP_WERROR)
    target_compile_options(zxp_options INTERFACE -Werror)
endif()

# Unity builds: each target compiles its sources in batches of up to 16 files as one translation
# unit, so the headers they share are parsed once per batch instead of once per file. Batches of 16
# give nearly as few compiles as whole targets (in the optimised tree 8 more than whole targets, 33
# fewer than batches of 8) while a big target still builds on several cores and an edit recompiles
# 16 files, not the target. The files that stay out are listed with the reason in
# cmake/ZxpUnitySkips.cmake; tests, benchmarks and fuzzers always compile file by file.
option(ZXP_UNITY "Compile each target's sources in batches (unity build)" OFF)
set(ZXP_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch (0: the whole target)")
if(ZXP_UNITY)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZXP_UNITY_BATCH_SIZE})
endif()

find_program(ZXP_CCACHE ccache)
if(ZXP_CCACHE)
    # A clone in another folder (CI builds a fresh one) shares the cache: paths below the source folder
    # are hashed relative to it, and the folder a compile runs in is left out of the hash.
    set(_zxp_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${ZXP_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${_zxp_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_zxp_launcher})
endif()

# The suite's one version, from the project() line. A target that links zxp::version gets
# `#include "base/Version.h"` with zxp::kVersionString and its parts; only those targets see the
# generated folder, so a version bump rebuilds only what shows it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${PROJECT_BINARY_DIR}/generated/base/Version.h @ONLY)
add_library(zxp_version INTERFACE)
add_library(zxp::version ALIAS zxp_version)
target_include_directories(zxp_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
