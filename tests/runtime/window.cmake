# The window host: its title, settings, pictures on SDL's dummy video driver, pacing, the speed line,
# the frame log and keys.ini; the quick menu's hold with two threads (also in the ThreadSanitizer
# pass); and the real runner in both window layouts.
kestrel_test(window_test SOURCES runtime/window_test.cpp LIBS ps2_runtime)
kestrel_test(window_hold_test SOURCES runtime/window_hold_test.cpp ../runtime/src/menu_hold.cpp LIBS ps2_os)
kestrel_test(window_layout_test SOURCES runtime/window_layout_test.cpp LIBS test_pictures)
add_dependencies(window_layout_test kestrel demo_disc)
# The quick menu in the window host: pushed events on the dummy driver, keys.ini rewritten, the
# key card's buttons; the hold with a fake emulation thread (also in the ThreadSanitizer pass).
kestrel_test(menu_glue_test SOURCES runtime/menu_glue_test.cpp LIBS ps2_runtime)
