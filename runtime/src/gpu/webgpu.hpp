// The part of the WebGPU C interface that the GPU renderer uses, written from the public API
// documentation: enumerations are 32-bit, flag sets 64-bit, callbacks carry two userdata pointers
// after their own arguments, strings are (pointer, length) views. The library is loaded at run time
// (webgpu_loader.cpp); every function is reached through `ps2::gs::gpu::wgpu` (the table below).
// scripts/webgpu_layout checks the structures against the library's own (webgpu_layout.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

using WGPUFlags = uint64_t;
using WGPUBool = uint32_t;

using WGPUInstance = struct WGPUInstanceImpl *;
using WGPUAdapter = struct WGPUAdapterImpl *;
using WGPUDevice = struct WGPUDeviceImpl *;
using WGPUQueue = struct WGPUQueueImpl *;
using WGPUBuffer = struct WGPUBufferImpl *;
using WGPUBindGroup = struct WGPUBindGroupImpl *;
using WGPUBindGroupLayout = struct WGPUBindGroupLayoutImpl *;
using WGPUPipelineLayout = struct WGPUPipelineLayoutImpl *;
using WGPUShaderModule = struct WGPUShaderModuleImpl *;
using WGPUComputePipeline = struct WGPUComputePipelineImpl *;
using WGPUCommandEncoder = struct WGPUCommandEncoderImpl *;
using WGPUCommandBuffer = struct WGPUCommandBufferImpl *;
using WGPUComputePassEncoder = struct WGPUComputePassEncoderImpl *;
using WGPUQuerySet = struct WGPUQuerySetImpl *;
using WGPUSampler = struct WGPUSamplerImpl *;
using WGPUTextureView = struct WGPUTextureViewImpl *;
using WGPUSurface = struct WGPUSurfaceImpl *;
using WGPUTexture = struct WGPUTextureImpl *;
using WGPURenderPipeline = struct WGPURenderPipelineImpl *;
using WGPURenderPassEncoder = struct WGPURenderPassEncoderImpl *;

// A length of kWgpuStrlen means the text ends at its zero byte.
constexpr size_t kWgpuStrlen = SIZE_MAX;
// As the size of a bind-group entry this means everything from the offset to the end of the
// buffer. Zero does not have that meaning, so a zero-initialised entry still needs its size set.
constexpr uint64_t kWgpuWholeSize = UINT64_MAX;
// Put in one of the two index members of WGPUPassTimestampWrites, this leaves that timestamp out.
// Zero cannot do so because 0 is a valid query index.
constexpr uint32_t kWgpuQuerySetIndexUndefined = 0xFFFFFFFF;

