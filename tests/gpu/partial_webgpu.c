/* Exports the first of the WebGPU functions only. */
void *wgpuCreateInstance(const void *descriptor) {
    (void)descriptor;
    return 0;
}
