# Cross build of the 32-bit Windows console program with mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZB_MINGW_PREFIX i686-w64-mingw32)
# The posix thread model: GoogleTest needs std::mutex, which the win32 model
# of Debian's mingw-w64 lacks. The program itself starts no thread.
find_program(ZB_MINGW_CXX NAMES ${ZB_MINGW_PREFIX}-g++-posix ${ZB_MINGW_PREFIX}-g++ REQUIRED)
find_program(ZB_MINGW_CC NAMES ${ZB_MINGW_PREFIX}-gcc-posix ${ZB_MINGW_PREFIX}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${ZB_MINGW_CC})
set(CMAKE_CXX_COMPILER ${ZB_MINGW_CXX})
set(CMAKE_RC_COMPILER ${ZB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The .exe must run on its own: no runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and the program run under wine when built here.
find_program(ZB_WINE NAMES wine wine32 wine64)
if(ZB_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZB_WINE})
endif()
