# Every library comes from Debian's packages (scripts/deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus 3.3 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# ISA-L's inflater makes PNG covers about twice as fast to decode; without it (macOS) PNGs are
# inflated by libpng's zlib alone.
if(APPLE)
  pkg_check_modules(ISAL QUIET IMPORTED_TARGET libisal)
else()
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
endif()
# JSON answers are compressed with zlib's gzip and brotli's encoder (the tests decode with both).
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

# BLAKE3: the reference C sources that Debian ships with the Rust crate, built as a static
# library with the x86-64 assembly kernels (portable code elsewhere).
file(GLOB MORVEL_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT MORVEL_BLAKE3_DIRS)
list(POP_BACK MORVEL_BLAKE3_DIRS MORVEL_BLAKE3_DIR)
if(NOT MORVEL_BLAKE3_DIR OR NOT EXISTS "${MORVEL_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/deps)")
endif()
set(MORVEL_BLAKE3_SOURCES
  ${MORVEL_BLAKE3_DIR}/blake3.c
  ${MORVEL_BLAKE3_DIR}/blake3_dispatch.c
  ${MORVEL_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT APPLE)
  list(APPEND MORVEL_BLAKE3_SOURCES
    ${MORVEL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${MORVEL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${MORVEL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${MORVEL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(MORVEL_BLAKE3_DEFS "")
else()
  set(MORVEL_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()
add_library(morvel_blake3 STATIC ${MORVEL_BLAKE3_SOURCES})
target_include_directories(morvel_blake3 SYSTEM PUBLIC ${MORVEL_BLAKE3_DIR})
target_compile_definitions(morvel_blake3 PRIVATE ${MORVEL_BLAKE3_DEFS})
set_target_properties(morvel_blake3 PROPERTIES C_STANDARD 99 LINKER_LANGUAGE C)