// Each value tells the library which structure a link of an extension chain really is. It has to
// match the structure that embeds the link, since the library reads the bytes after the link
// according to this tag.
enum WGPUSType : uint32_t {
    WGPUSType_ShaderSourceWGSL = 0x00000002,
    WGPUSType_SurfaceSourceXlibWindow = 0x00000006,
    // This number lies in Dawn's own extension range, not among the standard's values, so it
    // belongs only in a chain handed to Dawn.
    WGPUSType_DawnTogglesDescriptor = 0x0005000A,
};
// The mode decides where a callback may run. AllowProcessEvents delivers it inside
// InstanceProcessEvents, on the caller's thread; AllowSpontaneous also lets the library call at
// other moments, possibly on another thread, so shared state then needs care. WaitAnyOnly delivers
// only from a wait-any call, which the function table below does not offer.
enum WGPUCallbackMode : uint32_t {
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
};
// Success is 1 in these status enumerations, so a zero-initialised status does not read as
// success. Only the success value is named; the fixed 32-bit underlying type lets the variable
// hold any other code the library reports, and comparing against Success treats those as failure.
enum WGPURequestAdapterStatus : uint32_t { WGPURequestAdapterStatus_Success = 1 };
enum WGPURequestDeviceStatus : uint32_t { WGPURequestDeviceStatus_Success = 1 };
enum WGPUMapAsyncStatus : uint32_t { WGPUMapAsyncStatus_Success = 1 };
enum WGPUQueueWorkDoneStatus : uint32_t { WGPUQueueWorkDoneStatus_Success = 1 };
enum WGPUPopErrorScopeStatus : uint32_t { WGPUPopErrorScopeStatus_Success = 1 };
enum WGPUCreatePipelineAsyncStatus : uint32_t { WGPUCreatePipelineAsyncStatus_Success = 1 };
// Two values, 1 and 2, come with a usable texture. A test against SuccessOptimal alone would drop
// frames that could still be presented.
enum WGPUSurfaceGetCurrentTextureStatus : uint32_t {
    WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 1,
    // The texture can be drawn and presented, but the surface no longer matches the window
    // exactly, so configuring it again is advisable.
    WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 2,
    WGPUSurfaceGetCurrentTextureStatus_Timeout = 3,
    // The configuration no longer fits the window, for example after a resize. The surface has to
    // be configured again before another texture can be had.
    WGPUSurfaceGetCurrentTextureStatus_Outdated = 4,
    WGPUSurfaceGetCurrentTextureStatus_Lost = 5,
    WGPUSurfaceGetCurrentTextureStatus_Error = 6,
    // Reported by some libraries for a window that cannot be seen.
    WGPUSurfaceGetCurrentTextureStatus_Occluded = 0x00030001,
};
// Fifo waits for vertical blank and is the mode every surface must offer. The others have to be
// looked up in WGPUSurfaceCapabilities first: Immediate can tear, while Mailbox replaces a waiting
// frame with the newest one.
enum WGPUPresentMode : uint32_t {
    WGPUPresentMode_Undefined = 0,
    WGPUPresentMode_Fifo = 1,
    WGPUPresentMode_FifoRelaxed = 2,
    WGPUPresentMode_Immediate = 3,
    WGPUPresentMode_Mailbox = 4,
};
// Only the formats the presentation names; a surface may offer others.
enum WGPUTextureFormat : uint32_t {
    // The Srgb variants encode linear colour when it is written, so output that is already encoded
    // would be encoded twice and look too bright. RGBA and BGRA differ in byte order, which
    // matters once a texture is copied to a buffer and read by the CPU.
    WGPUTextureFormat_Undefined = 0x00000000,
    WGPUTextureFormat_RGBA8Unorm = 0x00000012,
    WGPUTextureFormat_RGBA8UnormSrgb = 0x00000013,
    WGPUTextureFormat_BGRA8Unorm = 0x00000017,
    WGPUTextureFormat_BGRA8UnormSrgb = 0x00000018,
};
enum WGPUCompositeAlphaMode : uint32_t { WGPUCompositeAlphaMode_Auto = 0, WGPUCompositeAlphaMode_Opaque = 1 };
enum WGPUTextureDimension : uint32_t { WGPUTextureDimension_2D = 2 };
enum WGPUTextureViewDimension : uint32_t { WGPUTextureViewDimension_Undefined = 0, WGPUTextureViewDimension_2D = 2 };
enum WGPUTextureAspect : uint32_t { WGPUTextureAspect_Undefined = 0, WGPUTextureAspect_All = 1 };
// Float permits a filtering sampler; UnfilterableFloat restricts the binding to unfiltered reads.
// WGPUTextureBindingLayout holds this as a plain uint32_t, to which these unscoped enumerators
// convert implicitly.
enum WGPUTextureSampleType : uint32_t { WGPUTextureSampleType_Float = 2, WGPUTextureSampleType_UnfilterableFloat = 3 };
// Clear starts the attachment from clearValue, whereas Load keeps its earlier contents and ignores
// that colour. Neither is zero, so a zero-initialised attachment has to be given one.
enum WGPULoadOp : uint32_t { WGPULoadOp_Load = 1, WGPULoadOp_Clear = 2 };
enum WGPUStoreOp : uint32_t { WGPUStoreOp_Store = 1 };
enum WGPUPrimitiveTopology : uint32_t { WGPUPrimitiveTopology_TriangleList = 4 };
enum WGPUFrontFace : uint32_t { WGPUFrontFace_CCW = 1 };
enum WGPUCullMode : uint32_t { WGPUCullMode_None = 1 };
enum WGPUIndexFormat : uint32_t { WGPUIndexFormat_Undefined = 0 };
enum WGPUBlendOperation : uint32_t { WGPUBlendOperation_Add = 1 };
// SrcAlpha with OneMinusSrcAlpha and Add gives ordinary blending of non-premultiplied colour. For
// example, source 0.8 with alpha 0.25 over destination 0.4 gives 0.8 * 0.25 + 0.4 * 0.75 = 0.5.
enum WGPUBlendFactor : uint32_t {
    WGPUBlendFactor_One = 2,
    WGPUBlendFactor_SrcAlpha = 5,
    WGPUBlendFactor_OneMinusSrcAlpha = 6,
};
// No reasons are named, but the fixed underlying type still carries whatever number the library
// passes, so it can be logged as an integer.
enum WGPUDeviceLostReason : uint32_t {};
enum WGPUStatus : uint32_t { WGPUStatus_Success = 1 };
enum WGPUFeatureLevel : uint32_t { WGPUFeatureLevel_Compatibility = 1, WGPUFeatureLevel_Core = 2 };
enum WGPUPowerPreference : uint32_t {
    WGPUPowerPreference_Undefined = 0,
    WGPUPowerPreference_LowPower = 1,
    WGPUPowerPreference_HighPerformance = 2,
};
// Undefined in the adapter options leaves the choice of backend to the library. In WGPUAdapterInfo
// the same type reports the backend actually chosen.
enum WGPUBackendType : uint32_t {
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_D3D12 = 4,
    WGPUBackendType_Metal = 5,
    WGPUBackendType_Vulkan = 6,
};
enum WGPUAdapterType : uint32_t {
    WGPUAdapterType_DiscreteGPU = 1,
    WGPUAdapterType_IntegratedGPU = 2,
    WGPUAdapterType_CPU = 3,
    WGPUAdapterType_Unknown = 4,
};
// NoError is 1, not 0. A popped error scope that caught nothing reports this value, so testing the
// type for zero would take a clean scope for a failed one.
enum WGPUErrorType : uint32_t {
    WGPUErrorType_NoError = 1,
    WGPUErrorType_Validation = 2,
    WGPUErrorType_OutOfMemory = 3,
    WGPUErrorType_Internal = 4,
    WGPUErrorType_Unknown = 5,
};
// These numbers are one lower than the matching WGPUErrorType values: Validation is 1 here but 2
// there. A filter therefore cannot be compared directly with the type that a popped scope reports.
enum WGPUErrorFilter : uint32_t {
    WGPUErrorFilter_Validation = 1,
    WGPUErrorFilter_OutOfMemory = 2,
    WGPUErrorFilter_Internal = 3,
};
// An adapter that supports the feature is not enough. It also has to be listed in requiredFeatures
// when the device is created, or creating a timestamp query set is an error.
enum WGPUFeatureName : uint32_t { WGPUFeatureName_TimestampQuery = 0x00000003 };
// Zero marks the buffer part of a layout entry as unused, so a zero-initialised entry can describe
// a texture or sampler instead. ReadOnlyStorage must pair with a shader variable declared for read
// access, and Storage with one declared read_write.
enum WGPUBufferBindingType : uint32_t {
    WGPUBufferBindingType_BindingNotUsed = 0,
    WGPUBufferBindingType_Uniform = 2,
    WGPUBufferBindingType_Storage = 3,
    WGPUBufferBindingType_ReadOnlyStorage = 4,
};
enum WGPUQueryType : uint32_t { WGPUQueryType_Timestamp = 2 };

