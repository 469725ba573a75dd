// Seed files of the fuzz targets. tools/run-fuzzers starts each target once with
// KAVRI_FUZZ_WRITE_SEEDS naming a folder; the target's LLVMFuzzerInitialize writes its seeds there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/swf_writer.hpp"

namespace kavri_fuzz {

// The seed folder, or nullptr when no seeds are wanted.
inline const char* seed_dir() {
    const char* dir = std::getenv("KAVRI_FUZZ_WRITE_SEEDS");
    return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

inline void write_seed(const char* dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = std::string(dir) + "/" + name;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// The SWF test writer's seed movies, for targets that take whole SWF files.
inline void write_swf_seed_movies() {
    const char* dir = seed_dir();
    if (dir == nullptr) return;
    for (const auto& [name, bytes] : kavri_test::swf::seed_movies()) write_seed(dir, name, bytes);
}

}  // namespace kavri_fuzz
