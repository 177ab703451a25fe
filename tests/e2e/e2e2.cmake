# Generated code for every instruction that is not a coprocessor's: delay-slot combinations, loads
# and stores, multiply/divide and system operations, multimedia operations, and C compiled for the
# guest at two optimisation levels against the same C compiled for the host.

# Programs that link this route the SYSCALLs of their translated code to a test double.
function(kestrel_e2e_syscall_double target)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/syscall_double.cpp)
  target_link_options(${target} PRIVATE -Wl,--wrap=_ZN3ps27syscallERNS_3CpuEj)
endfunction()

kestrel_e2e_test(e2e_slots_test GUEST e2e/guest/slots.S SOURCES e2e/slots_test.cpp)
kestrel_e2e_syscall_double(e2e_slots_test)

# The C kernels, for the guest at -O0 and at -O2: one program and one test each, both holding the
# kernels compiled for the host too.
foreach(level O0 O2)
  string(TOLOWER ${level} tag)
  set(name e2e_cdiff_${tag}_test)
  kestrel_guest_program(${name}_guest SOURCES e2e/cdiff/kernels.c e2e/cdiff/guest_libc.c FLAGS -${level})
  set(elf ${KESTREL_GUEST_DIR}/${name}_guest.elf)
  kestrel_test(${name} SOURCES e2e/cdiff_test.cpp e2e/cdiff/kernels.c LIBS kestrel_e2e)
  kestrel_aot_link(${name} ELF ${elf} DEPENDS ${name}_guest SHIFT 10 SHARDS 2)
  target_compile_definitions(${name} PRIVATE KESTREL_E2E_ELF="${elf}" KESTREL_CDIFF_SUITE=E2eCDiff${level}
                                             KESTREL_E2E_UNITS="${CMAKE_BINARY_DIR}/aot/${name}_units")
endforeach()

# Loads and stores, the multiply/divide and system operations, the multimedia operations: one guest
# program for the three.
kestrel_e2e_test(e2e_ops_test GUEST e2e/guest/memory.S e2e/guest/muldiv.S e2e/guest/mmi.S
                 SOURCES e2e/memory_test.cpp e2e/muldiv_test.cpp e2e/mmi_test.cpp SHIFT 10)

# Loops whose registers live in host locals, with the Cpu changed behind their backs: the system
# calls, a slow load and the preemptions are answered by the test.
kestrel_e2e_test(e2e_locals_test GUEST e2e/guest/locals.S SOURCES e2e/locals_test.cpp)
kestrel_e2e_syscall_double(e2e_locals_test)
target_link_options(e2e_locals_test PRIVATE -Wl,--wrap=_ZN3ps27preemptERNS_3CpuE -Wl,--wrap=_ZN3ps216spr_or_slow_ld32Ej)
