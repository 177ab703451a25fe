# Runs ee_hello: the run must end with exit code 0 through the program's Exit, its line printed on
# standard error as a line of the IOP console.
execute_process(COMMAND ${RUNNER} ${ELF} RESULT_VARIABLE code ERROR_VARIABLE err OUTPUT_VARIABLE out TIMEOUT 50)
message("${err}")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "kestrel-hello ended with ${code}")
endif()
if(NOT err MATCHES "(^|\n)\\[iop-tty\\] hello from the EE 42\n")
  message(FATAL_ERROR "no line \"[iop-tty] hello from the EE 42\"")
endif()
if(NOT err MATCHES "\\[ee\\] stopped after [^\n]* cycles: Exit")
  message(FATAL_ERROR "the run did not end through the program's Exit")
endif()
