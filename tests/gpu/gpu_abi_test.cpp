// What the layout check cannot see: enum values, chained structures and callback signatures, checked
// by what the library does with them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/device.hpp"
#include "gpu_env.hpp"

using namespace ps2::gs::gpu;
using ps2::u32;

namespace {

// Two userdata words whose addresses every callback must hand back unchanged.
struct Seen {
    // Set last by note(), because wait_for() is given this flag and the other fields are read only
    // after it returns.
    bool done = false;
    bool userdata_ok = false;
    u32 status = 0;
    u32 type = 0;
    std::string message;
    // The handle a request delivered, null for callbacks that carry none. The test that asked for
    // it casts it back to its real type and releases it.
    void *object = nullptr;
};
// Only the address matters: it is userdata2 of each request, and the value is never read.
int g_second = 0;

// Shared tail of the callbacks below. userdata1 is proved by writing through it, since a wrong
// pointer would leave the awaited Seen with done unset; userdata2 is compared with the one address
// it may have.
void note(Seen *seen, void *u2, u32 status, WGPUStringView message, void *object = nullptr) {
    seen->userdata_ok = u2 == &g_second;
    seen->status = status;
    // A view with null data leaves the message empty. A length of kWgpuStrlen means the text is
    // null-terminated and has to be measured.
    if (message.data != nullptr)
        seen->message.assign(message.data, message.length == kWgpuStrlen ? std::strlen(message.data) : message.length);
    seen->object = object;
    seen->done = true;
}

}  // namespace

TEST(GpuAbi, AdapterIsLavapipeOnVulkan) {
    std::string log;
    GPU_TEST_START(log);
    WGPUAdapterInfo info{};
    // An ASSERT, because the fields and string views read below hold nothing useful unless the
    // call succeeded.
    ASSERT_EQ(wgpu.AdapterGetInfo(g_adapter, &info), WGPUStatus_Success);
    EXPECT_EQ(info.adapterType, WGPUAdapterType_CPU);
    EXPECT_EQ(info.backendType, WGPUBackendType_Vulkan);
    // The view carries its own length, so the name is copied by length instead of being read up to
    // a terminator.
    const std::string device(info.device.data, info.device.length);
    // rfind with position 0 can match only at the start, so this is a prefix test; whatever
    // follows the name may vary.
    EXPECT_EQ(device.rfind("llvmpipe", 0), 0u) << device;
    // Frees the strings the library allocated inside info, so the views must not be read after
    // this.
    wgpu.AdapterInfoFreeMembers(info);
}

TEST(GpuAbi, InvalidWgslInAnErrorScopeIsAValidationError) {
    std::string log;
    GPU_TEST_START(log);
    // The parameter list is never closed, so this cannot parse. The function's name is looked for
    // in the error message at the end.
    const char *text = "fn broken( {";
    WGPUShaderSourceWGSL source{};
    // The chain pointer is untyped, and this tag alone tells the library that WGSL source follows.
    // A wrong enum value here would show up as a different error or none.
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = sv(text);
    WGPUShaderModuleDescriptor desc{};
    desc.nextInChain = &source.chain;
    // The scope has to be open before the module is created, since it collects errors raised
    // between push and pop.
    wgpu.DevicePushErrorScope(g_device, WGPUErrorFilter_Validation);
    WGPUShaderModule module = wgpu.DeviceCreateShaderModule(g_device, &desc);
    Seen seen;
    WGPUPopErrorScopeCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    // Without captures the lambda converts to the plain function pointer the C interface takes, so
    // its state has to travel through the two userdata words.
    cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void *u1, void *u2) {
        auto *s = static_cast<Seen *>(u1);
        note(s, u2, status, message);
        // Stored after note() has set done. That is early enough, because a callback in
        // AllowProcessEvents mode runs inside the event processing that the wait drives, and the
        // wait looks again only after it returns.
        s->type = type;
    };
    cb.userdata1 = &seen;
    cb.userdata2 = &g_second;
    // The capture spans the pop and the wait, so an error line printed while events are processed
    // is seen too.
    testing::internal::CaptureStderr();
    wgpu.DevicePopErrorScope(g_device, cb);
    wait_for(seen.done);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[gpu] error"), std::string::npos) << "the scope caught it:\n" << err;
    EXPECT_TRUE(seen.userdata_ok);
    EXPECT_EQ(seen.status, WGPUPopErrorScopeStatus_Success);
    EXPECT_EQ(seen.type, WGPUErrorType_Validation);
    EXPECT_NE(seen.message.find("broken"), std::string::npos) << seen.message;
    // Creation can hand back a handle even for a broken shader, and that handle still has to be
    // released.
    if (module != nullptr) wgpu.ShaderModuleRelease(module);
}

