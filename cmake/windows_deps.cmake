# The libraries of the Windows build. Debian ships them for Linux only, so
# they are built here from Debian's sources with the cross compiler:
# TinyXML-2 from its source package (scripts/setup.sh unpacks it), GoogleTest
# from the googletest package, and CLI11 is headers alone.
set(VARLO_DEPS_DIR "${PROJECT_SOURCE_DIR}/.cache/deps" CACHE PATH "Unpacked source packages of the Windows build")
set(VARLO_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(VARLO_CLI11_INCLUDE_DIR "/usr/include/CLI" CACHE PATH "CLI11 headers")

set(_varlo_tinyxml2 "${VARLO_DEPS_DIR}/tinyxml2")
if(NOT EXISTS "${_varlo_tinyxml2}/tinyxml2.cpp")
  message(FATAL_ERROR "TinyXML-2 sources not found in ${_varlo_tinyxml2}: run scripts/setup.sh")
endif()
add_library(varlo_tinyxml2 STATIC "${_varlo_tinyxml2}/tinyxml2.cpp")
target_include_directories(varlo_tinyxml2 SYSTEM PUBLIC "${_varlo_tinyxml2}")
add_library(tinyxml2::tinyxml2 ALIAS varlo_tinyxml2)

# minizip from Debian's zlib source package (scripts/setup.sh unpacks it),
# over the zlib of libz-mingw-w64-dev.
set(_varlo_minizip "${VARLO_DEPS_DIR}/zlib/contrib/minizip")
if(NOT EXISTS "${_varlo_minizip}/unzip.c")
  message(FATAL_ERROR "minizip sources not found in ${_varlo_minizip}: run scripts/setup.sh")
endif()
enable_language(C)
add_library(varlo_minizip STATIC "${_varlo_minizip}/ioapi.c" "${_varlo_minizip}/unzip.c" "${_varlo_minizip}/zip.c")
target_include_directories(varlo_minizip SYSTEM PUBLIC "${_varlo_minizip}")
target_link_libraries(varlo_minizip PUBLIC z)

# Only the CLI folder goes on the include path: the rest of /usr/include is
# the Linux system's and must stay out of a Windows build.
if(EXISTS "${VARLO_CLI11_INCLUDE_DIR}/CLI.hpp")
  set(_varlo_cli11_root "${CMAKE_BINARY_DIR}/_deps/cli11")
  file(MAKE_DIRECTORY "${_varlo_cli11_root}")
  file(CREATE_LINK "${VARLO_CLI11_INCLUDE_DIR}" "${_varlo_cli11_root}/CLI" SYMBOLIC)
  add_library(varlo_cli11 INTERFACE)
  target_include_directories(varlo_cli11 SYSTEM INTERFACE "${_varlo_cli11_root}")
  add_library(CLI11::CLI11 ALIAS varlo_cli11)
endif()

# nettle's SHA-256 from Debian's nettle source package: its three portable C
# files, included as <nettle/...> like the installed headers.
set(_varlo_nettle "${VARLO_DEPS_DIR}/nettle")
if(NOT EXISTS "${_varlo_nettle}/sha256.c")
  message(FATAL_ERROR "nettle sources not found in ${_varlo_nettle}: run scripts/setup.sh")
endif()
set(_varlo_nettle_root "${CMAKE_BINARY_DIR}/_deps/nettle-include")
file(MAKE_DIRECTORY "${_varlo_nettle_root}")
file(CREATE_LINK "${_varlo_nettle}" "${_varlo_nettle_root}/nettle" SYMBOLIC)
add_library(varlo_nettle STATIC "${_varlo_nettle}/sha256.c" "${_varlo_nettle}/sha256-compress.c"
  "${_varlo_nettle}/write-be32.c")
target_include_directories(varlo_nettle PRIVATE "${_varlo_nettle}")
target_include_directories(varlo_nettle SYSTEM PUBLIC "${_varlo_nettle_root}")

# nettle's Ed25519 (its public-key half, hogweed) from the same sources, over
# nettle's bundled mini-gmp instead of GMP. What nettle's configure and make
# would generate is made here: version.h (mini-gmp, whose limb is 32 bits on
# Windows), a config.h with the few settings the portable C sources ask
# for, and the curve's tables, printed by nettle's own eccdata built for the
# build machine.
set(_varlo_nettle_gen "${CMAKE_BINARY_DIR}/_deps/nettle-gen")
file(MAKE_DIRECTORY "${_varlo_nettle_gen}")
set(MAJOR_VERSION 3)
set(MINOR_VERSION 8)
set(NETTLE_USE_MINI_GMP 1)
set(GMP_NUMB_BITS 32)
configure_file("${_varlo_nettle}/version.h.in" "${_varlo_nettle_gen}/version.h" @ONLY)
file(WRITE "${_varlo_nettle_gen}/config.h" [=[
#include <malloc.h>
#define NORETURN __attribute__ ((__noreturn__))
#define PRINTF_STYLE(f, a) __attribute__ ((__format__ (__printf__, f, a)))
#define UNUSED __attribute__ ((__unused__))
]=])
if(NOT EXISTS "${_varlo_nettle_gen}/ecc-curve25519.h")
  find_program(VARLO_BUILD_CC NAMES cc gcc REQUIRED)
  execute_process(COMMAND "${VARLO_BUILD_CC}" -O1 -I "${_varlo_nettle}" -o "${_varlo_nettle_gen}/eccdata"
                          "${_varlo_nettle}/eccdata.c" RESULT_VARIABLE _varlo_built)
  if(_varlo_built EQUAL 0)
    execute_process(COMMAND "${_varlo_nettle_gen}/eccdata" curve25519 11 6 ${GMP_NUMB_BITS}
                    OUTPUT_FILE "${_varlo_nettle_gen}/ecc-curve25519.h.tmp" ERROR_QUIET RESULT_VARIABLE _varlo_built)
  endif()
  if(NOT _varlo_built EQUAL 0)
    message(FATAL_ERROR "nettle's eccdata could not make the curve25519 tables")
  endif()
  file(RENAME "${_varlo_nettle_gen}/ecc-curve25519.h.tmp" "${_varlo_nettle_gen}/ecc-curve25519.h")
endif()
set(_varlo_hogweed_sources
  ed25519-sha512.c ed25519-sha512-pubkey.c ed25519-sha512-sign.c ed25519-sha512-verify.c
  eddsa-compress.c eddsa-decompress.c eddsa-expand.c eddsa-hash.c eddsa-pubkey.c eddsa-sign.c eddsa-verify.c
  ecc-curve25519.c ecc-mul-g-eh.c ecc-mul-a-eh.c ecc-add-eh.c ecc-add-ehh.c ecc-add-th.c ecc-add-thh.c
  ecc-dup-eh.c ecc-dup-th.c ecc-eh-to-a.c ecc-a-to-j.c ecc-mod.c ecc-mod-arith.c ecc-mod-inv.c ecc-size.c
  gmp-glue.c mini-gmp.c sec-add-1.c sec-tabselect.c cnd-copy.c memxor.c
  sha512.c sha512-compress.c sha512-meta.c)
list(TRANSFORM _varlo_hogweed_sources PREPEND "${_varlo_nettle}/")
add_library(varlo_hogweed STATIC ${_varlo_hogweed_sources})
target_compile_definitions(varlo_hogweed PRIVATE HAVE_CONFIG_H)
target_compile_options(varlo_hogweed PRIVATE -w)  # third-party C, built as it comes
target_include_directories(varlo_hogweed PRIVATE "${_varlo_nettle_gen}" "${_varlo_nettle}")
target_include_directories(varlo_hogweed SYSTEM PUBLIC "${_varlo_nettle_root}" "${_varlo_nettle_gen}")
target_link_libraries(varlo_hogweed PUBLIC varlo_nettle)

# nlohmann's JSON is headers alone; like CLI11, only its own folder goes on
# the include path.
set(VARLO_NLOHMANN_INCLUDE_DIR "/usr/include/nlohmann" CACHE PATH "nlohmann JSON headers")
if(NOT EXISTS "${VARLO_NLOHMANN_INCLUDE_DIR}/json.hpp")
  message(FATAL_ERROR "nlohmann JSON headers not found in ${VARLO_NLOHMANN_INCLUDE_DIR}: run scripts/setup.sh")
endif()
set(_varlo_nlohmann_root "${CMAKE_BINARY_DIR}/_deps/nlohmann")
file(MAKE_DIRECTORY "${_varlo_nlohmann_root}")
file(CREATE_LINK "${VARLO_NLOHMANN_INCLUDE_DIR}" "${_varlo_nlohmann_root}/nlohmann" SYMBOLIC)
add_library(varlo_nlohmann_json INTERFACE)
target_include_directories(varlo_nlohmann_json SYSTEM INTERFACE "${_varlo_nlohmann_root}")
add_library(nlohmann_json::nlohmann_json ALIAS varlo_nlohmann_json)

if(VARLO_BUILD_TESTS)
  if(NOT EXISTS "${VARLO_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in ${VARLO_GTEST_SOURCE_DIR}: run scripts/setup.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${VARLO_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
