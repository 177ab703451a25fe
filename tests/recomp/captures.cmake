# What the ahead-of-time build reads of a run's captures (entries.txt, image names).
kestrel_test(recomp_captures_test SOURCES recomp/captures_test.cpp LIBS recomp)
