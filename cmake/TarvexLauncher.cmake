# Building launcher executables around attached data blocks.
#
# A launcher is the shared library tarvex_launcher, the manifest resource and one block,
# placed by a small generated assembly file into read-only data, 16-byte aligned, as the
# byte array tarvexAttachedData whose size tarvexAttachedDataSize is a constant of the build.
# The same recipe backs `tarvex link`: the launcher kit (build/launcher-kit) holds the
# libraries, the resource object and the link options that the host tool passes to the
# cross compiler.

# wWinMain comes from the launcher's library, which the linker has searched before the C
# run-time's start-up asks for it: it is named as undefined from the start. Sections start on
# page boundaries in the file too, so that the loader can map the block's pages straight from
# the file (Wine otherwise reads a misaligned section into memory whole, on every start).
set(TARVEX_LAUNCHER_LINK_OPTIONS
  -municode -mwindows -Wl,--stack,8388608 -Wl,--undefined=wWinMain
  -Wl,--file-alignment,4096
  -static -static-libgcc -static-libstdc++)
set(TARVEX_LAUNCHER_KIT_DIR ${TARVEX_OUTPUT_DIR}/launcher-kit)

# Writes the assembly file that embeds BLOCK; the block file is re-read whenever it changes.
# `tarvex link` writes the same assembly (blockAssembly in tools/link.cpp): a change here
# belongs there too, and a host test compares the two.
function(tarvex_block_source out_var name block)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${name}.block.S)
  file(WRITE ${asm}.in
"\t.section .rdata,\"dr\"
\t.balign 16
\t.globl tarvexAttachedData
tarvexAttachedData:
\t.incbin \"@TARVEX_BLOCK_FILE@\"
tarvexAttachedDataEnd:
\t.balign 8
\t.globl tarvexAttachedDataSize
tarvexAttachedDataSize:
\t.quad tarvexAttachedDataEnd - tarvexAttachedData
")
  set(TARVEX_BLOCK_FILE ${block})
  configure_file(${asm}.in ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${block} LANGUAGE ASM)
  set(${out_var} ${asm} PARENT_SCOPE)
endfunction()

# tarvex_add_launcher(NAME BLOCK [OUTPUT_DIRECTORY dir])
# BLOCK may be a file that another rule of the build produces.
function(tarvex_add_launcher name block)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "" ${ARGN})
  tarvex_block_source(asm ${name} ${block})
  add_executable(${name} WIN32 ${asm})
  target_link_libraries(${name} PRIVATE tarvex_launcher tarvex_manifest)
  target_link_options(${name} PRIVATE ${TARVEX_LAUNCHER_LINK_OPTIONS})
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
endfunction()

# The kit that `tarvex link` builds from; made once the library and the resource exist.
function(tarvex_add_launcher_kit)
  set(kit ${TARVEX_LAUNCHER_KIT_DIR})
  string(REPLACE ";" "\n" opts "${TARVEX_LAUNCHER_LINK_OPTIONS}")
  file(GENERATE OUTPUT ${kit}/link-options.txt CONTENT "${opts}\n-lshell32\n-lpsapi\n")
  file(GENERATE OUTPUT ${kit}/compiler.txt CONTENT "${CMAKE_CXX_COMPILER}\n")
  add_custom_command(OUTPUT ${kit}/libtarvex_launcher.a ${kit}/libzstd.a ${kit}/manifest.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kit}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvex_launcher> ${kit}/libtarvex_launcher.a
    COMMAND ${CMAKE_COMMAND} -E copy ${TARVEX_ZSTD_WIN_DIR}/lib/libzstd.a ${kit}/libzstd.a
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:tarvex_manifest> ${kit}/manifest.o
    DEPENDS tarvex_launcher tarvex_manifest $<TARGET_OBJECTS:tarvex_manifest>
    COMMENT "Launcher kit for tarvex link"
    VERBATIM)
  add_custom_target(tarvex_launcher_kit ALL
    DEPENDS ${kit}/libtarvex_launcher.a ${kit}/libzstd.a ${kit}/manifest.o)
endfunction()