using WGPUBufferUsage = WGPUFlags;
// WebGPU lets MapRead be combined only with CopyDst. Results in a storage buffer therefore reach
// the CPU through a second buffer: the first needs Storage and CopySrc (0x80 | 0x4 = 0x84), the
// second MapRead and CopyDst (0x1 | 0x8 = 0x9).
constexpr WGPUBufferUsage WGPUBufferUsage_MapRead = 0x1;
constexpr WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x4;
constexpr WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x8;
constexpr WGPUBufferUsage WGPUBufferUsage_Uniform = 0x40;
constexpr WGPUBufferUsage WGPUBufferUsage_Storage = 0x80;
// Required on the destination of CommandEncoderResolveQuerySet. Since it cannot share a buffer
// with MapRead, timestamps are resolved into one buffer and copied to another for reading.
constexpr WGPUBufferUsage WGPUBufferUsage_QueryResolve = 0x200;
using WGPUMapMode = WGPUFlags;
constexpr WGPUMapMode WGPUMapMode_Read = 0x1;
using WGPUShaderStage = WGPUFlags;
// Stages combine by OR in a layout entry's visibility: a binding used by both vertex and fragment
// shaders has 0x1 | 0x2 = 0x3. A stage that uses a binding without its bit makes pipeline creation
// fail.
constexpr WGPUShaderStage WGPUShaderStage_Vertex = 0x1;
constexpr WGPUShaderStage WGPUShaderStage_Fragment = 0x2;
constexpr WGPUShaderStage WGPUShaderStage_Compute = 0x4;
using WGPUTextureUsage = WGPUFlags;
// The texture bits differ from the buffer bits: CopySrc is 0x1 here but 0x4 for buffers. Both
// aliases are plain 64-bit integers, so the compiler accepts one in place of the other without a
// warning.
constexpr WGPUTextureUsage WGPUTextureUsage_CopySrc = 0x1;
constexpr WGPUTextureUsage WGPUTextureUsage_CopyDst = 0x2;
constexpr WGPUTextureUsage WGPUTextureUsage_TextureBinding = 0x4;
constexpr WGPUTextureUsage WGPUTextureUsage_RenderAttachment = 0x10;
using WGPUColorWriteMask = WGPUFlags;
// One bit each for red, green, blue and alpha. A zero-initialised colour target has a mask of 0
// and writes no channel, so the mask has to be set explicitly.
constexpr WGPUColorWriteMask WGPUColorWriteMask_All = 0xF;
// The value needed in depthSlice when the attachment is a 2D view. Zero would name the first slice
// of a 3D texture and is rejected for 2D.
constexpr uint32_t kWgpuDepthSliceUndefined = 0xFFFFFFFF;
// As a view's count, this takes the levels left after baseMipLevel: with 5 levels and base 2, the
// view covers 3.
constexpr uint32_t kWgpuMipLevelCountUndefined = 0xFFFFFFFF;
constexpr uint32_t kWgpuArrayLayerCountUndefined = 0xFFFFFFFF;

// A view owns nothing; whoever supplies the text keeps it alive. Null data with length kWgpuStrlen
// stands for no string, whereas length 0 is an empty one. Text from the library need not end in a
// zero byte, so it has to be read by its length, and a callback's message is valid only during
// that callback.
struct WGPUStringView {
    const char *data;
    size_t length;
};
// The library follows `next` until null and uses sType to decide how to read each link. Extension
// structures embed this as their first member, so the address of the link is also the address of
// the whole structure.
struct WGPUChainedStruct {
    const WGPUChainedStruct *next;
    WGPUSType sType;
};
// Identifies a started asynchronous operation. It carries no result; that arrives through the
// callback given with the request.
struct WGPUFuture {
    uint64_t id;
};

using WGPURequestAdapterCallback = void (*)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                            WGPUStringView message, void *userdata1, void *userdata2);
using WGPURequestDeviceCallback = void (*)(WGPURequestDeviceStatus status, WGPUDevice device,
                                           WGPUStringView message, void *userdata1, void *userdata2);
using WGPUDeviceLostCallback = void (*)(const WGPUDevice *device, WGPUDeviceLostReason reason,
                                        WGPUStringView message, void *userdata1, void *userdata2);
