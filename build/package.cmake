# The two forms users install Tarvex from, both made by the default build:
#
#   out/tarvex-<version>.tar.gz        GNU Octave package: `pkg install` builds
#                                      Tarvex.mex from the sources it carries
#                                      (src/Makefile, mkoctfile --mex);
#   out/tarvex-<version>-matlab.zip    MATLAB release folder tarvex-<version>/:
#                                      Tarvex.mexa64, Tarvex.mexw64, the .m files
#                                      and the README; addpath is all it needs.
#
# The version is read from src/gateway/tarvex_version.h, the one place it is
# written; the modules return it for Tarvex('version').
#
# The .m files shipped are those of matlab/ that a user calls: all but
# make_tarvex.m, which builds from a checkout's src/ folder. The staging trees
# live in <build>/package; build/package/ holds the templates and the scripts
# that fill them. Sanitizer builds and nested builds make no packages.
if(TARVEX_SANITIZE OR TARVEX_NESTED OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(tarvex_version_header "${CMAKE_SOURCE_DIR}/src/gateway/tarvex_version.h")
file(STRINGS "${tarvex_version_header}" tarvex_version_line REGEX "^#define TARVEX_VERSION \"[^\"]*\"")
string(REGEX REPLACE "^#define TARVEX_VERSION \"([^\"]*)\".*$" "\\1" TARVEX_VERSION "${tarvex_version_line}")
if(NOT TARVEX_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "No version of the form 1.2.3 in ${tarvex_version_header} (found '${TARVEX_VERSION}').")
endif()
# A new version in the header renames the archives: configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tarvex_version_header}")

file(GLOB TARVEX_SHIPPED_M_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/matlab/*.m")
list(FILTER TARVEX_SHIPPED_M_FILES EXCLUDE REGEX "/make_tarvex\\.m$")
list(SORT TARVEX_SHIPPED_M_FILES)

set(tarvex_package_dir "${CMAKE_SOURCE_DIR}/build/package")
set(tarvex_staging_dir "${CMAKE_BINARY_DIR}/package")
set(TARVEX_OCTAVE_PACKAGE "${TARVEX_OUT_DIR}/tarvex-${TARVEX_VERSION}.tar.gz")
set(TARVEX_MATLAB_ARCHIVE "${TARVEX_OUT_DIR}/tarvex-${TARVEX_VERSION}-matlab.zip")

# ---- Octave package --------------------------------------------------------
# Its src/ tree holds every source and header of the module's folders, in the
# same layout as here, so that the Makefile compiles what CMake compiles.
set(tarvex_module_parts gateway engine utilities fit)
set(tarvex_package_sources "")
foreach(part IN LISTS tarvex_module_parts)
  file(GLOB_RECURSE part_files CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/src/${part}/*.cpp" "${CMAKE_SOURCE_DIR}/src/${part}/*.h"
       "${CMAKE_SOURCE_DIR}/src/${part}/*.hpp")
  list(APPEND tarvex_package_sources ${part_files})
endforeach()
list(SORT tarvex_package_sources)

string(TIMESTAMP tarvex_package_date "%Y-%m-%d" UTC)
set(tarvex_octave_templates
  "${tarvex_package_dir}/DESCRIPTION.in" "${tarvex_package_dir}/COPYING" "${tarvex_package_dir}/Makefile"
  "${tarvex_package_dir}/post_install.m"
  "${CMAKE_SOURCE_DIR}/build/tarvex.map")
set(tarvex_package_scripts
  "${tarvex_package_dir}/make_octave_package.cmake" "${tarvex_package_dir}/make_matlab_archive.cmake"
  "${tarvex_package_dir}/ship_m_file.cmake")

# The file lists go to the scripts through a manifest, not the command line.
set(tarvex_octave_manifest "${tarvex_staging_dir}/octave_manifest.cmake")
file(CONFIGURE OUTPUT "${tarvex_octave_manifest}" CONTENT [[
set(SOURCE_DIR "@CMAKE_SOURCE_DIR@")
set(VERSION "@TARVEX_VERSION@")
set(PACKAGE_DATE "@tarvex_package_date@")
set(STAGING_DIR "@tarvex_staging_dir@/octave")
set(ARCHIVE "@TARVEX_OCTAVE_PACKAGE@")
set(M_FILES "@TARVEX_SHIPPED_M_FILES@")
set(MODULE_SOURCES "@tarvex_package_sources@")
]] @ONLY)

add_custom_command(
  OUTPUT "${TARVEX_OCTAVE_PACKAGE}"
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${tarvex_octave_manifest}
          -P "${tarvex_package_dir}/make_octave_package.cmake"
  DEPENDS ${TARVEX_SHIPPED_M_FILES} ${tarvex_package_sources} ${tarvex_octave_templates}
          ${tarvex_package_scripts} "${tarvex_octave_manifest}"
  COMMENT "Octave package ${TARVEX_OCTAVE_PACKAGE}")
add_custom_target(tarvex_octave_package ALL DEPENDS "${TARVEX_OCTAVE_PACKAGE}")

# ---- MATLAB release archive --------------------------------------------------
# Without the Windows module (-DTARVEX_WITH_WINDOWS=OFF) the archive is made
# with the Linux module alone, and the build says so.
if(NOT TARGET tarvex_mexa64)
  message(STATUS "${TARVEX_MATLAB_ARCHIVE} left out: no Linux module target (tarvex_mexa64)")
  return()
endif()
set(TARVEX_ARCHIVE_MODULES "$<TARGET_FILE:tarvex_mexa64>")
set(tarvex_archive_note "")
if(TARGET tarvex_windows)
  list(APPEND TARVEX_ARCHIVE_MODULES "${TARVEX_MEXW64}")
else()
  set(tarvex_archive_note " WITHOUT Tarvex.mexw64 (TARVEX_WITH_WINDOWS=OFF): Linux only")
  message(STATUS "${TARVEX_MATLAB_ARCHIVE} is made${tarvex_archive_note}")
endif()

set(tarvex_matlab_manifest "${tarvex_staging_dir}/matlab_manifest.cmake")
file(GENERATE OUTPUT "${tarvex_matlab_manifest}" CONTENT "\
set(SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
set(VERSION \"${TARVEX_VERSION}\")
set(STAGING_DIR \"${tarvex_staging_dir}/matlab\")
set(ARCHIVE \"${TARVEX_MATLAB_ARCHIVE}\")
set(M_FILES \"${TARVEX_SHIPPED_M_FILES}\")
set(MODULES \"${TARVEX_ARCHIVE_MODULES}\")
")

add_custom_command(
  OUTPUT "${TARVEX_MATLAB_ARCHIVE}"
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${tarvex_matlab_manifest}
          -P "${tarvex_package_dir}/make_matlab_archive.cmake"
  DEPENDS ${TARVEX_SHIPPED_M_FILES} ${TARVEX_ARCHIVE_MODULES} "${CMAKE_SOURCE_DIR}/README.md"
          ${tarvex_package_scripts} "${tarvex_matlab_manifest}"
  COMMENT "MATLAB release archive ${TARVEX_MATLAB_ARCHIVE}${tarvex_archive_note}")
add_custom_target(tarvex_matlab_archive ALL DEPENDS "${TARVEX_MATLAB_ARCHIVE}")
add_dependencies(tarvex_matlab_archive tarvex_mexa64)
if(TARGET tarvex_windows)
  add_dependencies(tarvex_matlab_archive tarvex_windows)
endif()
