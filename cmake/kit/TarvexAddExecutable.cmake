# tarvex_add_executable(NAME ENTRY <dll target> [ENTRY_DESTINATION folder] [OUTPUT_NAME n]
#                       [FILES f...] [DIRECTORIES d...]
#                       [ICON f.ico] [VERSION a.b.c.d] [PRODUCT_NAME t] [COMPANY t]
#                       [DESCRIPTION t] [COPYRIGHT t] [CONSOLE] [NO_WILDCARDS] [LONG] [LEVEL n]
#                       [UAC_ADMIN] [DPI_AWARE mode] [UTF8] [HIDE_CONSOLE when] [SPLASH image]
#                       [TARGET_DIR spec] [CACHE name] [SIGN_COMMAND cmd] [RESIGN]
#                       [REQUIRE_SIGNED] [EXCLUDE pattern...] [DLL_PATH dir...]
#                       [ALLOW_MISSING dll...] [NO_CHECK])
#
# Target NAME (part of ALL) writes NAME.exe, or OUTPUT_NAME.exe, in the current binary
# directory: a launcher that carries the DLL of ENTRY (a SHARED library target, the
# application: see tarvex/entry.h), each of FILES at the payload's root under its file name,
# and each of DIRECTORIES, with everything below it, as a subfolder named after it. Relative
# paths are taken from the current source directory. ENTRY_DESTINATION puts the DLL into a
# folder of the payload instead of its top ("bin", "/" between parts), for applications that
# find their files relative to the DLL's own folder (bin/app.dll beside lib/...); DLLs it
# needs that DLL_PATH collects go beside it, and a folder of DIRECTORIES of the same name
# holds it too. The payload is staged anew in
# CMakeFiles/tarvex_NAME/payload and the kit's tool runs `tarvex build` on it.
#
# The launcher is made again when the DLL, a listed file, a file below a listed directory
# (files added or removed there too: the listing is checked at each build), the icon or the
# start-up image, one of
# the keywords' values, the tool or the launcher image changes. The target's TARVEX_OUTPUT
# property holds the launcher's full path (for install(PROGRAMS), say).
#
# TARGET_DIR and CACHE choose where the application lives (see the README's section on them);
# write "/" between their parts, as CMake takes "\\" for an escape. SIGN_COMMAND is the
# tool's --sign-command, one value (quote it): "osslsigncode sign ... -in {in} -out {out}".
#
# The other keywords become options of `tarvex build` through the tables below: a new option
# of the tool is one line in one of them. Every value reaches the tool as written: a ";" in
# it splits nothing (each value of a list keyword is taken whole) and a "$<...>" in it is not
# evaluated. EXCLUDE takes the tool's --exclude globs on paths in the payload ("/" between
# folders): one without a "/" (other than a trailing one, which means folders only) matches
# a file or folder name at any depth, such as "*.pdb"; one with a "/" matches the path from
# the payload's top, where each of DIRECTORIES is a subfolder named after it ("data/**/*.tmp").
include_guard(GLOBAL)

# Flags: keyword, then the option it becomes.
set(_TARVEX_FLAG_KEYWORDS
  CONSOLE      --console
  NO_WILDCARDS --no-wildcards
  UAC_ADMIN    --uac-admin
  UTF8         --utf8
  LONG         --long
  NO_CHECK     --no-check
  RESIGN       --resign
  REQUIRE_SIGNED --require-signed)
# Keywords with one value: keyword, then the option that takes the value.
set(_TARVEX_VALUE_KEYWORDS
  ICON         --icon
  VERSION      --version
  PRODUCT_NAME --product-name
  COMPANY      --company
  DESCRIPTION  --description
  COPYRIGHT    --copyright
  LEVEL        --level
  DPI_AWARE    --dpi-aware
  HIDE_CONSOLE --hide-console
  SPLASH       --splash
  TARGET_DIR   --target-dir
  SIGN_COMMAND --sign-command)
