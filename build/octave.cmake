# The GNU Octave module Tarvex.mex: the gateway built against Octave's own
# mex.h (TARVEX_OCTAVE, 64-bit mwSize) and linked with the same core library
# as Tarvex.mexa64, so it carries the same compile flags. The mx/mex functions
# are resolved from the Octave process when the module is loaded, as with
# mkoctfile --mex; libstdc++ stays shared because Octave's exceptions (raised
# by mexErrMsgIdAndTxt) unwind through the gateway.
#
# Beside the module, the .m files of matlab/ (all but make_tarvex.m) are
# copied so that `help Tarvex`, `help tarvex_fit`, ... work in the output
# directory.
#
# A missing Octave is a configuration error; -DTARVEX_WITH_OCTAVE=OFF leaves the
# module and its tests out. Sanitizer builds and cross builds leave it out by
# default: Octave cannot load a module built against the sanitizer runtime.
if(TARVEX_SANITIZE OR CMAKE_CROSSCOMPILING OR WIN32)
  set(tarvex_octave_default OFF)
else()
  set(tarvex_octave_default ON)
endif()
option(TARVEX_WITH_OCTAVE "Build the GNU Octave module Tarvex.mex and its tests" ${tarvex_octave_default})
if(NOT TARVEX_WITH_OCTAVE)
  return()
endif()

find_program(TARVEX_MKOCTFILE NAMES mkoctfile)
find_program(TARVEX_OCTAVE_CLI NAMES octave-cli octave)
if(NOT TARVEX_MKOCTFILE OR NOT TARVEX_OCTAVE_CLI)
  message(FATAL_ERROR
    "GNU Octave (octave-cli) and its development files (mkoctfile, mex.h) are needed for Tarvex.mex: "
    "run `bash tools/setup.sh` (Debian packages octave, octave-dev), or configure with -DTARVEX_WITH_OCTAVE=OFF.")
endif()

# Octave's include directories as mkoctfile reports them (mex.h lives there).
execute_process(COMMAND "${TARVEX_MKOCTFILE}" -p INCFLAGS
                OUTPUT_VARIABLE tarvex_octave_incflags OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE tarvex_octave_status)
if(NOT tarvex_octave_status EQUAL 0)
  message(FATAL_ERROR "`${TARVEX_MKOCTFILE} -p INCFLAGS` failed (${tarvex_octave_status}).")
endif()
separate_arguments(tarvex_octave_incflags UNIX_COMMAND "${tarvex_octave_incflags}")
set(TARVEX_OCTAVE_INCLUDE_DIRS "")
foreach(flag IN LISTS tarvex_octave_incflags)
  if(flag MATCHES "^-I(.+)$")
    get_filename_component(dir "${CMAKE_MATCH_1}" ABSOLUTE)
    list(APPEND TARVEX_OCTAVE_INCLUDE_DIRS "${dir}")
  endif()
endforeach()
find_path(TARVEX_OCTAVE_MEX_H mex.h PATHS ${TARVEX_OCTAVE_INCLUDE_DIRS} NO_DEFAULT_PATH)
if(NOT TARVEX_OCTAVE_MEX_H)
  message(FATAL_ERROR "Octave's mex.h was not found in ${TARVEX_OCTAVE_INCLUDE_DIRS} (package octave-dev).")
endif()

file(GLOB tarvex_octave_gateway_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/gateway/*.cpp")
add_library(tarvex_octave MODULE ${tarvex_octave_gateway_sources} $<TARGET_OBJECTS:tarvex_utilities>)
target_compile_definitions(tarvex_octave PRIVATE TARVEX_OCTAVE)
target_include_directories(tarvex_octave SYSTEM PRIVATE ${TARVEX_OCTAVE_INCLUDE_DIRS})
target_compile_options(tarvex_octave PRIVATE ${TARVEX_WARNINGS})
target_link_libraries(tarvex_octave PRIVATE tarvex_core)
set_target_properties(tarvex_octave PROPERTIES
  PREFIX "" OUTPUT_NAME Tarvex SUFFIX ".mex"
  LIBRARY_OUTPUT_DIRECTORY "${TARVEX_OUT_DIR}"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  # No RPATH or RUNPATH, as for Tarvex.mexa64 (build/module.cmake).
  SKIP_BUILD_RPATH ON INSTALL_RPATH ""
  LINK_DEPENDS "${CMAKE_SOURCE_DIR}/build/tarvex.map")
# Only mexFunction is exported, and the module's own calls bind to its own
# code, so nothing it carries (uBLAS instantiations, the core) can clash with
# symbols of the Octave process.
target_link_options(tarvex_octave PRIVATE
  "-Wl,--version-script=${CMAKE_SOURCE_DIR}/build/tarvex.map" -Wl,-Bsymbolic -Wl,--as-needed)

# The .m files of matlab/ (help texts, the thin M-step functions, the demo,
# tarvex_chunked) beside the modules, so that `help tarvex_fit` works with
# only out/ on the path. make_tarvex.m builds from the source tree and stays there.
file(GLOB tarvex_matlab_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/matlab/*.m")
list(FILTER tarvex_matlab_files EXCLUDE REGEX "/make_tarvex\\.m$")
set(tarvex_matlab_copies "")
foreach(source IN LISTS tarvex_matlab_files)
  get_filename_component(name "${source}" NAME)
  add_custom_command(
    OUTPUT "${TARVEX_OUT_DIR}/${name}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TARVEX_OUT_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${TARVEX_OUT_DIR}/${name}"
    DEPENDS "${source}"
    COMMENT "Copying ${name} beside the modules")
  list(APPEND tarvex_matlab_copies "${TARVEX_OUT_DIR}/${name}")
endforeach()
add_custom_target(tarvex_help ALL DEPENDS ${tarvex_matlab_copies})
add_dependencies(tarvex_octave tarvex_help)
