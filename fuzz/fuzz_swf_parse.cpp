// libFuzzer target over the SWF file parser: decompress, parse and describe every tag.
// With KAVRI_FUZZ_WRITE_SEEDS set, LLVMFuzzerInitialize writes the test writer's movies there.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_describe.hpp"
#include "engine/swf/swf_tags.hpp"
#include "support/swf_writer.hpp"

namespace swf = kavriconverter_lib::engine::swf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("KAVRI_FUZZ_WRITE_SEEDS");
    if (dir == nullptr || *dir == '\0') {
        return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const auto& [name, bytes] : kavri_test::swf::seed_movies()) {
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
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
    std::string text = swf::dump_swf(*file, *tags, true);
    return text.empty() ? 1 : 0;
}
