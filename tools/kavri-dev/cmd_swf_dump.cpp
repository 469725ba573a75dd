// kavri-dev swf-dump [--records] FILE: the header and one line per tag, nested sprites indented.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "commands.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_describe.hpp"
#include "engine/swf/swf_tags.hpp"

namespace swf = kavriconverter_lib::engine::swf;

static kavri_dev::Registration reg(
    "swf-dump", "print an SWF's header and tags (--records: shape styles and records)",
    [](const std::vector<std::string>& args) {
        const std::string usage = "kavri-dev swf-dump [--records] FILE";
        bool records = false;
        std::string path;
        for (const auto& a : args) {
            if (a == "--records") {
                records = true;
            } else if (path.empty() && !a.starts_with("--")) {
                path = a;
            } else {
                return kavri_dev::usage_error(usage);
            }
        }
        if (path.empty()) return kavri_dev::usage_error(usage);
        std::error_code ec;
        std::ifstream in(path, std::ios::binary);
        if (!in || !std::filesystem::is_regular_file(path, ec)) {
            fmt::print(stderr, "swf-dump: cannot read {}\n", path);
            return 1;
        }
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto file = swf::decompress(bytes);
        if (!file) {
            fmt::print(stderr, "swf-dump: decompression failed: {}\n", file.error());
            return 1;
        }
        auto tags = swf::parse(*file);
        if (!tags) {
            fmt::print(stderr, "swf-dump: parsing failed: {}\n", tags.error());
            return 1;
        }
        std::string text = swf::dump_swf(*file, *tags, records);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    });
