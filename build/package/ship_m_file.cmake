# tarvex_ship_m_file(<source .m file> <destination folder> <version>)
#
# Copies a .m file of matlab/ into a package. The copy of Tarvex.m gets a
# line below its first help line that names the version it ships with, so
# that `help Tarvex` in an installed package shows it; every other file is
# copied unchanged.
function(tarvex_ship_m_file source destination version)
  get_filename_component(name "${source}" NAME)
  if(NOT name STREQUAL "Tarvex.m")
    file(COPY "${source}" DESTINATION "${destination}")
    return()
  endif()
  file(READ "${source}" text)
  set(versionLine "%   Tarvex ${version}; Tarvex('version') returns the version of the module in use.\n")
  string(REGEX REPLACE "^(function[^\n]*\n%[^\n]*\n)" "\\1${versionLine}" shipped "${text}")
  if(shipped STREQUAL text)
    message(FATAL_ERROR "${source}: no help line below the function line to put the version after.")
  endif()
  file(WRITE "${destination}/${name}" "${shipped}")
endfunction()
