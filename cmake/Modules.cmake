# plumora_module(<name> [SHARED] [QT] [PUBLIC <library>...] [PRIVATE <library>...]
#                [TEST_LIBRARIES <library>...] [TEST_NEEDS <target>...])
#
# Declares the current folder as a library: include/ is its interface, src/ its code, and tests/*.cpp become the
# program <name>_tests. QT runs moc. TEST_NEEDS names programs or data that must be built before the tests run.
function(plumora_module name)
    cmake_parse_arguments(arg "SHARED;QT" "" "PUBLIC;PRIVATE;TEST_LIBRARIES;TEST_NEEDS" ${ARGN})
    _plumora_require_lower_layers(${name} ${arg_PUBLIC} ${arg_PRIVATE})

    file(GLOB_RECURSE sources CONFIGURE_DEPENDS src/*.cpp)
    if(arg_QT)
        file(GLOB_RECURSE headers CONFIGURE_DEPENDS include/*.h src/*.h)
    endif()
    if(NOT sources)
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE include)
        target_link_libraries(${name} INTERFACE ${arg_PUBLIC})
    else()
        if(arg_SHARED)
            add_library(${name} SHARED ${sources} ${headers})
        else()
            add_library(${name} STATIC ${sources} ${headers})
        endif()
        target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>" PRIVATE src)
        target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
        set_target_properties(${name} PROPERTIES AUTOMOC ${arg_QT})
    endif()

    file(GLOB tests CONFIGURE_DEPENDS tests/*.cpp)
    if(tests)
        plumora_test(${name}_tests SOURCES ${tests} LIBRARIES ${name} ${arg_TEST_LIBRARIES} NEEDS ${arg_TEST_NEEDS})
        target_include_directories(${name}_tests PRIVATE src)
    endif()
endfunction()

# plumora_test(<name> SOURCES <file>... [LIBRARIES <library>...] [NEEDS <target>...])
# A GoogleTest program in build/tests/. It gets a main function unless it brings its own; from the task pool's
# layer up, that main runs OpenCV's parallel loops on the pool.
function(plumora_test name)
    cmake_parse_arguments(arg "" "" "SOURCES;LIBRARIES;NEEDS" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    # From the task pool's layer up, the main function puts OpenCV's parallel loops on the pool.
    if(TARGET plumora_test_main)
        set(main plumora_test_main)
    else()
        set(main GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} test_support GTest::gmock ${main})
    target_compile_definitions(${name} PRIVATE TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_compile_options(${name} PRIVATE -O1)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
    if(arg_NEEDS)
        add_dependencies(${name} ${arg_NEEDS})
    endif()
    if(arg_LIBRARIES MATCHES "Qt6::|plumora_qt")
        plumora_sanitizer_environment(environment QT)
    else()
        plumora_sanitizer_environment(environment)
    endif()
    list(APPEND environment QT_QPA_PLATFORM=offscreen)
    # A program named in PLUMORA_SHARDED_TESTS runs as PLUMORA_TEST_SHARDS tests of its own, each with a share of
    # its cases, so that a slow build (TSan) runs them side by side within the time limit.
    if(name IN_LIST PLUMORA_SHARDED_TESTS)
        math(EXPR last "${PLUMORA_TEST_SHARDS} - 1")
        foreach(shard RANGE ${last})
            add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_brief=1)
            set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT ${PLUMORA_TEST_TIMEOUT} ENVIRONMENT
                "${environment};GTEST_TOTAL_SHARDS=${PLUMORA_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
        endforeach()
        return()
    endif()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${PLUMORA_TEST_TIMEOUT})
endfunction()

# plumora_sanitizer_environment(<variable> [QT]): sets <variable> to the environment that a test's programs run in
# under the sanitizers, with our suppressions. QT: they link Qt.
function(plumora_sanitizer_environment variable)
    cmake_parse_arguments(arg "QT" "" "" ${ARGN})
    set(environment)
    if(PLUMORA_SANITIZERS MATCHES "thread")
        set(tsan_options "suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")
        # Qt's own threads (network, desktop bus, pool) hand their objects and event wake-ups to each other with
        # futexes that TSan cannot see in Debian's build. In the programs that link Qt, what an uninstrumented library
        # does through the C library (allocations, copies, its own locks, closing a descriptor) is neither checked nor
        # seen to order threads: our threads are checked against each other through our own synchronisation.
        # QProcess starts a program with a clone that shares the parent's memory until the exec; TSan's handling of
        # that child's fork marks the parent itself as a child of a multi-threaded fork, and it would end the parent
        # at its next new thread.
        if(arg_QT)
            string(APPEND tsan_options ":ignore_noninstrumented_modules=1:die_after_fork=0")
        endif()
        list(APPEND environment "TSAN_OPTIONS=${tsan_options}")
    endif()
    if(PLUMORA_SANITIZERS MATCHES "address")
        list(APPEND environment "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-suppressions.txt")
    endif()
    if(PLUMORA_SANITIZERS)
        # For the tests' own scripts, which have a step or two that a checker cannot run under.
        list(APPEND environment "PLUMORA_SANITIZERS=${PLUMORA_SANITIZERS}")
    endif()
    set(${variable} "${environment}" PARENT_SCOPE)
endfunction()

# plumora_benchmark(<name> <library>...): builds <name>.cpp as build/benchmarks/<name>_benchmark.
function(plumora_benchmark name)
    add_executable(${name}_benchmark ${name}.cpp)
    target_link_libraries(${name}_benchmark PRIVATE ${ARGN} test_support benchmark::benchmark_main)
    set_target_properties(${name}_benchmark PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/benchmarks")
endfunction()

# plumora_fuzzer(<name> <library>...): fuzz/<name>.cpp becomes the program <name>_fuzzer under the fuzz preset.
# Every other build only compiles it, so that it cannot rot.
function(plumora_fuzzer name)
    if(PLUMORA_FUZZ)
        add_executable(${name}_fuzzer fuzz/${name}.cpp)
        target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
        set_target_properties(${name}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzzers")
    else()
        add_library(${name}_fuzzer OBJECT fuzz/${name}.cpp)
    endif()
    target_include_directories(${name}_fuzzer PRIVATE src)
    target_link_libraries(${name}_fuzzer PRIVATE ${ARGN} test_support)
endfunction()

function(_plumora_require_lower_layers name)
    foreach(library IN LISTS ARGN)
        if(NOT TARGET ${library} AND NOT library MATCHES "^(-l|/|\\$<)")
            message(FATAL_ERROR "${name} links ${library}, which is not in a lower layer")
        endif()
    endforeach()
endfunction()
