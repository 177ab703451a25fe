# The EE kernel's services: system calls, semaphores, interrupt handlers, alarms, and the kernel's
# state section and dump, driven by a hand-written guest program through the real dispatcher.
kestrel_test(kernel_services_test
  SOURCES runtime/kernel_syscalls_test.cpp runtime/kernel_sync_test.cpp runtime/kernel_state_test.cpp
          runtime/kernel_units.cpp
  LIBS ps2_runtime)
