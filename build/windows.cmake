# The Windows MEX module Tarvex.mexw64, cross-built with MinGW-w64.
#
# The main (Linux) build configures this same source tree a second time, with
# build/mingw-w64.cmake and TARVEX_WINDOWS_INNER, in <build>/windows. That
# inner build makes:
#   - bin/libmx.dll, bin/libmex.dll (import libraries lib/libmx.dll.a,
#     lib/libmex.dll.a): the stand-in host, from the same sources as the
#     Linux libmx.so / libmex.so (tests/host);
#   - ${TARVEX_OUT_DIR}/Tarvex.mexw64: gateway + core, linked against libmx.dll
#     and libmex.dll, exporting mexFunction alone (build/tarvex.def), with
#     libstdc++, libgcc and winpthread linked in, since a MATLAB installation
#     has no MinGW runtime: it needs nothing but the host's two DLLs and
#     Windows system DLLs;
#   - bin/tarvex_run.exe and bin/tarvex_run_batch.exe: the stand-in host's
#     case runners, run under wine by the tests in tests/windows.
#
# A missing MinGW-w64 or wine is a configuration error; -DTARVEX_WITH_WINDOWS=OFF
# leaves the Windows module and its tests out. Sanitizer builds and the nested
# inner builds leave it out by default.

