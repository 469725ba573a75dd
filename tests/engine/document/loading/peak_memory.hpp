// Peak resident memory of a piece of work, from the kernel's high-water mark of this process.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace swf_load_test {

// A "Vm...:" line of /proc/self/status, in bytes.
inline std::uint64_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// How far the resident size rose above its level at the start while `work` ran (the high-water
// mark is reset first).
template <class Work>
std::uint64_t peak_rss_growth(Work&& work) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t start = status_bytes("VmRSS:");
    work();
    const std::uint64_t peak = status_bytes("VmHWM:");
    return peak > start ? peak - start : 0;
}

}  // namespace swf_load_test
