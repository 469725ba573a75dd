// kavri-dev: runs one piece of the core on real files. Thin: parses arguments, calls the library.
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands.hpp"

namespace {

void print_help() {
    fmt::print("usage: kavri-dev <command> [args...]\n\ncommands:\n");
    for (const auto& c : kavri_dev::commands()) fmt::print("  {:<12} {}\n", c.name, c.summary);
    fmt::print("  {:<12} {}\n", "--help", "show this help");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_help();
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& c : kavri_dev::commands())
        if (c.name == argv[1]) return c.run(args);
    fmt::print(stderr, "kavri-dev: unknown command '{}'\n", argv[1]);
    print_help();
    return 2;
}
