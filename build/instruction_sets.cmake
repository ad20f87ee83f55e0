# Units of the engine compiled for a wider instruction set than baseline
# x86-64: a source named *_avx2.cpp holds AVX2 kernels and alone gets the AVX2
# flag (-mavx2 for GCC and Clang, /arch:AVX2 for Microsoft C++); a source named
# *_avx512.cpp holds AVX-512 kernels and alone gets -mavx512f (/arch:AVX512).
# Never an FMA flag: the units use separate multiplies and adds, and the build
# forbids contraction (-ffp-contract=off). The engine chooses such a kernel at
# run time, after checking the processor, and every kernel gives the same bits.
#   tarvex_instruction_set_flags(<list of sources>)
# Source properties belong to the directory that calls this, which must be the
# directory that creates the target compiling the sources.
function(tarvex_instruction_set_flags)
  foreach(source IN LISTS ARGN)
    if(source MATCHES "_avx2\\.cpp$")
      if(MSVC)
        set(flags /arch:AVX2)
      else()
        set(flags -mavx2)
      endif()
    elseif(source MATCHES "_avx512\\.cpp$")
      if(MSVC)
        set(flags /arch:AVX512)
      else()
        set(flags -mavx512f)
      endif()
    else()
      continue()
    endif()
    # MinGW-w64: Windows aligns the stack to 16 bytes only, and GCC can spill
    # 32- and 64-byte registers there with aligned moves; the assembler turns
    # every aligned vector move into an unaligned one (binutils 2.38 and later).
    if(MINGW)
      list(APPEND flags -Wa,-muse-unaligned-vector-move)
    endif()
    set_property(SOURCE "${source}" APPEND PROPERTY COMPILE_OPTIONS ${flags})
  endforeach()
endfunction()
