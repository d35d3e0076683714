# Cross-compiles the Windows programs with Debian's mingw-w64 (posix thread
# model, for std::thread). The runtime is linked in statically, so every
# program is one .exe that needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARLO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARLO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VARLO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The tests run under wine; CTest puts this in front of every test command.
find_program(VARLO_WINE NAMES wine wine64)
if(VARLO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARLO_WINE})
endif()
