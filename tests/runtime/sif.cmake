# The SIF link between the EE and the IOP: its registers, the EE's SIF DMA with the reset requests,
# command packets and RPC, the SIF libraries of the IOP side and the built-in servers with the DVD file
# server (over the IOP tests' small disc), the link's state section and a machine state saved with
# everything in flight. Every test plays the EE's side from host code (tests/runtime/sif/ee_side)
# on a booted IOP; guest servers and handlers are IOP code of our own (sif/guest/servers.S, and the
# IRX modules echo.c and inflight.c).
kestrel_iop_program(sif_servers SOURCES runtime/sif/guest/servers.S)
kestrel_iop_program(sif_echo IRX SOURCES runtime/sif/guest/echo.c runtime/sif/guest/echo_imports.S)
kestrel_iop_program(sif_inflight IRX SOURCES runtime/sif/guest/inflight.c runtime/sif/guest/inflight_imports.S)

kestrel_test(sif_test
  SOURCES runtime/sif/ee_side.cpp runtime/iop/harness.cpp runtime/sif/regs_test.cpp runtime/sif/transfer_test.cpp
          runtime/sif/cmd_test.cpp runtime/sif/rpc_test.cpp runtime/sif/iop_side_test.cpp
          runtime/sif/servers_test.cpp runtime/sif/cdvdfsv_test.cpp runtime/sif/state_test.cpp
  LIBS ps2_runtime)
add_dependencies(sif_test sif_servers sif_echo sif_inflight iop_loops iop_fixture)
target_compile_definitions(sif_test PRIVATE KESTREL_GUEST_DIR="${KESTREL_GUEST_DIR}")
