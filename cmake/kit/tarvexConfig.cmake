# The CMake package of a tarvex kit:
#
#   find_package(tarvex 1.0 CONFIG REQUIRED)
#   add_library(myapp SHARED main.c)
#   target_link_libraries(myapp PRIVATE tarvex::entry)
#   tarvex_add_executable(myapp_launcher ENTRY myapp OUTPUT_NAME MyApp FILES data.txt)
#
# tarvex::entry      link a SHARED library to it: adds include/ (tarvex/entry.h) and exports
#                    tarvex_main at ordinal 1 through tarvex_entry.def, a module-definition
#                    file that CMake hands to the linker (mingw-w64; MSVC takes the same
#                    file as /DEF:, untested here). A library that has a .def of its own adds
#                    the line "tarvex_main @1" to it instead.
# tarvex::tarvex     the kit's tool (bin/tarvex, or bin/tarvex.exe on Windows), also in
#                    TARVEX_EXECUTABLE
# tarvex_add_executable   see TarvexAddExecutable.cmake
#
# The application is a 64-bit Windows DLL: configure for 64-bit Windows (on Linux, a cross
# build, e.g. with share/tarvex/mingw-w64.cmake as the toolchain file). The tool runs on the
# build machine: the Linux kit serves builds on Linux, the Windows kit builds on Windows.
if(TARGET tarvex::entry)
  return()
endif()

get_filename_component(_tarvex_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT WIN32 OR (DEFINED CMAKE_SIZEOF_VOID_P AND NOT CMAKE_SIZEOF_VOID_P EQUAL 8))
  set(tarvex_FOUND FALSE)
  string(CONCAT tarvex_NOT_FOUND_MESSAGE
    "tarvex makes launchers for 64-bit Windows applications: configure this project for "
    "64-bit Windows (on Linux, with a mingw-w64 toolchain file such as "
    "${_tarvex_prefix}/share/tarvex/mingw-w64.cmake).")
  return()
endif()

if(CMAKE_HOST_WIN32)
  set(_tarvex_tool "${_tarvex_prefix}/bin/tarvex.exe")
else()
  set(_tarvex_tool "${_tarvex_prefix}/bin/tarvex")
endif()
if(NOT EXISTS "${_tarvex_tool}")
  set(tarvex_FOUND FALSE)
  string(CONCAT tarvex_NOT_FOUND_MESSAGE
    "the tarvex kit at ${_tarvex_prefix} has no tool for this build machine (no ${_tarvex_tool}): "
    "builds on Linux take the Linux kit, builds on Windows the Windows kit.")
  return()
endif()

set(TARVEX_EXECUTABLE "${_tarvex_tool}")
set(TARVEX_LAUNCHER_IMAGE "${_tarvex_prefix}/share/tarvex/launcher.exe")

add_executable(tarvex::tarvex IMPORTED)
set_target_properties(tarvex::tarvex PROPERTIES IMPORTED_LOCATION "${_tarvex_tool}")

# The .def only for the SHARED libraries that link it: an executable or static library that
# links tarvex::entry (a test of the application's code, say) just gets the header.
add_library(tarvex::entry INTERFACE IMPORTED)
set_target_properties(tarvex::entry PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_tarvex_prefix}/include"
  INTERFACE_SOURCES "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:${CMAKE_CURRENT_LIST_DIR}/tarvex_entry.def>")

include("${CMAKE_CURRENT_LIST_DIR}/TarvexAddExecutable.cmake")
unset(_tarvex_tool)