# set() would take the word CACHE for its own keyword: appended as a list element instead.
list(APPEND _TARVEX_VALUE_KEYWORDS CACHE --cache)
# Keywords with any number of values: keyword, then the option given once for each value.
set(_TARVEX_LIST_KEYWORDS
  EXCLUDE       --exclude
  DLL_PATH      --dll-path
  ALLOW_MISSING --allow-missing)
# Keywords whose values are files of the build machine: made absolute and watched.
set(_TARVEX_FILE_KEYWORDS ICON SPLASH)
# Keywords whose values are folders of the build machine: made absolute.
set(_TARVEX_FOLDER_KEYWORDS DLL_PATH)

# The keywords of a table (its even elements).
function(_tarvex_table_keywords table out)
  set(keywords)
  list(LENGTH table length)
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    foreach(i RANGE 0 ${last} 2)
      list(GET table ${i} keyword)
      list(APPEND keywords ${keyword})
    endforeach()
  endif()
  # Quoted: an element CACHE among set()'s arguments would be taken for its own keyword.
  set(${out} "${keywords}" PARENT_SCOPE)
endfunction()

# A value as a bracket argument of the staging script, whatever characters it holds.
function(_tarvex_quote value out)
  set(eq "=")
  while(value MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${value}]${eq}]" PARENT_SCOPE)
endfunction()

