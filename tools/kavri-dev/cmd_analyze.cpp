// kavri-dev analyze FILE: prints the compatibility analysis of an SWF file as JSON.
#include <fmt/format.h>

#include "commands.hpp"
#include "engine/document/swf_analyzer.hpp"

namespace {

// Constructed during static initialisation with the command's name, help text and handler; the
// handler's return value is 0 only after the JSON was printed.
kavri_dev::Registration reg("analyze", "print the SWF compatibility analysis JSON of FILE",
                            [](const std::vector<std::string>& args) {
                                if (args.size() != 1) return kavri_dev::usage_error("analyze FILE");
                                auto analysis = kavriconverter_lib::engine::analyze_file(args[0]);
                                if (!analysis) {
                                    // Errors go to stderr, so stdout carries JSON or nothing and
                                    // can be piped on.
                                    fmt::print(stderr, "{}\n", analysis.error());
                                    return 1;
                                }
                                fmt::print("{}\n", analysis->to_json().dump());
                                return 0;
                            });

}  // namespace