// Five asynchronous calls, each with its own Seen and the same second word. Each is waited for
// before the next starts, so a Seen on the stack outlives its callback.
TEST(GpuAbi, CallbacksHandBackBothUserdata) {
    std::string log;
    GPU_TEST_START(log);
    // Adapter and device requests.
    Seen adapter;
    WGPURequestAdapterOptions options{};
    options.featureLevel = WGPUFeatureLevel_Core;
    options.backendType = WGPUBackendType_Vulkan;
    WGPURequestAdapterCallbackInfo adapter_cb{};
    adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    adapter_cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter a, WGPUStringView message, void *u1, void *u2) {
        note(static_cast<Seen *>(u1), u2, status, message, a);
    };
    adapter_cb.userdata1 = &adapter;
    adapter_cb.userdata2 = &g_second;
    wgpu.InstanceRequestAdapter(g_instance, &options, adapter_cb);
    wait_for(adapter.done);
    EXPECT_TRUE(adapter.userdata_ok);
    EXPECT_EQ(adapter.status, WGPURequestAdapterStatus_Success);
    // The device request below needs this adapter, so the test stops here without one.
    ASSERT_NE(adapter.object, nullptr);

    Seen device;
    WGPUDeviceDescriptor device_desc{};
    WGPURequestDeviceCallbackInfo device_cb{};
    device_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    device_cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice d, WGPUStringView message, void *u1, void *u2) {
        note(static_cast<Seen *>(u1), u2, status, message, d);
    };
    device_cb.userdata1 = &device;
    device_cb.userdata2 = &g_second;
    wgpu.AdapterRequestDevice(static_cast<WGPUAdapter>(adapter.object), &device_desc, device_cb);
    wait_for(device.done);
    EXPECT_TRUE(device.userdata_ok);
    EXPECT_EQ(device.status, WGPURequestDeviceStatus_Success);
    // The device checks above are EXPECTs, so a failed request still reaches this point and the
    // adapter is released as well.
    if (device.object != nullptr) wgpu.DeviceRelease(static_cast<WGPUDevice>(device.object));
    wgpu.AdapterRelease(static_cast<WGPUAdapter>(adapter.object));

    // Work done, then a map of the read-back buffer.
    Seen work;
    WGPUQueueWorkDoneCallbackInfo work_cb{};
    work_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    work_cb.callback = [](WGPUQueueWorkDoneStatus status, WGPUStringView message, void *u1, void *u2) {
        note(static_cast<Seen *>(u1), u2, status, message);
    };
    work_cb.userdata1 = &work;
    work_cb.userdata2 = &g_second;
    wgpu.QueueOnSubmittedWorkDone(g_queue, work_cb);
    wait_for(work.done);
    EXPECT_TRUE(work.userdata_ok);
    EXPECT_EQ(work.status, WGPUQueueWorkDoneStatus_Success);

    Seen map;
    WGPUBufferMapCallbackInfo map_cb{};
    map_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    map_cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void *u1, void *u2) {
        note(static_cast<Seen *>(u1), u2, status, message);
    };
    map_cb.userdata1 = &map;
    map_cb.userdata2 = &g_second;
    // Maps bytes 0 to 255. WebGPU wants the offset to be a multiple of 8 and the size a multiple
    // of 4.
    wgpu.BufferMapAsync(g_readback, WGPUMapMode_Read, 0, 256, map_cb);
    wait_for(map.done);
    EXPECT_TRUE(map.userdata_ok);
    EXPECT_EQ(map.status, WGPUMapAsyncStatus_Success);
    // The buffer is shared with other code, and WebGPU rejects queue work on a buffer that is
    // still mapped.
    wgpu.BufferUnmap(g_readback);

    // A pipeline built in the background.
    WGPUShaderModule module = make_module(kGsShader, kWgpuStrlen);
    ASSERT_NE(module, nullptr);
    WGPUComputePipelineDescriptor desc{};
    desc.layout = g_pipeline_layout;
    desc.compute.module = module;
    // The module is chosen by handle but the function by name, so this must match an entry point
    // in the shader text.
    desc.compute.entryPoint = sv("resolve");
    Seen pipeline;
    WGPUCreateComputePipelineAsyncCallbackInfo pipeline_cb{};
    pipeline_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    pipeline_cb.callback = [](WGPUCreatePipelineAsyncStatus status, WGPUComputePipeline p, WGPUStringView message, void *u1,
                              void *u2) { note(static_cast<Seen *>(u1), u2, status, message, p); };
    pipeline_cb.userdata1 = &pipeline;
    pipeline_cb.userdata2 = &g_second;
    wgpu.DeviceCreateComputePipelineAsync(g_device, &desc, pipeline_cb);
    wait_for(pipeline.done);
    EXPECT_TRUE(pipeline.userdata_ok);
    EXPECT_EQ(pipeline.status, WGPUCreatePipelineAsyncStatus_Success) << pipeline.message;
    EXPECT_NE(pipeline.object, nullptr);
    if (pipeline.object != nullptr) wgpu.ComputePipelineRelease(static_cast<WGPUComputePipeline>(pipeline.object));
    // Released only after the wait, so the module is held for as long as the pipeline is being
    // built.
    wgpu.ShaderModuleRelease(module);
}