using WGPUUncapturedErrorCallback = void (*)(const WGPUDevice *device, WGPUErrorType type,
                                             WGPUStringView message, void *userdata1, void *userdata2);
using WGPUBufferMapCallback = void (*)(WGPUMapAsyncStatus status, WGPUStringView message,
                                       void *userdata1, void *userdata2);
using WGPUQueueWorkDoneCallback = void (*)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                           void *userdata1, void *userdata2);
using WGPUPopErrorScopeCallback = void (*)(WGPUPopErrorScopeStatus status, WGPUErrorType type,
                                           WGPUStringView message, void *userdata1, void *userdata2);
using WGPUCreateComputePipelineAsyncCallback = void (*)(WGPUCreatePipelineAsyncStatus status,
                                                        WGPUComputePipeline pipeline,
                                                        WGPUStringView message, void *userdata1,
                                                        void *userdata2);

// The structure is passed by value, so it may be a temporary, but what userdata1 and userdata2
// point to must live until the callback has run. On success the adapter handed over belongs to the
// receiver and is given back with AdapterRelease.
struct WGPURequestAdapterCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void *userdata1;
    void *userdata2;
};
struct WGPURequestDeviceCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void *userdata1;
    void *userdata2;
};
// Registered once in the device descriptor and able to fire long after creation, including when
// the device is released. Its userdata must therefore outlive the device, not just the request.
struct WGPUDeviceLostCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void *userdata1;
    void *userdata2;
};
// Has no mode, unlike the other callback structures. It may run more than once, for errors that no
// open error scope caught, so its userdata must stay valid for the device's lifetime.
struct WGPUUncapturedErrorCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUUncapturedErrorCallback callback;
    void *userdata1;
    void *userdata2;
};
// Only after this callback reports success may BufferGetConstMappedRange be used. The pointer it
// returns ends with BufferUnmap, which is also needed before the buffer can be used by submitted
// GPU work again.
struct WGPUBufferMapCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void *userdata1;
    void *userdata2;
};
struct WGPUQueueWorkDoneCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUQueueWorkDoneCallback callback;
    void *userdata1;
    void *userdata2;
};
// Scopes form a stack on the device: a pop closes the latest push and reports the first error it
// caught. `status` says whether the pop itself worked, so the error type is meaningful only when
// the status is Success.
struct WGPUPopErrorScopeCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUPopErrorScopeCallback callback;
    void *userdata1;
    void *userdata2;
};
// The pipeline arrives in the callback rather than as a return value, so compilation need not
// stall the caller. On success the receiver owns it and releases it with ComputePipelineRelease.
struct WGPUCreateComputePipelineAsyncCallbackInfo {
    const WGPUChainedStruct *nextInChain;
    WGPUCallbackMode mode;
    WGPUCreateComputePipelineAsyncCallback callback;
    void *userdata1;
    void *userdata2;
};

struct WGPUInstanceCapabilities {
    WGPUChainedStruct *nextInChain;
    WGPUBool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
};
struct WGPUInstanceDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUInstanceCapabilities capabilities;
};
// compatibleSurface restricts the search to adapters that can present to that surface, so the
// surface must exist before the adapter is requested. Null suits work without a window.
struct WGPURequestAdapterOptions {
    const WGPUChainedStruct *nextInChain;
    WGPUFeatureLevel featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    WGPUSurface compatibleSurface;
};
// The library allocates the strings filled in by AdapterGetInfo. AdapterInfoFreeMembers gives them
// back, so any text that is kept must be copied before that call.
struct WGPUAdapterInfo {
    WGPUChainedStruct *nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
};
// The leading, long-standing members of the limits; the library's structure may be longer, so it is
// only ever filled through `LimitsRoom`.
struct WGPULimits {
    // Read by the library even when it fills the structure, so it has to be null or a valid chain
    // before AdapterGetLimits is called.
    WGPUChainedStruct *nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    // Can be smaller than maxBufferSize, in which case a buffer that was created successfully
    // still cannot be bound whole.
    uint64_t maxStorageBufferBindingSize;
    // A smaller value is the better one here, unlike the max members. Binding offsets must be
    // multiples of it: with an alignment of 256, data wanted at 300 has to move up to 512.
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    // With 8-byte pointers this member sits at byte 88 and is followed by 4 bytes of padding, so
    // maxBufferSize begins at 96 and the declared part ends at 104. Member order and widths must
    // stay as the library has them, since it writes by offset.
    uint32_t maxVertexBuffers;
    uint64_t maxBufferSize;
};
struct WGPUQueueDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
};
// A device gets only what is asked for here. Features the adapter supports but requiredFeatures
// omits stay unavailable, and null requiredLimits gives the standard's default limits rather than
// the adapter's higher ones.
struct WGPUDeviceDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    const WGPUFeatureName *requiredFeatures;
    // A library with a longer limits structure reads beyond the members declared above, so this
    // should point at the `limits` member of a LimitsRoom.
    const WGPULimits *requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};
