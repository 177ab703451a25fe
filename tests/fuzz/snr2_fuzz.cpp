// libFuzzer target over SNR2 module files: read, then analysed as kestrel-aot analyses a module,
// and searched for import tables as a program image would be.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recomp/discovery.hpp"
#include "recomp/snr2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto module = recomp::read_snr2_module(std::vector<std::uint8_t>(data, data + size));
    if (!module) return 0;
    const recomp::Image image = recomp::snr2_image(*module);
    recomp::snr2_imports(image);
    recomp::Search search;
    search.scan_returns = true;
    recomp::analyse(image, module->code_pointers, {}, search);
    return 0;
}
