# Libraries that several modules use. One that a single module needs is found in that module's own build file.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED) # Link modules by name (opencv_core, ...): highgui would bring in Qt 5.
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Network Test Widgets)
pkg_check_modules(glog REQUIRED IMPORTED_TARGET libglog)
pkg_check_modules(jsoncpp REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(libheif REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(libpng REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(libtiff REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(libwebp REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(epoxy REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(libav REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)

# Debian's own interpreter, which sees the python3-* packages whatever comes first on PATH.
find_program(PLUMORA_PYTHON python3 HINTS /usr/bin REQUIRED)

# plumora_npm_package(<variable> <name@version> <sha512-digest> <path in the package>...)
# Fetches a package into the user's cache, once, and sets <variable> to the folder holding the named paths.
function(plumora_npm_package variable package digest)
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-package" ${package} ${digest} ${ARGN}
                    OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${variable} "${folder}" PARENT_SCOPE)
endfunction()
