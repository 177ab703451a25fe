# The IOP machine and kernel: memory map and hardware registers, the interpreter, the allocator,
# the built-in functions, time and threads, interrupts and nested calls, the module loader, boot
# and state; the system libraries' table, semaphores, event flags, the thread library, the C
# library and the console, sysmem, loadcore, intrman and vblank; message boxes and pools, the module
# manager, the timers, the DMA manager and heaps, and their state section. The
# interpreter runs R3000 code built with kestrel_iop_program: assembled snippets and loops, the C
# kernels of the EE differential test at two optimisation levels, and IRX modules of our own in C
# and assembly.
kestrel_iop_program(iop_snippets SOURCES runtime/iop/guest/snippets.S)
kestrel_iop_program(iop_loops SOURCES runtime/iop/guest/loops.S)
foreach(level O0 O2)
  string(TOLOWER ${level} tag)
  kestrel_iop_program(iop_cdiff_${tag} SOURCES e2e/cdiff/kernels.c e2e/cdiff/guest_libc.c FLAGS -${level})
endforeach()
kestrel_iop_program(iop_fixture IRX SOURCES runtime/iop/guest/fixture.c runtime/iop/guest/fixture_imports.S)
kestrel_iop_program(iop_exporter IRX SOURCES runtime/iop/guest/exporter.S)
kestrel_iop_program(iop_importer IRX SOURCES runtime/iop/guest/importer.S)
kestrel_iop_program(iop_relocs IRX SOURCES runtime/iop/guest/relocs.S)
kestrel_iop_program(iop_threads IRX SOURCES runtime/iop/guest/threads.c runtime/iop/guest/threads_imports.S)
kestrel_iop_program(iop_console IRX SOURCES runtime/iop/guest/console.c runtime/iop/guest/console_imports.S)
kestrel_iop_program(iop_starter IRX SOURCES runtime/iop/guest/starter.c runtime/iop/guest/starter_imports.S)

kestrel_test(iop_test
  SOURCES runtime/iop/harness.cpp runtime/iop/memmap_test.cpp runtime/iop/hw_test.cpp runtime/iop/cpu_test.cpp
          runtime/iop/cdiff_test.cpp runtime/iop/alloc_test.cpp runtime/iop/hle_test.cpp e2e/cdiff/kernels.c
          runtime/iop/time_test.cpp runtime/iop/sched_test.cpp runtime/iop/interrupts_test.cpp
          runtime/iop/loader_test.cpp runtime/iop/reset_test.cpp runtime/iop/state_test.cpp
          runtime/iop/idle_test.cpp runtime/iop/libs_table_test.cpp runtime/iop/sync_test.cpp
          runtime/iop/thbase_test.cpp runtime/iop/console_test.cpp runtime/iop/sysclib_test.cpp
          runtime/iop/sysmem_test.cpp runtime/iop/vblank_test.cpp
          runtime/iop/io_test.cpp runtime/iop/cdvd_test.cpp
          runtime/iop/pools_test.cpp runtime/iop/modload_test.cpp runtime/iop/timrman_test.cpp
          runtime/iop/dmacman_test.cpp runtime/iop/libs_state_test.cpp
  LIBS ps2_runtime)
add_dependencies(iop_test iop_snippets iop_loops iop_cdiff_o0 iop_cdiff_o2 iop_fixture iop_exporter iop_importer iop_relocs
                 iop_threads iop_console iop_starter)
target_compile_definitions(iop_test PRIVATE KESTREL_GUEST_DIR="${KESTREL_GUEST_DIR}")
