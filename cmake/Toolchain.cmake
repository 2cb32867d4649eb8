# Language, warnings, sanitizers and the places of build outputs.

set(PLUMORA_SANITIZERS "" CACHE STRING "Value of -fsanitize=, such as address,undefined or thread")
option(PLUMORA_FUZZ "Build the libFuzzer targets (needs Clang)" OFF)
set(PLUMORA_SHARDED_TESTS "" CACHE STRING "Test programs that run as several tests, each with a share of the cases")
set(PLUMORA_TEST_SHARDS 6 CACHE STRING "How many tests each of PLUMORA_SHARDED_TESTS runs as")
set(PLUMORA_TEST_TIMEOUT 900 CACHE STRING "Seconds after which ctest stops a test program as hung")
set(PLUMORA_SLOWDOWN 1 CACHE STRING "How many times slower than release this build's programs run (a whole number)")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib")
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib;$ORIGIN")
set(PLUMORA_SHARE_DIR "${PROJECT_BINARY_DIR}/share/plumora")

# NaN is data and some stages compare floats exactly, so multiply-adds are never fused behind our back.
add_compile_options(-ffp-contract=off -Wall -Wextra -Werror -Wno-missing-field-initializers
                    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 sees overlaps in plain std::string concatenation, and at -O2 vectorises almost nothing by default.
    add_compile_options(-Wno-restrict -fvect-cost-model=dynamic)
endif()
add_link_options(-Wl,--as-needed)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
endif()

if(PLUMORA_SANITIZERS)
    add_compile_options(-fsanitize=${PLUMORA_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
    add_link_options(-fsanitize=${PLUMORA_SANITIZERS})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Instrumentation makes these flow-based warnings fire inside the standard library.
        add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow)
    endif()
endif()
if(PLUMORA_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
