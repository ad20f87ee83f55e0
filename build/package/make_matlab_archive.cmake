# Writes the MATLAB release archive tarvex-<version>-matlab.zip, which unpacks
# into the one folder tarvex-<version>/: the modules (Tarvex.mexa64 and, when
# built, Tarvex.mexw64), the .m files users call and README.md.
#   cmake -DMANIFEST=<matlab_manifest.cmake> -P make_matlab_archive.cmake
cmake_minimum_required(VERSION 3.18)
include("${MANIFEST}")
include("${CMAKE_CURRENT_LIST_DIR}/ship_m_file.cmake")

set(root "${STAGING_DIR}/tarvex-${VERSION}")
file(REMOVE_RECURSE "${STAGING_DIR}")
file(MAKE_DIRECTORY "${root}")
foreach(file IN LISTS M_FILES)
  tarvex_ship_m_file("${file}" "${root}" "${VERSION}")
endforeach()
file(COPY ${MODULES} "${SOURCE_DIR}/README.md" DESTINATION "${root}")

get_filename_component(archiveDir "${ARCHIVE}" DIRECTORY)
file(MAKE_DIRECTORY "${archiveDir}")
file(REMOVE "${ARCHIVE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ARCHIVE}" --format=zip "tarvex-${VERSION}"
                WORKING_DIRECTORY "${STAGING_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${ARCHIVE} (${status})")
endif()
