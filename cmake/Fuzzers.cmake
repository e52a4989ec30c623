# The fuzz targets (fuzz/), built with clang into build/fuzz as a project of their own, since
# libFuzzer comes with clang only. Each target runs for 30 s among the host tests, from the
# seeds and kept failing inputs, growing a corpus in the build tree.
find_program(TARVEX_CLANGXX NAMES clang++ clang++-14)
if(NOT TARVEX_CLANGXX)
  message(FATAL_ERROR "clang++ is missing (the fuzz targets need it): run scripts/setup.sh")
endif()
ExternalProject_Add(fuzzers
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TARVEX_CLANGXX}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
foreach(target format list quoting readers manifest splash)
  add_test(NAME fuzz_${target}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh --no-build --seconds 30
      --corpus ${CMAKE_BINARY_DIR}/fuzz/ci-corpus ${target})
  set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 180
    ENVIRONMENT TARVEX_BUILD_DIR=${CMAKE_BINARY_DIR})
endforeach()
