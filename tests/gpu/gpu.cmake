# The GPU renderer's start-up, its WebGPU layer and the GS program's interface. Device tests run on
# Mesa's CPU Vulkan driver (lavapipe): its manifest, found here, is the tests' VK_ICD_FILENAMES
# unless the environment names one.
find_file(KESTREL_LAVAPIPE_ICD NAMES lvp_icd.json lvp_icd.x86_64.json
          PATHS /usr/share/vulkan/icd.d /etc/vulkan/icd.d NO_DEFAULT_PATH)
if(NOT KESTREL_LAVAPIPE_ICD)
  set(KESTREL_LAVAPIPE_ICD "")
endif()

# A library with the right name and too few functions, for the loader's refusal.
add_library(webgpu_partial SHARED ${CMAKE_CURRENT_LIST_DIR}/partial_webgpu.c)
set_target_properties(webgpu_partial PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# Under AddressSanitizer the leak check runs with the allocations that the WebGPU library, the Vulkan
# driver and D-Bus keep until exit left out (lsan.supp), in the tests and in the runs of the runner
# they start.
set(gpu_test_properties)
if(KESTREL_SANITIZE STREQUAL "address")
  set(gpu_test_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
endif()
kestrel_test(gpu_test
  SOURCES gpu/gpu_env.cpp gpu/gpu_settings_test.cpp gpu/gpu_abi_test.cpp gpu/gpu_device_test.cpp gpu/gpu_helpers_test.cpp
          gpu/gpu_batch_test.cpp gpu/gpu_exact_test.cpp gpu/gpu_true_color_test.cpp gpu/gpu_batch_log_test.cpp gpu/gpu_instruments_test.cpp gpu/gpu_binning_test.cpp gpu/gpu_frame_test.cpp gpu/gpu_upload_test.cpp
          gpu/gpu_kernel_test.cpp gpu/gpu_download_test.cpp gpu/gpu_raster_test.cpp gpu/gpu_display_test.cpp gpu/gpu_demo_test.cpp
          gpu/gpu_async_read_test.cpp gpu/gpu_present_test.cpp gpu/gpu_looks_test.cpp gpu/gpu_surface_test.cpp gpu/window_gpu_test.cpp
  LIBS ps2_runtime test_pictures
  PROPERTIES ${gpu_test_properties})
target_compile_definitions(gpu_test PRIVATE KESTREL_LAVAPIPE_ICD="${KESTREL_LAVAPIPE_ICD}"
                                            KESTREL_PARTIAL_WEBGPU="$<TARGET_FILE:webgpu_partial>")
add_dependencies(gpu_test webgpu_partial kestrel)
if(TARGET webgpu_library)
  add_dependencies(gpu_test webgpu_library)
endif()