function(tarvex_add_executable name)
  set(where "tarvex_add_executable(${name})")
  _tarvex_table_keywords("${_TARVEX_FLAG_KEYWORDS}" flag_keywords)
  _tarvex_table_keywords("${_TARVEX_VALUE_KEYWORDS}" value_keywords)
  _tarvex_table_keywords("${_TARVEX_LIST_KEYWORDS}" list_keywords)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "${flag_keywords}" "ENTRY;ENTRY_DESTINATION;OUTPUT_NAME;${value_keywords}"
    "FILES;DIRECTORIES;${list_keywords}")
  set(all_keywords
    "ENTRY;ENTRY_DESTINATION;OUTPUT_NAME;FILES;DIRECTORIES;${flag_keywords};${value_keywords};${list_keywords}")
  list(JOIN all_keywords ", " keyword_text)

  if(ARG_UNPARSED_ARGUMENTS)
    list(GET ARG_UNPARSED_ARGUMENTS 0 stray)
    message(FATAL_ERROR "${where}: unknown keyword '${stray}' (the keywords are ${keyword_text})")
  endif()
  foreach(keyword IN LISTS ARG_KEYWORDS_MISSING_VALUES)
    if(keyword IN_LIST value_keywords OR keyword MATCHES "^(ENTRY|ENTRY_DESTINATION|OUTPUT_NAME)$")
      message(FATAL_ERROR "${where}: ${keyword} needs a value")
    endif()
  endforeach()
  if(NOT ARG_ENTRY)
    message(FATAL_ERROR "${where}: ENTRY is missing: name the SHARED library target of the application DLL (ENTRY <target>)")
  endif()
  if(NOT TARGET ${ARG_ENTRY})
    message(FATAL_ERROR "${where}: ENTRY '${ARG_ENTRY}' is not a target: define it with add_library(${ARG_ENTRY} SHARED ...) before this call")
  endif()
  get_target_property(type ${ARG_ENTRY} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY")
    message(FATAL_ERROR "${where}: ENTRY '${ARG_ENTRY}' is a ${type}, not a SHARED library: the application must be a DLL (add_library(${ARG_ENTRY} SHARED ...))")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  # The entry's folder in the payload: relative, "/" between names, none of them "." or "..".
  set(entry_folder "")
  if(DEFINED ARG_ENTRY_DESTINATION)
    string(REGEX REPLACE "/+$" "" entry_folder "${ARG_ENTRY_DESTINATION}")
    if(entry_folder STREQUAL "" OR entry_folder MATCHES "^/|^[A-Za-z]:|\\\\|//|(^|/)\\.\\.?(/|$)|[$;\"]")
      message(FATAL_ERROR "${where}: ENTRY_DESTINATION '${ARG_ENTRY_DESTINATION}' must be a folder inside the payload, such as bin or app/bin (\"/\" between names, no \"..\")")
    endif()
    string(APPEND entry_folder "/")
  endif()

  set(work ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/tarvex_${name})
  set(payload ${work}/payload)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT_NAME}.exe)
  set(depends ${ARG_ENTRY} ${TARVEX_EXECUTABLE} ${TARVEX_LAUNCHER_IMAGE})

  # The staging script: a copy step for each payload entry, then the tool.
  _tarvex_quote("${payload}" q_payload)
  _tarvex_quote("${exe}" q_exe)
  set(script "# Written by tarvex_add_executable(${name}): stages the payload and runs the tool.\n")
  string(APPEND script [=[
cmake_minimum_required(VERSION 3.21)
]=] "set(payload ${q_payload})\nset(exe ${q_exe})\n" [=[
file(REMOVE_RECURSE "${payload}")
file(REMOVE "${exe}")
file(MAKE_DIRECTORY "${payload}")
function(payload_file source name)
  if(EXISTS "${payload}/${name}")
    message(FATAL_ERROR "tarvex: two payload entries are named '${name}' (${source})")
  endif()
  file(COPY_FILE "${source}" "${payload}/${name}")
endfunction()
function(payload_directory source name)
  if(EXISTS "${payload}/${name}")
    message(FATAL_ERROR "tarvex: two payload entries are named '${name}' (${source})")
  endif()
  file(COPY "${source}" DESTINATION "${payload}")
endfunction()
]=])

  foreach(file IN LISTS ARG_FILES)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(generated "${path}" GENERATED)
    if(IS_DIRECTORY "${path}")
      message(FATAL_ERROR "${where}: FILES '${file}' is a directory: list it under DIRECTORIES")
    elseif(NOT EXISTS "${path}" AND NOT generated)
      if(file MATCHES "^[A-Z][A-Z_]*$")
        message(FATAL_ERROR "${where}: unknown keyword '${file}' (the keywords are ${keyword_text}), or a missing file")
      endif()
      message(FATAL_ERROR "${where}: FILES '${file}' does not exist (${path})")
    endif()
    get_filename_component(leaf "${path}" NAME)
    _tarvex_quote("${path}" q_path)
    _tarvex_quote("${leaf}" q_leaf)
    string(APPEND script "payload_file(${q_path} ${q_leaf})\n")
    list(APPEND depends "${path}")
  endforeach()

  foreach(directory IN LISTS ARG_DIRECTORIES)
    get_filename_component(path "${directory}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT IS_DIRECTORY "${path}")
      if(directory MATCHES "^[A-Z][A-Z_]*$" AND NOT EXISTS "${path}")
        message(FATAL_ERROR "${where}: unknown keyword '${directory}' (the keywords are ${keyword_text}), or a missing directory")
      endif()
      message(FATAL_ERROR "${where}: DIRECTORIES '${directory}' is not a directory (${path})")
    endif()
    get_filename_component(leaf "${path}" NAME)
    _tarvex_quote("${path}" q_path)
    _tarvex_quote("${leaf}" q_leaf)
    string(APPEND script "payload_directory(${q_path} ${q_leaf})\n")
    # Every file below it, listed again at each build so that an added or removed file
    # makes the launcher again too.
    file(GLOB_RECURSE inside CONFIGURE_DEPENDS LIST_DIRECTORIES false "${path}/*")
    list(APPEND depends ${inside})
  endforeach()

  # The entry last, so that a folder of DIRECTORIES named like its destination holds it too.
  _tarvex_quote("${entry_folder}" q_entry_folder)
  string(APPEND script "set(entry_folder ${q_entry_folder})\n")
  string(APPEND script "set(entry_name \"\${entry_folder}$<TARGET_FILE_NAME:${ARG_ENTRY}>\")\n")
  string(APPEND script "file(MAKE_DIRECTORY \"\${payload}/\${entry_folder}\")\n")
  string(APPEND script "payload_file(\"$<TARGET_FILE:${ARG_ENTRY}>\" \"\${entry_name}\")\n")

  # The command line of the tool, as the text of a script: each argument a bracket argument,
  # so that a value reaches the tool as written, ";" and "$<" included. It is never a CMake
  # list (which a ";" would split) and goes into a file of its own, which file(GENERATE)
  # does not read (it would evaluate a "$<...>" in a value); the staging script includes it.
  set(quoted)
  foreach(argument "${TARVEX_EXECUTABLE}" build "${payload}" --entry)
    _tarvex_quote("${argument}" q)
    string(APPEND quoted " ${q}")
  endforeach()
  string(APPEND quoted " \"\${entry_name}\"")
  foreach(argument -o "${exe}")
    _tarvex_quote("${argument}" q)
    string(APPEND quoted " ${q}")
  endforeach()
  foreach(table_name flag value list)
    string(TOUPPER ${table_name} upper)
    set(table "${_TARVEX_${upper}_KEYWORDS}")
    list(LENGTH table length)
    if(length EQUAL 0)
      continue()
    endif()
    math(EXPR last "${length} - 2")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET table ${i} keyword)
      list(GET table ${j} option)
      if(table_name STREQUAL "flag")
        if(ARG_${keyword})
          string(APPEND quoted " ${option}")
        endif()
        continue()
      endif()
      if(NOT DEFINED ARG_${keyword})
        continue()
      endif()
      # One value as it is, or each of a list's (an element keeps its ";").
      if(table_name STREQUAL "value")
        set(values "${ARG_${keyword}}")
        set(count 1)
      else()
        list(LENGTH ARG_${keyword} count)
      endif()
      if(count EQUAL 0)
        continue()
      endif()
      math(EXPR last_value "${count} - 1")
      foreach(k RANGE 0 ${last_value})
        if(table_name STREQUAL "value")
          set(value "${values}")
        else()
          list(GET ARG_${keyword} ${k} value)
        endif()
        if(keyword IN_LIST _TARVEX_FILE_KEYWORDS)
          get_filename_component(value "${value}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
          if(NOT EXISTS "${value}")
            message(FATAL_ERROR "${where}: ${keyword} '${value}' does not exist")
          endif()
          list(APPEND depends "${value}")
        elseif(keyword IN_LIST _TARVEX_FOLDER_KEYWORDS)
          get_filename_component(value "${value}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        endif()
        _tarvex_quote("${value}" q)
        string(APPEND quoted " ${option} ${q}")
      endforeach()
    endforeach()
  endforeach()
  set(arguments_file ${work}/tool-command.cmake)
  set(arguments "# Written by tarvex_add_executable(${name}): the tool's command.\n")
  string(APPEND arguments "execute_process(COMMAND${quoted}\n  RESULT_VARIABLE result)\n")
  set(old_arguments "")
  if(EXISTS ${arguments_file})
    file(READ ${arguments_file} old_arguments)
  endif()
  if(NOT old_arguments STREQUAL arguments)
    file(WRITE ${arguments_file} "${arguments}")
  endif()
  _tarvex_quote("${arguments_file}" q_arguments)
  string(APPEND script "include(${q_arguments})\n" [=[
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tarvex build failed (${result}): see its message above")
endif()
]=])

  # Written again only when its text changes: a changed keyword value makes the launcher
  # again through it, whichever generator runs the build.
  set(stage ${work}/stage-$<CONFIG>.cmake)
  file(GENERATE OUTPUT ${stage} CONTENT "${script}")
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -P ${stage}
    DEPENDS ${depends} ${stage} ${arguments_file}
    COMMENT "tarvex: ${ARG_OUTPUT_NAME}.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  set_target_properties(${name} PROPERTIES TARVEX_OUTPUT ${exe})
endfunction()
