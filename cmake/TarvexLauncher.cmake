# The launcher image and the launchers made from it.
#
# The launcher image (build/launcher.exe) is the shared library tarvex_launcher with the
# manifest and marker resources, linked once, without a time stamp or symbols; it carries no
# block. Every launcher of the build - deliverables, test and benchmark launchers - is a copy
# of it that `tarvex link` writes with a block, exactly as users make theirs.

# wWinMain comes from the launcher's library, which the linker has searched before the C
# run-time's start-up asks for it: it is named as undefined from the start. Sections start on
# page boundaries in the file too, so that the loader can map the block's pages straight from
# the file (Wine otherwise reads a misaligned section into memory whole, on every start).
set(TARVEX_LAUNCHER_LINK_OPTIONS
  -municode -mwindows -Wl,--stack,8388608 -Wl,--undefined=wWinMain
  -Wl,--file-alignment,4096 -Wl,--no-insert-timestamp
  -static -static-libgcc -static-libstdc++)
set(TARVEX_LAUNCHER_IMAGE ${TARVEX_OUTPUT_DIR}/launcher.exe)
set(TARVEX_LAUNCHER_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/launcher-symbols)
set(TARVEX_LAUNCHER_SYMBOLS ${TARVEX_LAUNCHER_SYMBOLS_DIR}/tarvex_launcher_symbols.exe)

# The image, and its twin with the symbol table kept, which the tests read for the entry point.
function(tarvex_add_launcher_image)
  foreach(target tarvex_launcher_image tarvex_launcher_symbols)
    add_executable(${target} WIN32 $<TARGET_OBJECTS:tarvex_manifest>)
    target_link_libraries(${target} PRIVATE tarvex_launcher)
    target_link_options(${target} PRIVATE ${TARVEX_LAUNCHER_LINK_OPTIONS})
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  endforeach()
  target_link_options(tarvex_launcher_image PRIVATE -s)
  set_target_properties(tarvex_launcher_image PROPERTIES
    OUTPUT_NAME launcher RUNTIME_OUTPUT_DIRECTORY ${TARVEX_OUTPUT_DIR})
  set_target_properties(tarvex_launcher_symbols PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARVEX_LAUNCHER_SYMBOLS_DIR})
endfunction()

# tarvex_add_launcher(NAME BLOCK [OUTPUT_DIRECTORY dir] [OPTIONS tarvex-link-options...])
# Target NAME writes NAME.exe (in OUTPUT_DIRECTORY, else the current binary directory) with
# `tarvex link` from the launcher image. BLOCK may be a file that another rule produces.
function(tarvex_add_launcher name block)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "OPTIONS" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(exe ${ARG_OUTPUT_DIRECTORY}/${name}.exe)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIRECTORY}
    COMMAND ${TARVEX_HOST_TOOL} link ${block} -o ${exe} --launcher $<TARGET_FILE:tarvex_launcher_image> ${ARG_OPTIONS}
    DEPENDS ${block} ${TARVEX_HOST_TOOL} tarvex_launcher_image
    COMMENT "tarvex link: ${name}.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  set(${name}_EXE ${exe} PARENT_SCOPE)
endfunction()
