// libFuzzer target over the SWF file parser: decompress, parse and describe every tag.
// With KAVRI_FUZZ_WRITE_SEEDS set, LLVMFuzzerInitialize writes the test writer's movies there.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_describe.hpp"
#include "engine/swf/swf_tags.hpp"
#include "fuzz_seeds.hpp"

namespace swf = kavriconverter_lib::engine::swf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavri_fuzz::write_swf_seed_movies();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Smaller ceilings than the defaults keep each run fast; the code paths are the same.
    auto file = swf::decompress(std::span<const std::uint8_t>(data, size), std::size_t{16} << 20);
    if (!file) {
        return 0;
    }
    swf::ParseLimits limits;
    limits.max_tags = 1 << 16;
    limits.max_decoded_bytes = std::size_t{64} << 20;
    auto tags = swf::parse(*file, limits);
    if (!tags) {
        return 0;
    }
    // A dump always holds at least the header line; an empty one is a fault.
    if (swf::dump_swf(*file, *tags, true).empty()) {
        std::abort();
    }
    return 0;
}
