// kavri-dev swf-info FILE: prints the SwfInfo JSON of an SWF file.
#include <fmt/format.h>

#include "commands.hpp"
#include "engine/document/swf_runtime.hpp"
#include "job.hpp"

namespace {

// Takes exactly one argument. A wrong count returns the status of usage_error, which is 2, while a
// failed read or a failed conversion to JSON returns 1, with the message on standard error and
// nothing on standard output.
kavri_dev::Registration reg("swf-info", "print the SwfInfo JSON of FILE", [](const std::vector<std::string>& args) {
    if (args.size() != 1) return kavri_dev::usage_error("swf-info FILE");
    auto info = kavriconverter_lib::engine::read_swf_info(args[0]);
    if (!info) {
        fmt::print(stderr, "{}\n", info.error().to_string());
        return 1;
    }
    auto text = kavriconverter_lib::swf_info_to_json(*info);
    if (!text) {
        fmt::print(stderr, "{}\n", text.error());
        return 1;
    }
    fmt::print("{}\n", *text);
    return 0;
});

}  // namespace
