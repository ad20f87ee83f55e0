# The Linux MEX module Tarvex.mexa64: gateway + core + side utilities, linked against the host's
# libmx.so and libmex.so (at build time the stand-in host's, which carry the
# same sonames), exporting mexFunction alone. libstdc++ and libgcc are linked
# in and hidden, since MATLAB ships an older libstdc++ of its own.
#
# The module carries no RPATH or RUNPATH: MATLAB has its libmx and libmex
# loaded when it loads the module, and a search path into the build tree
# would let a library planted there (or the stand-in host) be loaded into a
# user's session. Test programs find the stand-in host on their own.
file(GLOB TARVEX_GATEWAY_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/gateway/*.cpp")

function(tarvex_module target output_dir)
  add_library(${target} MODULE ${TARVEX_GATEWAY_SOURCES} $<TARGET_OBJECTS:tarvex_utilities>)
  target_compile_options(${target} PRIVATE ${TARVEX_WARNINGS})
  target_link_libraries(${target} PRIVATE tarvex_core tarvex_mx tarvex_mex)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME Tarvex SUFFIX ".mexa64"
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    SKIP_BUILD_RPATH ON INSTALL_RPATH ""
    LINK_DEPENDS "${CMAKE_SOURCE_DIR}/build/tarvex.map")
  target_link_options(${target} PRIVATE
    -static-libstdc++ -static-libgcc
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/build/tarvex.map"
    -Wl,--exclude-libs,ALL -Wl,--no-undefined -Wl,--as-needed)
endfunction()

tarvex_module(tarvex_mexa64 "${TARVEX_OUT_DIR}")