if(TARVEX_WINDOWS_INNER)
  if(NOT WIN32)
    message(FATAL_ERROR "TARVEX_WINDOWS_INNER is for the MinGW-w64 cross build (-DCMAKE_TOOLCHAIN_FILE=build/mingw-w64.cmake).")
  endif()
  set(tarvex_host_dir "${CMAKE_SOURCE_DIR}/tests/host")
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")

  # Every binary carries its C++ runtime and winpthread, so that neither wine
  # nor a MATLAB installation needs MinGW's DLLs.
  set(tarvex_static_runtime -static -static-libgcc -static-libstdc++)

  foreach(part mx mex ut)
    add_library(tarvex_${part} SHARED "${tarvex_host_dir}/standin_${part}.cpp")
    target_include_directories(tarvex_${part} PRIVATE "${tarvex_host_dir}" "${CMAKE_SOURCE_DIR}/src/gateway")
    target_compile_options(tarvex_${part} PRIVATE ${TARVEX_WARNINGS})
    target_link_options(tarvex_${part} PRIVATE ${tarvex_static_runtime})
    set_target_properties(tarvex_${part} PROPERTIES OUTPUT_NAME ${part} PREFIX lib)
  endforeach()
  target_link_libraries(tarvex_mex PRIVATE tarvex_mx)

  # Exports: build/tarvex.def names mexFunction; --exclude-all-symbols keeps
  # ld from exporting anything of the static libraries it links in.
  file(GLOB tarvex_gateway_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/gateway/*.cpp")
  add_library(tarvex_mexw64 MODULE ${tarvex_gateway_sources} $<TARGET_OBJECTS:tarvex_utilities>
    "${CMAKE_SOURCE_DIR}/build/tarvex.def")
  target_include_directories(tarvex_mexw64 PRIVATE "${CMAKE_SOURCE_DIR}/src/gateway")
  target_compile_options(tarvex_mexw64 PRIVATE ${TARVEX_WARNINGS})
  target_link_libraries(tarvex_mexw64 PRIVATE tarvex_core tarvex_mx tarvex_mex)
  target_link_options(tarvex_mexw64 PRIVATE ${tarvex_static_runtime} -Wl,--exclude-all-symbols)
  set_target_properties(tarvex_mexw64 PROPERTIES
    PREFIX "" OUTPUT_NAME Tarvex SUFFIX ".mexw64"
    LIBRARY_OUTPUT_DIRECTORY "${TARVEX_OUT_DIR}" RUNTIME_OUTPUT_DIRECTORY "${TARVEX_OUT_DIR}")

  # The runners: tarvex_run makes one call per process, as on Linux;
  # tarvex_run_batch runs a whole case directory in one process, since each
  # wine process start costs about a second.
  add_library(tarvex_runner_support STATIC
    "${tarvex_host_dir}/call_case.cpp" "${tarvex_host_dir}/host_call.cpp"
    "${tarvex_host_dir}/module_loader.cpp" "${tarvex_host_dir}/result_file.cpp")
  target_include_directories(tarvex_runner_support PUBLIC "${tarvex_host_dir}" "${CMAKE_SOURCE_DIR}/src/gateway")
  target_link_libraries(tarvex_runner_support PUBLIC tarvex_mx tarvex_mex)
  target_compile_options(tarvex_runner_support PRIVATE ${TARVEX_WARNINGS})
  foreach(runner tarvex_run:tests/host tarvex_run_batch:tests/windows)
    string(REPLACE ":" ";" runner "${runner}")
    list(GET runner 0 name)
    list(GET runner 1 dir)
    add_executable(${name} "${CMAKE_SOURCE_DIR}/${dir}/${name}.cpp")
    target_link_libraries(${name} PRIVATE tarvex_runner_support)
    target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS})
    target_link_options(${name} PRIVATE ${tarvex_static_runtime})
  endforeach()
  # Ctrl-C through the stand-in libut.dll (only this runner loads it).
  add_executable(tarvex_interrupt_run "${CMAKE_SOURCE_DIR}/tests/windows/tarvex_interrupt_run.cpp")
  target_link_libraries(tarvex_interrupt_run PRIVATE tarvex_runner_support tarvex_ut)
  target_compile_options(tarvex_interrupt_run PRIVATE ${TARVEX_WARNINGS})
  target_link_options(tarvex_interrupt_run PRIVATE ${tarvex_static_runtime})
  # The module unloaded as hosts unload it (tests/windows/unload.cmake).
  add_executable(tarvex_unload_run "${CMAKE_SOURCE_DIR}/tests/windows/tarvex_unload_run.cpp")
  target_link_libraries(tarvex_unload_run PRIVATE tarvex_runner_support)
  target_compile_options(tarvex_unload_run PRIVATE ${TARVEX_WARNINGS})
  target_link_options(tarvex_unload_run PRIVATE ${tarvex_static_runtime})
  return()
endif()

if(TARVEX_NESTED OR TARVEX_SANITIZE OR CMAKE_CROSSCOMPILING)
  set(tarvex_windows_default OFF)
else()
  set(tarvex_windows_default ON)
endif()
option(TARVEX_WITH_WINDOWS "Cross-build Tarvex.mexw64 with MinGW-w64 and test it under wine" ${tarvex_windows_default})
if(NOT TARVEX_WITH_WINDOWS)
  message(STATUS "Tarvex.mexw64 and its tests left out (TARVEX_WITH_WINDOWS=OFF)")
  return()
endif()

set(tarvex_setup_hint "run `bash tools/setup.sh` (Debian packages g++-mingw-w64-x86-64, wine64), or configure with -DTARVEX_WITH_WINDOWS=OFF")
find_program(TARVEX_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TARVEX_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
if(NOT TARVEX_MINGW_CXX OR NOT TARVEX_MINGW_OBJDUMP)
  message(FATAL_ERROR "MinGW-w64 (x86_64-w64-mingw32-g++-posix, x86_64-w64-mingw32-objdump) is needed for Tarvex.mexw64: ${tarvex_setup_hint}.")
endif()
# wine64 itself rather than the `wine` script, which warns on every start
# when the 32-bit wine is not installed.
find_program(TARVEX_WINE64 wine64 HINTS /usr/lib/wine)
find_program(TARVEX_WINESERVER wineserver HINTS /usr/lib/wine)
if(NOT TARVEX_WINE64 OR NOT TARVEX_WINESERVER)
  message(FATAL_ERROR "wine (wine64, wineserver) is needed to test Tarvex.mexw64: ${tarvex_setup_hint}.")
endif()

include(ExternalProject)
set(TARVEX_WINDOWS_BINARY_DIR "${CMAKE_BINARY_DIR}/windows")
set(TARVEX_WINDOWS_BIN_DIR "${TARVEX_WINDOWS_BINARY_DIR}/bin")
set(TARVEX_MEXW64 "${TARVEX_OUT_DIR}/Tarvex.mexw64")
ExternalProject_Add(tarvex_windows
  SOURCE_DIR "${CMAKE_SOURCE_DIR}"
  BINARY_DIR "${TARVEX_WINDOWS_BINARY_DIR}"
  PREFIX "${CMAKE_BINARY_DIR}/windows-stamps"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/build/mingw-w64.cmake"
    -DTARVEX_WINDOWS_INNER=ON
    "-DTARVEX_OUT_DIR=${TARVEX_OUT_DIR}"
  # The inner build tracks its own sources; let it decide what is stale.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS
    "${TARVEX_MEXW64}"
    "${TARVEX_WINDOWS_BIN_DIR}/libmx.dll" "${TARVEX_WINDOWS_BIN_DIR}/libmex.dll"
    "${TARVEX_WINDOWS_BIN_DIR}/tarvex_run.exe" "${TARVEX_WINDOWS_BIN_DIR}/tarvex_run_batch.exe"
    "${TARVEX_WINDOWS_BIN_DIR}/libut.dll" "${TARVEX_WINDOWS_BIN_DIR}/tarvex_interrupt_run.exe"
    "${TARVEX_WINDOWS_BIN_DIR}/tarvex_unload_run.exe")
