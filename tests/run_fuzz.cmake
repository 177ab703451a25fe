# cmake -DFUZZER=<program> -DCORPUS=<scratch folder> -DSEEDS=<seed folder> -DSECONDS=<n> -DMAX_LEN=<bytes> -P run_fuzz.cmake
# Runs a fuzz target for a fixed time from its seed inputs, with a fresh scratch
# corpus each time so that runs stay alike. libFuzzer ends with a non-zero status on any crash, leak
# or sanitizer report; its closing statistics show the number of executions.
file(REMOVE_RECURSE "${CORPUS}")
file(MAKE_DIRECTORY "${CORPUS}")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -seed=1 -max_len=${MAX_LEN} -timeout=10 -close_fd_mask=2
          -print_final_stats=1 "-artifact_prefix=${CORPUS}-"
          "${CORPUS}" "${SEEDS}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fuzz target ${FUZZER} failed (status ${status}); the input that did it is saved as ${CORPUS}-crash-* or similar")
endif()
