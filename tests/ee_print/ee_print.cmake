# An EE program that prints through the IOP's FILEIO server (the guest print library of
# cmake/guest), translated into a runner of its own, kestrel-hello, built as kestrel is for the demo.
kestrel_guest_program(ee_hello SOURCES ee_print/ee_hello.c)
kestrel_aot_program(kestrel-hello ELF ${KESTREL_GUEST_DIR}/ee_hello.elf DEPENDS ee_hello
                    SOURCES ${CMAKE_SOURCE_DIR}/runtime/src/main.cpp SHARDS 2)
# Like every test run of the runner, it draws in software; the GPU is for the GPU tests. (A GPU run
# under AddressSanitizer once failed now and then at exit, "Tracer caught signal 11": the leak
# check's misreading of a dynamic TLS block, which the host layer switches off, see os_linux.cpp.)
set(hello_runs 1)
set(hello_on_gpu OFF)
add_test(NAME EePrintRun
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel-hello> -DELF=${KESTREL_GUEST_DIR}/ee_hello.elf
          -DRUNS=${hello_runs} -DON_GPU=${hello_on_gpu} -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_hello.cmake)
set_tests_properties(EePrintRun PROPERTIES TIMEOUT 60 ENVIRONMENT PS2_GS=soft)