// Usage and size are fixed at creation, so a buffer that must grow is replaced, along with the
// bind groups that refer to it. With mappedAtCreation set, the size must be a multiple of 4.
struct WGPUBufferDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUBufferUsage usage;
    uint64_t size;
    WGPUBool mappedAtCreation;
};
// With hasDynamicOffset set, each SetBindGroup call supplies an offset for this binding, so one
// bind group can serve many ranges. A minBindingSize of 0 postpones the size check from bind-group
// creation to the draw or dispatch.
struct WGPUBufferBindingLayout {
    const WGPUChainedStruct *nextInChain;
    WGPUBufferBindingType type;
    WGPUBool hasDynamicOffset;
    uint64_t minBindingSize;
};
struct WGPUSamplerBindingLayout {
    const WGPUChainedStruct *nextInChain;
    uint32_t type;
};
struct WGPUTextureBindingLayout {
    const WGPUChainedStruct *nextInChain;
    uint32_t sampleType;
    uint32_t viewDimension;
    WGPUBool multisampled;
};
struct WGPUStorageTextureBindingLayout {
    const WGPUChainedStruct *nextInChain;
    uint32_t access;
    uint32_t format;
    uint32_t viewDimension;
};
// One of the four binding kinds is filled in and the others stay zero, which marks them unused.
// The unused members still have to be present: the library steps through an array of these, so a
// wrong size would misplace every entry after the first.
struct WGPUBindGroupLayoutEntry {
    const WGPUChainedStruct *nextInChain;
    uint32_t binding;
    WGPUShaderStage visibility;
    uint32_t bindingArraySize;
    WGPUBufferBindingLayout buffer;
    WGPUSamplerBindingLayout sampler;
    WGPUTextureBindingLayout texture;
    WGPUStorageTextureBindingLayout storageTexture;
};
struct WGPUBindGroupLayoutDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    size_t entryCount;
    const WGPUBindGroupLayoutEntry *entries;
};
struct WGPUPipelineLayoutDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    size_t bindGroupLayoutCount;
    const WGPUBindGroupLayout *bindGroupLayouts;
    uint32_t immediateSize;
};
// A shader module descriptor has no source of its own. Its nextInChain points to `chain` here,
// whose sType must be ShaderSourceWGSL, and the code must stay readable until
// DeviceCreateShaderModule returns.
struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
};
struct WGPUShaderModuleDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
};
// Sets a WGSL `override` constant when a pipeline is created, so one module can yield specialised
// pipelines. The double is converted to the constant's declared type.
struct WGPUConstantEntry {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView key;
    double value;
};
struct WGPUComputeState {
    const WGPUChainedStruct *nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry *constants;
};
struct WGPUComputePipelineDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
};
// Set exactly one of buffer, sampler and textureView. Offset and size apply only to a buffer, and
// the offset must respect the minimum alignment in WGPULimits for its binding type.
struct WGPUBindGroupEntry {
    const WGPUChainedStruct *nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
};
struct WGPUBindGroupDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    size_t entryCount;
    const WGPUBindGroupEntry *entries;
};
struct WGPUCommandEncoderDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
};
// The two indices must differ. Each timestamp resolves to a 64-bit count of nanoseconds, so
// queries 0 and 1 fill 16 bytes and the pass time is the second minus the first. The destination
// offset of a resolve must be a multiple of 256.
struct WGPUPassTimestampWrites {
    const WGPUChainedStruct *nextInChain;
    WGPUQuerySet querySet;
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
};
struct WGPUComputePassDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    const WGPUPassTimestampWrites *timestampWrites;
};
struct WGPUCommandBufferDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
};
// Dawn's own chained structure: toggles switched on or off for the instance, adapter or device.
struct WGPUDawnTogglesDescriptor {
    // sType must be DawnTogglesDescriptor. The toggle names that follow are arrays of
    // zero-terminated C strings, not WGPUStringView values, so `sv` does not apply to them.
    WGPUChainedStruct chain;
    size_t enabledToggleCount;
    const char *const *enabledToggles;
    size_t disabledToggleCount;
    const char *const *disabledToggles;
};
struct WGPUQuerySetDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUQueryType type;
    uint32_t count;
};

