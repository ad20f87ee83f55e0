# Cross toolchain for the Windows module: 64-bit MinGW-w64 (Debian's
# g++-mingw-w64-x86-64), the POSIX thread model compilers, which have
# std::thread (the win32 model ones do not).
#   cmake -S . -B <dir> -DCMAKE_TOOLCHAIN_FILE=build/mingw-w64.cmake -DTARVEX_WINDOWS_INNER=ON
# The compile flags (-O2 -ffp-contract=off -fno-fast-math) come from the
# top-level CMakeLists.txt as for every other build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVEX_MINGW_TRIPLET x86_64-w64-mingw32)
foreach(tool C:gcc-posix CXX:g++-posix RC:windres)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 language)
  list(GET tool 1 program)
  if(NOT CMAKE_${language}_COMPILER)
    find_program(CMAKE_${language}_COMPILER ${TARVEX_MINGW_TRIPLET}-${program})
    if(NOT CMAKE_${language}_COMPILER)
      message(FATAL_ERROR "${TARVEX_MINGW_TRIPLET}-${program} not found: the Windows build needs MinGW-w64 "
                          "(Debian package g++-mingw-w64-x86-64; run `bash tools/setup.sh`).")
    endif()
  endif()
endforeach()

# Libraries, headers and packages from the MinGW sysroot only; programs
# (objdump, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVEX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is used header-only and the build machine's headers serve. Adding
# /usr/include itself would put glibc's headers ahead of MinGW's, so the build
# tree gets a directory holding nothing but a link named boost.
set(TARVEX_BOOST_HEADERS /usr/include/boost CACHE PATH "The Boost header directory (the one holding version.hpp)")
get_property(tarvex_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT tarvex_in_try_compile)
  if(NOT EXISTS "${TARVEX_BOOST_HEADERS}/version.hpp")
    message(FATAL_ERROR "No Boost headers in ${TARVEX_BOOST_HEADERS} (Debian package libboost-dev).")
  endif()
  set(tarvex_boost_root "${CMAKE_BINARY_DIR}/boost-headers")
  if(NOT EXISTS "${tarvex_boost_root}/boost/version.hpp")
    file(MAKE_DIRECTORY "${tarvex_boost_root}")
    file(CREATE_LINK "${TARVEX_BOOST_HEADERS}" "${tarvex_boost_root}/boost" SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR "${tarvex_boost_root}" CACHE PATH "Boost headers for the cross build" FORCE)
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_NO_SYSTEM_PATHS ON)
endif()

# Eigen's folder holds nothing but Eigen and can be added as it is; LBFGSpp's
# headers sit in /usr/include itself, so they get a folder of links as Boost does.
set(TARVEX_EIGEN_HEADERS /usr/include/eigen3 CACHE PATH "The Eigen 3 header directory (the one holding Eigen/Core)")
set(TARVEX_LBFGSPP_HEADERS /usr/include CACHE PATH "The directory holding LBFGS.h and LBFGSpp/")
if(NOT tarvex_in_try_compile)
  if(NOT EXISTS "${TARVEX_EIGEN_HEADERS}/Eigen/Core")
    message(FATAL_ERROR "No Eigen headers in ${TARVEX_EIGEN_HEADERS} (Debian package libeigen3-dev).")
  endif()
  if(NOT EXISTS "${TARVEX_LBFGSPP_HEADERS}/LBFGSpp/BFGSMat.h")
    message(FATAL_ERROR "No LBFGSpp headers in ${TARVEX_LBFGSPP_HEADERS} (Debian package liblbfgspp-dev).")
  endif()
  set(tarvex_lbfgspp_root "${CMAKE_BINARY_DIR}/lbfgspp-headers")
  foreach(entry LBFGSpp LBFGS.h)
    if(NOT EXISTS "${tarvex_lbfgspp_root}/${entry}")
      file(MAKE_DIRECTORY "${tarvex_lbfgspp_root}")
      file(CREATE_LINK "${TARVEX_LBFGSPP_HEADERS}/${entry}" "${tarvex_lbfgspp_root}/${entry}" SYMBOLIC)
    endif()
  endforeach()
  set(TARVEX_EIGEN_INCLUDE_DIR "${TARVEX_EIGEN_HEADERS}" CACHE PATH "Eigen headers for the cross build" FORCE)
  set(TARVEX_LBFGSPP_INCLUDE_DIR "${tarvex_lbfgspp_root}" CACHE PATH "LBFGSpp headers for the cross build" FORCE)
endif()
