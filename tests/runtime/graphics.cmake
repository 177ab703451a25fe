# The GS register model, GS memory, the displayed picture, the GS trace and the GIF, tested on their
# own: gs_test builds the real GS and GIF sources with recording stand-ins for the rasteriser, the
# transfers, the interrupt controller and the event list; gif_test builds the real GIF, rings and vector-unit thread with a recording
# GS behind them (it also runs in the ThreadSanitizer pass).
kestrel_test(gs_test
  SOURCES runtime/gs_memory_test.cpp runtime/gs_regs_test.cpp runtime/gs_display_test.cpp runtime/gs_trace_test.cpp
          runtime/gs_doubles.cpp runtime/gs_transfer_doubles.cpp
          ../runtime/src/gs.cpp ../runtime/src/gs_memory.cpp ../runtime/src/gs_trace.cpp ../runtime/src/gpu.cpp
          ../runtime/src/gif.cpp ../runtime/src/queue.cpp ../runtime/src/state.cpp ../runtime/src/options.cpp
          ../runtime/src/hitch.cpp
  LIBS ps2_os fmt::fmt)
kestrel_test(gif_test
  SOURCES runtime/gif_test.cpp runtime/gif_doubles.cpp runtime/ring_doubles.cpp runtime/ring_vu_double.cpp runtime/ring_vif_double.cpp
          ../runtime/src/gif.cpp ../runtime/src/queue.cpp ../runtime/src/vu_thread.cpp ../runtime/src/state.cpp
  LIBS ps2_os fmt::fmt)
# The software rasteriser over real GS memory.
kestrel_test(raster_test
  SOURCES runtime/raster_test.cpp ../runtime/src/raster.cpp ../runtime/src/gs_memory.cpp
  LIBS ps2_os fmt::fmt)
# The real GS transfers, CLUT loads, downloads and the window-thread service, over the real register
# model, rings and GIF with a recording rasteriser; the threaded download and service tests also
# run in the ThreadSanitizer pass.
kestrel_test(gs_transfer_test
  SOURCES runtime/gs_transfer_test.cpp runtime/gs_service_test.cpp runtime/gs_doubles.cpp
          ../runtime/src/gs.cpp ../runtime/src/gs_memory.cpp ../runtime/src/gs_trace.cpp ../runtime/src/gs_transfer.cpp
          ../runtime/src/gpu.cpp ../runtime/src/gif.cpp ../runtime/src/queue.cpp ../runtime/src/state.cpp
          ../runtime/src/options.cpp ../runtime/src/hitch.cpp
  LIBS ps2_os fmt::fmt)
# The VIFs (commands, both VIF1 copies, unpack, the "vif" section) and the HUD squeeze, over the
# real GIF, rings and vector-unit thread with a recording GS, VU and DMA controller; the threaded
# cases also run in the ThreadSanitizer pass.
kestrel_test(vif_test
  SOURCES runtime/vif_test.cpp runtime/unpack_test.cpp runtime/hud_test.cpp runtime/vif_doubles.cpp
          runtime/gif_doubles.cpp runtime/ring_doubles.cpp runtime/ring_vu_double.cpp
          ../runtime/src/vif.cpp ../runtime/src/vif_unpack.cpp ../runtime/src/gif.cpp ../runtime/src/queue.cpp
          ../runtime/src/vu_thread.cpp ../runtime/src/state.cpp
  LIBS ps2_os fmt::fmt)
