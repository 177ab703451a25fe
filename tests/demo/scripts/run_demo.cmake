# Runs the demo with its status word peeked at the end: the run must end with exit code 0 through
# the program's Exit, and the status word must read 600DC0DE (any other value is the number of the
# first failing check). Without its disc the demo prints its check lines with the module check
# skipped.
#
# With -DPATH3=1 it also checks what the GS and the GIF report at the end: path 3 carried PACKED and
# REGLIST tags and the three IMAGE packets (the texture, its CLUT and the MPEG picture), primitives
# were drawn, and no packet wrote a GS register that does not exist. Both runs use the software renderer.
set(ENV{PS2_PEEK} "F0000,4")
set(ENV{PS2_GS} "soft")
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
# Run from the bare ELF there is no disc: the checks are printed, the module's is skipped.
if(NOT err MATCHES "\n\\[iop-tty\\] demo: module: skipped \\(no disc\\)\n")
  message(FATAL_ERROR "no line \"[iop-tty] demo: module: skipped (no disc)\"")
endif()
if(err MATCHES "\\[iop-tty\\] demo: [^\n]*FAILED" OR NOT err MATCHES "\n\\[iop-tty\\] demo: status 600DC0DE\n")
  message(FATAL_ERROR "a check failed, or no line \"[iop-tty] demo: status 600DC0DE\"")
endif()
if(NOT PATH3)
  return()
endif()
if(NOT err MATCHES "\\[gif\\] path 3 tags: packed ([0-9]+) reglist ([0-9]+) image 3\n")
  message(FATAL_ERROR "no path 3 tag counts with image 3")
endif()
if(CMAKE_MATCH_1 EQUAL 0 OR CMAKE_MATCH_2 EQUAL 0)
  message(FATAL_ERROR "path 3 carried ${CMAKE_MATCH_1} PACKED and ${CMAKE_MATCH_2} REGLIST tags")
endif()
if(NOT err MATCHES "\\[gs\\] ([0-9]+) primitives drawn, register writes:")
  message(FATAL_ERROR "no primitive count")
endif()
if(CMAKE_MATCH_1 EQUAL 0)
  message(FATAL_ERROR "no primitive was drawn")
endif()
if(err MATCHES "\\[gif\\][^\n]*GS registers? that do")
  message(FATAL_ERROR "a packet wrote a GS register that does not exist")
endif()
