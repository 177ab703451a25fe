# The IOP machine: memory map and hardware registers, the interpreter, the allocator and the
# built-in functions. The interpreter runs R3000 code built with kestrel_iop_program: assembled
# snippets, and the C kernels of the EE differential test at two optimisation levels.
kestrel_iop_program(iop_snippets SOURCES runtime/iop/guest/snippets.S)
foreach(level O0 O2)
  string(TOLOWER ${level} tag)
  kestrel_iop_program(iop_cdiff_${tag} SOURCES e2e/cdiff/kernels.c e2e/cdiff/guest_libc.c FLAGS -${level})
endforeach()

kestrel_test(iop_test
  SOURCES runtime/iop/harness.cpp runtime/iop/memmap_test.cpp runtime/iop/hw_test.cpp runtime/iop/cpu_test.cpp
          runtime/iop/cdiff_test.cpp runtime/iop/alloc_test.cpp runtime/iop/hle_test.cpp e2e/cdiff/kernels.c
  LIBS ps2_runtime)
add_dependencies(iop_test iop_snippets iop_cdiff_o0 iop_cdiff_o2)
target_compile_definitions(iop_test PRIVATE KESTREL_GUEST_DIR="${KESTREL_GUEST_DIR}")