// ---- Surfaces, textures and render passes (presentation) ----
struct WGPUSurfaceDescriptor {
    // Must lead to a structure naming the window, such as WGPUSurfaceSourceXlibWindow, because the
    // descriptor itself says nothing about where to present.
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
};
// Holds an Xlib `Display *` and window identifier in plain types, so this header needs no X11
// header. The display connection and window must outlive the surface made from them.
struct WGPUSurfaceSourceXlibWindow {
    WGPUChainedStruct chain;
    void *display;
    uint64_t window;
};
// The library allocates the three arrays, and SurfaceCapabilitiesFreeMembers releases them, so
// choices must be copied out first. The formats are in order of preference, with the preferred one
// first.
struct WGPUSurfaceCapabilities {
    WGPUChainedStruct *nextInChain;
    WGPUTextureUsage usages;
    size_t formatCount;
    const WGPUTextureFormat *formats;
    size_t presentModeCount;
    const WGPUPresentMode *presentModes;
    size_t alphaModeCount;
    const WGPUCompositeAlphaMode *alphaModes;
};
// Must be applied with SurfaceConfigure before the first texture is requested and again when the
// window size changes. Width and height must not be zero, so a window with no area has to skip
// this step. Format, present mode and alpha mode must come from the surface's capabilities.
struct WGPUSurfaceConfiguration {
    const WGPUChainedStruct *nextInChain;
    WGPUDevice device;
    WGPUTextureFormat format;
    WGPUTextureUsage usage;
    uint32_t width;
    uint32_t height;
    size_t viewFormatCount;
    const WGPUTextureFormat *viewFormats;
    WGPUCompositeAlphaMode alphaMode;
    WGPUPresentMode presentMode;
};
// Check status before using the texture, which is usable only for the two success values. The
// caller owns the reference it receives and releases it after presenting.
struct WGPUSurfaceTexture {
    WGPUChainedStruct *nextInChain;
    WGPUTexture texture;
    WGPUSurfaceGetCurrentTextureStatus status;
};
struct WGPUExtent3D {
    uint32_t width;
    uint32_t height;
    uint32_t depthOrArrayLayers;
};
struct WGPUOrigin3D {
    uint32_t x;
    uint32_t y;
    uint32_t z;
};
// mipLevelCount and sampleCount must be at least 1, as must depthOrArrayLayers in size, so
// zero-initialisation alone does not describe a valid texture.
struct WGPUTextureDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUTextureUsage usage;
    WGPUTextureDimension dimension;
    WGPUExtent3D size;
    WGPUTextureFormat format;
    uint32_t mipLevelCount;
    uint32_t sampleCount;
    size_t viewFormatCount;
    const WGPUTextureFormat *viewFormats;
};
struct WGPUTextureViewDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUTextureFormat format;
    WGPUTextureViewDimension dimension;
    uint32_t baseMipLevel;
    uint32_t mipLevelCount;
    uint32_t baseArrayLayer;
    uint32_t arrayLayerCount;
    WGPUTextureAspect aspect;
    WGPUTextureUsage usage;
};
struct WGPUColor {
    double r;
    double g;
    double b;
    double a;
};
struct WGPURenderPassColorAttachment {
    const WGPUChainedStruct *nextInChain;
    WGPUTextureView view;
    uint32_t depthSlice;
    WGPUTextureView resolveTarget;
    WGPULoadOp loadOp;
    WGPUStoreOp storeOp;
    WGPUColor clearValue;
};
// A colour-only pass leaves depthStencilAttachment null. The pass must be ended before its command
// encoder can be finished or begin another pass.
struct WGPURenderPassDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    size_t colorAttachmentCount;
    const WGPURenderPassColorAttachment *colorAttachments;
    const void *depthStencilAttachment;
    WGPUQuerySet occlusionQuerySet;
    const WGPUPassTimestampWrites *timestampWrites;
};
// With bufferCount 0 and null buffers, the vertex shader builds its positions from the vertex
// index, which is enough for a triangle covering the screen.
struct WGPUVertexState {
    const WGPUChainedStruct *nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry *constants;
    size_t bufferCount;
    const void *buffers;
};
// stripIndexFormat stays Undefined for a triangle list; it applies only to strip topologies.
struct WGPUPrimitiveState {
    const WGPUChainedStruct *nextInChain;
    WGPUPrimitiveTopology topology;
    WGPUIndexFormat stripIndexFormat;
    WGPUFrontFace frontFace;
    WGPUCullMode cullMode;
    WGPUBool unclippedDepth;
};
// Even without multisampling, count must be 1 and mask should be 0xFFFFFFFF. A zero mask would
// discard every sample and leave the target untouched.
struct WGPUMultisampleState {
    const WGPUChainedStruct *nextInChain;
    uint32_t count;
    uint32_t mask;
    WGPUBool alphaToCoverageEnabled;
};
struct WGPUBlendComponent {
    WGPUBlendOperation operation;
    WGPUBlendFactor srcFactor;
    WGPUBlendFactor dstFactor;
};
struct WGPUBlendState {
    WGPUBlendComponent color;
    WGPUBlendComponent alpha;
};
// Format must equal that of the view used in the render pass. A null blend replaces the
// destination instead of mixing with it.
struct WGPUColorTargetState {
    const WGPUChainedStruct *nextInChain;
    WGPUTextureFormat format;
    const WGPUBlendState *blend;
    WGPUColorWriteMask writeMask;
};
struct WGPUFragmentState {
    const WGPUChainedStruct *nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry *constants;
    size_t targetCount;
    const WGPUColorTargetState *targets;
};
struct WGPURenderPipelineDescriptor {
    const WGPUChainedStruct *nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUVertexState vertex;
    WGPUPrimitiveState primitive;
    const void *depthStencil;
    WGPUMultisampleState multisample;
    const WGPUFragmentState *fragment;
};
struct WGPUTexelCopyTextureInfo {
    WGPUTexture texture;
    uint32_t mipLevel;
    WGPUOrigin3D origin;
    WGPUTextureAspect aspect;
};
// bytesPerRow must be a multiple of 256 when copying between a texture and a buffer. A row of 500
// four-byte pixels is 2000 bytes and is padded to 2048, so a reader steps 2048 bytes per row and
// ignores the last 48.
struct WGPUTexelCopyBufferLayout {
    uint64_t offset;
    uint32_t bytesPerRow;
    uint32_t rowsPerImage;
};
struct WGPUTexelCopyBufferInfo {
    WGPUTexelCopyBufferLayout layout;
    WGPUBuffer buffer;
};

}  // extern "C"

