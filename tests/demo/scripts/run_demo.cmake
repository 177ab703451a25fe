# Runs the demo with its status word peeked at the end: the run must end with exit code 0 through
# the program's Exit, and the status word must read 600DC0DE (any other value is the number of the
# first failing check).
set(ENV{PS2_PEEK} "F0000,4")
execute_process(COMMAND ${RUNNER} ${ELF} RESULT_VARIABLE code ERROR_VARIABLE err OUTPUT_VARIABLE out TIMEOUT 50)
message("${err}")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "kestrel ended with ${code}")
endif()
if(NOT err MATCHES "\\[ee\\] stopped after [0-9]+ frames, [0-9]+ cycles: Exit")
  message(FATAL_ERROR "the run did not end through the program's Exit")
endif()
if(NOT err MATCHES "\\[peek\\] 000F0000: 600DC0DE")
  string(REGEX MATCH "\\[peek\\] 000F0000: [0-9A-F]+" peek "${err}")
  message(FATAL_ERROR "the demo's status word is not 600DC0DE: ${peek}")
endif()
