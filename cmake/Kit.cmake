# The kit: what `cmake --install` puts into a prefix, the same layout for both systems.
#
#   bin/tarvex or bin/tarvex.exe       the tool, for the system the kit is for
#   README.md                          what the kit is and where to begin
#   share/tarvex/launcher.exe          the launcher image, where the tool looks for it
#   share/tarvex/mingw-w64.cmake       a toolchain file for cross builds with mingw-w64
#   include/tarvex/entry.h             the application's entry point
#   lib/cmake/tarvex/                  the CMake package (tarvex::entry, tarvex_add_executable)
#   share/doc/tarvex/                  README, docs/, examples/hello (the README's first
#                                      application), LICENSE, THIRD-PARTY.txt and licenses/
#
# The host build installs the Linux kit, the Windows build (build/win) the Windows kit; only
# the tool differs. scripts/release.sh archives both.
include(CMakePackageConfigHelpers)

# The licence texts of what the kit's binaries contain, each as licenses/NAME. zstd's comes
# from the source package that build/deps/src holds (the Linux tool's libzstd.a is built from
# it too, in build/deps/zstd-host); the run-times' from their Debian packages.
function(tarvex_kit_licenses out)
  set(zstd_license ${TARVEX_ZSTD_WIN_DIR}/../src/zstd-1.5.4/LICENSE)
  set(files
    "${zstd_license}|zstd-LICENSE"
    "/usr/share/doc/mingw-w64-x86-64-dev/copyright|mingw-w64-copyright"
    "/usr/share/doc/g++-mingw-w64-x86-64-posix/copyright|gcc-mingw-w64-copyright")
  if(NOT CMAKE_CROSSCOMPILING)
    # The Linux tool's C++ run-time and libgcc, from the compiler that built it.
    string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
    list(APPEND files "/usr/share/doc/libstdc++-${major}-dev/copyright|gcc-${major}-copyright")
  endif()
  set(result)
  foreach(entry IN LISTS files)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 file)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "The kit's licence text ${file} is missing (run scripts/setup.sh)")
    endif()
    list(APPEND result "${entry}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# tarvex_install_kit(TOOL <target> LAUNCHER_IMAGE <file>)
function(tarvex_install_kit)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TOOL;LAUNCHER_IMAGE" "")
  set(kit ${CMAKE_SOURCE_DIR}/cmake/kit)
  install(TARGETS ${ARG_TOOL} RUNTIME DESTINATION bin)
  # At the top, where someone who unpacks the kit looks first.
  install(FILES ${kit}/README.md DESTINATION .)
  install(FILES ${ARG_LAUNCHER_IMAGE} DESTINATION share/tarvex)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake DESTINATION share/tarvex)
  install(FILES ${CMAKE_SOURCE_DIR}/include/tarvex/entry.h DESTINATION include/tarvex)

  write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/tarvexConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  install(FILES ${kit}/tarvexConfig.cmake ${kit}/TarvexAddExecutable.cmake ${kit}/tarvex_entry.def
    ${CMAKE_BINARY_DIR}/kit/tarvexConfigVersion.cmake
    DESTINATION lib/cmake/tarvex)

  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${kit}/THIRD-PARTY.txt
    DESTINATION share/doc/tarvex)
  # The README's links lead into docs/ and examples/hello: the same places in the kit.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION share/doc/tarvex)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/hello DESTINATION share/doc/tarvex/examples)
  tarvex_kit_licenses(licenses)
  foreach(entry IN LISTS licenses)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 file)
    list(GET pair 1 name)
    install(FILES "${file}" DESTINATION share/doc/tarvex/licenses RENAME ${name})
  endforeach()
endfunction()
