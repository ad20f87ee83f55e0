# The sources under src/ and bench/ use no compiler extension outside
# src/engine/portability.h: no GCC vector types, inline assembly, builtins,
# attributes, __declspec, 128-bit integers or compiler-specific pragmas
# (variable-length arrays are caught by -Wvla, an error in the clang build).
#   cmake -DSOURCE_DIR=<source tree> -P portable_sources.cmake
cmake_minimum_required(VERSION 3.18)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "portable_sources.cmake: SOURCE_DIR not set")
endif()

set(extension "vector_size|__asm__|asm volatile|__builtin_|__int128|__attribute__|__declspec|^[ \t]*#[ \t]*pragma[ \t]+(GCC|clang)")
set(sources "")
foreach(part src bench)
  file(GLOB_RECURSE part_sources "${SOURCE_DIR}/${part}/*.h" "${SOURCE_DIR}/${part}/*.hpp"
       "${SOURCE_DIR}/${part}/*.cpp" "${SOURCE_DIR}/${part}/*.c")
  list(APPEND sources ${part_sources})
endforeach()
set(found "")
set(count 0)
foreach(source IN LISTS sources)
  if(source STREQUAL "${SOURCE_DIR}/src/engine/portability.h")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  file(STRINGS "${source}" hits REGEX "${extension}")
  if(hits)
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
    string(REPLACE ";" "\n    " hits "${hits}")
    string(APPEND found "  ${name}:\n    ${hits}\n")
  endif()
endforeach()
if(NOT found STREQUAL "")
  message(FATAL_ERROR "compiler extensions outside src/engine/portability.h (use its macros or standard C++):\n${found}")
endif()
message(STATUS "${count} sources under src/ and bench/ free of compiler extensions")
