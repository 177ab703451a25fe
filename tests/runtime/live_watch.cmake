# The live translator's background watch, its worker and the program calls of an image, with test
# doubles for the build, the loading and the registry (also under ThreadSanitizer).
kestrel_test(live_watch_test SOURCES runtime/ee_live_watch_test.cpp LIBS ps2_runtime)
