# Cross toolchain: mingw-w64 with POSIX threads, producing 64-bit Windows PE images. Debian
# and Ubuntu name these compilers x86_64-w64-mingw32-gcc-posix and -g++-posix; where those
# are missing, the plain names are taken. The kit carries this file as
# share/tarvex/mingw-w64.cmake for applications' cross builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVEX_MINGW_PREFIX x86_64-w64-mingw32)
find_program(TARVEX_MINGW_GCC_POSIX ${TARVEX_MINGW_PREFIX}-gcc-posix)
if(TARVEX_MINGW_GCC_POSIX)
  set(CMAKE_C_COMPILER ${TARVEX_MINGW_PREFIX}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${TARVEX_MINGW_PREFIX}-g++-posix)
else()
  set(CMAKE_C_COMPILER ${TARVEX_MINGW_PREFIX}-gcc)
  set(CMAKE_CXX_COMPILER ${TARVEX_MINGW_PREFIX}-g++)
endif()
set(CMAKE_RC_COMPILER ${TARVEX_MINGW_PREFIX}-windres)
# Libraries, headers and packages come from the Windows sysroot only, and from the prefixes
# given in CMAKE_PREFIX_PATH (a tarvex kit, say), which are roots of their own: without that,
# find_package would look for them below the sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVEX_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The linker stamps the time of linking into every image unless told not to: each rebuild of
# unchanged code would give other bytes, and so another cache key for a launcher with
# --cache (and another signature to make). Without the stamp the same sources give the same
# DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
