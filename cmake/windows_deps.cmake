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
