# The vector units' timing model: what pairs read and write, the flag pipe, the stall plan and the
# Q-read analysis (all in ps2/vu_ops.hpp).
kestrel_test(vu_timing_test
  SOURCES ps2/vu_use_test.cpp ps2/vu_flag_pipe_test.cpp ps2/vu_stall_plan_test.cpp ps2/vu_q_read_test.cpp
  LIBS ps2_headers)