namespace ps2::gs::gpu {

// Room for the library's limits, which may have members after the ones declared above.
struct LimitsRoom {
    // Must stay first and directly before the tail: the library gets a pointer to `limits` and
    // writes any further members into the 512 bytes behind it. Zero the whole object before use so
    // that nextInChain is null.
    WGPULimits limits;
    unsigned char tail[512];
};

// Every function of the library that the renderer calls; `load_webgpu` fills it.
#define KESTREL_WEBGPU_FUNCTIONS(X)                                                                   \
    X(CreateInstance, WGPUInstance, const WGPUInstanceDescriptor *)                                   \
    X(InstanceRelease, void, WGPUInstance)                                                            \
    X(InstanceRequestAdapter, WGPUFuture, WGPUInstance, const WGPURequestAdapterOptions *,            \
      WGPURequestAdapterCallbackInfo)                                                                 \
    X(InstanceProcessEvents, void, WGPUInstance)                                                      \
    X(AdapterRelease, void, WGPUAdapter)                                                              \
    X(AdapterGetInfo, WGPUStatus, WGPUAdapter, WGPUAdapterInfo *)                                     \
    X(AdapterInfoFreeMembers, void, WGPUAdapterInfo)                                                  \
    X(AdapterGetLimits, WGPUStatus, WGPUAdapter, WGPULimits *)                                        \
    X(AdapterHasFeature, WGPUBool, WGPUAdapter, WGPUFeatureName)                                      \
    X(AdapterRequestDevice, WGPUFuture, WGPUAdapter, const WGPUDeviceDescriptor *,                    \
      WGPURequestDeviceCallbackInfo)                                                                  \
    X(DeviceRelease, void, WGPUDevice)                                                                \
    X(DeviceTick, void, WGPUDevice)                                                                   \
    X(DeviceHasFeature, WGPUBool, WGPUDevice, WGPUFeatureName)                                        \
    X(DeviceGetQueue, WGPUQueue, WGPUDevice)                                                          \
    X(DeviceCreateBuffer, WGPUBuffer, WGPUDevice, const WGPUBufferDescriptor *)                       \
    X(DeviceCreateBindGroupLayout, WGPUBindGroupLayout, WGPUDevice,                                   \
      const WGPUBindGroupLayoutDescriptor *)                                                          \
    X(DeviceCreatePipelineLayout, WGPUPipelineLayout, WGPUDevice,                                     \
      const WGPUPipelineLayoutDescriptor *)                                                           \
    X(DeviceCreateShaderModule, WGPUShaderModule, WGPUDevice, const WGPUShaderModuleDescriptor *)     \
    X(DeviceCreateComputePipeline, WGPUComputePipeline, WGPUDevice,                                   \
      const WGPUComputePipelineDescriptor *)                                                          \
    X(DeviceCreateComputePipelineAsync, WGPUFuture, WGPUDevice,                                       \
      const WGPUComputePipelineDescriptor *, WGPUCreateComputePipelineAsyncCallbackInfo)              \
    X(DeviceCreateBindGroup, WGPUBindGroup, WGPUDevice, const WGPUBindGroupDescriptor *)              \
    X(DeviceCreateCommandEncoder, WGPUCommandEncoder, WGPUDevice,                                     \
      const WGPUCommandEncoderDescriptor *)                                                           \
    X(DeviceCreateQuerySet, WGPUQuerySet, WGPUDevice, const WGPUQuerySetDescriptor *)                 \
    X(DevicePushErrorScope, void, WGPUDevice, WGPUErrorFilter)                                        \
    X(DevicePopErrorScope, WGPUFuture, WGPUDevice, WGPUPopErrorScopeCallbackInfo)                     \
    X(QueueWriteBuffer, void, WGPUQueue, WGPUBuffer, uint64_t, const void *, size_t)                  \
    X(QueueSubmit, void, WGPUQueue, size_t, const WGPUCommandBuffer *)                                \
    X(QueueOnSubmittedWorkDone, WGPUFuture, WGPUQueue, WGPUQueueWorkDoneCallbackInfo)                 \
    X(BufferRelease, void, WGPUBuffer)                                                                \
    X(BufferDestroy, void, WGPUBuffer)                                                                \
    X(BufferGetSize, uint64_t, WGPUBuffer)                                                            \
    X(BufferMapAsync, WGPUFuture, WGPUBuffer, WGPUMapMode, size_t, size_t, WGPUBufferMapCallbackInfo) \
    X(BufferGetConstMappedRange, const void *, WGPUBuffer, size_t, size_t)                            \
    X(BufferUnmap, void, WGPUBuffer)                                                                  \
    X(BindGroupRelease, void, WGPUBindGroup)                                                          \
    X(ShaderModuleRelease, void, WGPUShaderModule)                                                    \
    X(ComputePipelineRelease, void, WGPUComputePipeline)                                              \
    X(CommandEncoderBeginComputePass, WGPUComputePassEncoder, WGPUCommandEncoder,                     \
      const WGPUComputePassDescriptor *)                                                              \
    X(CommandEncoderCopyBufferToBuffer, void, WGPUCommandEncoder, WGPUBuffer, uint64_t, WGPUBuffer,   \
      uint64_t, uint64_t)                                                                             \
    X(CommandEncoderResolveQuerySet, void, WGPUCommandEncoder, WGPUQuerySet, uint32_t, uint32_t,       \
      WGPUBuffer, uint64_t)                                                                           \
    X(CommandEncoderFinish, WGPUCommandBuffer, WGPUCommandEncoder,                                    \
      const WGPUCommandBufferDescriptor *)                                                            \
    X(CommandEncoderRelease, void, WGPUCommandEncoder)                                                \
    X(CommandBufferRelease, void, WGPUCommandBuffer)                                                  \
    X(ComputePassEncoderSetPipeline, void, WGPUComputePassEncoder, WGPUComputePipeline)               \
    X(ComputePassEncoderSetBindGroup, void, WGPUComputePassEncoder, uint32_t, WGPUBindGroup, size_t,  \
      const uint32_t *)                                                                               \
    X(ComputePassEncoderDispatchWorkgroups, void, WGPUComputePassEncoder, uint32_t, uint32_t,         \
      uint32_t)                                                                                       \
    X(ComputePassEncoderEnd, void, WGPUComputePassEncoder)                                            \
    X(ComputePassEncoderRelease, void, WGPUComputePassEncoder)                                            \
    X(BindGroupLayoutRelease, void, WGPUBindGroupLayout)                                              \
    X(QueueRelease, void, WGPUQueue)                                                                  \
    X(QuerySetRelease, void, WGPUQuerySet)                                                            \
    X(PipelineLayoutRelease, void, WGPUPipelineLayout)                                                \
    X(InstanceCreateSurface, WGPUSurface, WGPUInstance, const WGPUSurfaceDescriptor *)                \
    X(SurfaceGetCapabilities, WGPUStatus, WGPUSurface, WGPUAdapter, WGPUSurfaceCapabilities *)        \
    X(SurfaceCapabilitiesFreeMembers, void, WGPUSurfaceCapabilities)                                  \
    X(SurfaceConfigure, void, WGPUSurface, const WGPUSurfaceConfiguration *)                          \
    X(SurfaceGetCurrentTexture, void, WGPUSurface, WGPUSurfaceTexture *)                              \
    X(SurfacePresent, WGPUStatus, WGPUSurface)                                                        \
    X(SurfaceRelease, void, WGPUSurface)                                                              \
    X(DeviceCreateTexture, WGPUTexture, WGPUDevice, const WGPUTextureDescriptor *)                    \
    X(TextureCreateView, WGPUTextureView, WGPUTexture, const WGPUTextureViewDescriptor *)             \
    X(TextureRelease, void, WGPUTexture)                                                              \
    X(TextureViewRelease, void, WGPUTextureView)                                                      \
    X(DeviceCreateRenderPipeline, WGPURenderPipeline, WGPUDevice, const WGPURenderPipelineDescriptor *) \
    X(RenderPipelineRelease, void, WGPURenderPipeline)                                                \
    X(CommandEncoderBeginRenderPass, WGPURenderPassEncoder, WGPUCommandEncoder,                       \
      const WGPURenderPassDescriptor *)                                                               \
    X(CommandEncoderCopyTextureToBuffer, void, WGPUCommandEncoder, const WGPUTexelCopyTextureInfo *,  \
      const WGPUTexelCopyBufferInfo *, const WGPUExtent3D *)                                          \
    X(RenderPassEncoderSetPipeline, void, WGPURenderPassEncoder, WGPURenderPipeline)                  \
    X(RenderPassEncoderSetBindGroup, void, WGPURenderPassEncoder, uint32_t, WGPUBindGroup, size_t,    \
      const uint32_t *)                                                                               \
    X(RenderPassEncoderSetViewport, void, WGPURenderPassEncoder, float, float, float, float, float,   \
      float)                                                                                          \
    X(RenderPassEncoderDraw, void, WGPURenderPassEncoder, uint32_t, uint32_t, uint32_t, uint32_t)     \
    X(RenderPassEncoderEnd, void, WGPURenderPassEncoder)                                              \
    X(RenderPassEncoderRelease, void, WGPURenderPassEncoder)

// Expands the function list into one pointer per entry, so the members cannot drift from the list.
// For example, X(DeviceTick, void, WGPUDevice) becomes `void (*DeviceTick)(WGPUDevice) =
// nullptr;`. A new library function needs only a new line in the list to gain its member, and its
// signature there must match the library exactly because calls through the pointer rely on it.
struct WebGpu {
#define KESTREL_WEBGPU_MEMBER(name, ret, ...) ret (*name)(__VA_ARGS__) = nullptr;
    KESTREL_WEBGPU_FUNCTIONS(KESTREL_WEBGPU_MEMBER)
#undef KESTREL_WEBGPU_MEMBER
};

// The loaded library's functions (all null until `load_webgpu` succeeded).
extern WebGpu wgpu;

// The library's file: PS2_WEBGPU_LIBRARY (a path) when set, else libwebgpu_wrapper.so beside the
// executable.
std::string webgpu_library_path();
// Loads the library once (later calls answer the first result). False prints one "[gpu]" line
// saying what was missing, with the path.
bool load_webgpu();
// Loads the library at `path` into `table`; false with `error` holding the "[gpu]" line's text
// (without the prefix): the path and the system's reason, or the first absent function by name.
bool load_webgpu_from(const std::string &path, WebGpu &table, std::string &error);

// Wraps the pointer without copying or measuring the text, so the text must outlive the call that
// uses the view. String literals qualify; the c_str() of a temporary lasts only to the end of its
// full expression. Null gives the view that stands for no string.
inline WGPUStringView sv(const char *text) { return WGPUStringView{text, kWgpuStrlen}; }

}  // namespace ps2::gs::gpu
