# Writes the Octave package tarvex-<version>.tar.gz (Octave's package layout):
#   tarvex-<version>/DESCRIPTION, COPYING, INDEX
#   tarvex-<version>/inst/   the .m files users call (help, tests, demo)
#   tarvex-<version>/src/    Makefile, tarvex.map and the module's sources in
#                            their folders (gateway/, engine/..., utilities/,
#                            fit/), as in the repository's src/
#   cmake -DMANIFEST=<octave_manifest.cmake> -P make_octave_package.cmake
cmake_minimum_required(VERSION 3.18)
include("${MANIFEST}")
include("${CMAKE_CURRENT_LIST_DIR}/ship_m_file.cmake")
set(templates "${SOURCE_DIR}/build/package")

set(root "${STAGING_DIR}/tarvex-${VERSION}")
file(REMOVE_RECURSE "${STAGING_DIR}")
file(MAKE_DIRECTORY "${root}/inst" "${root}/src")

configure_file("${templates}/DESCRIPTION.in" "${root}/DESCRIPTION" @ONLY)
file(COPY "${templates}/COPYING" "${templates}/post_install.m" DESTINATION "${root}")

# INDEX: one category, every function of inst/ in file-name order.
set(functions "")
foreach(file IN LISTS M_FILES)
  tarvex_ship_m_file("${file}" "${root}/inst" "${VERSION}")
  get_filename_component(name "${file}" NAME_WE)
  string(APPEND functions " ${name}\n")
endforeach()
file(WRITE "${root}/INDEX" "tarvex >> Tarvex\nTarvex\n${functions}")

file(COPY "${templates}/Makefile" "${SOURCE_DIR}/build/tarvex.map" DESTINATION "${root}/src")
foreach(file IN LISTS MODULE_SOURCES)
  file(RELATIVE_PATH relative "${SOURCE_DIR}/src" "${file}")
  get_filename_component(folder "${root}/src/${relative}" DIRECTORY)
  file(COPY "${file}" DESTINATION "${folder}")
endforeach()

get_filename_component(archiveDir "${ARCHIVE}" DIRECTORY)
file(MAKE_DIRECTORY "${archiveDir}")
file(REMOVE "${ARCHIVE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${ARCHIVE}" "tarvex-${VERSION}"
                WORKING_DIRECTORY "${STAGING_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${ARCHIVE} (${status})")
endif()
