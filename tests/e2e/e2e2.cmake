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
