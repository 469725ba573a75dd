#include "commands.hpp"

#include <fmt/format.h>

namespace kavri_dev {

std::vector<Command>& commands() {
    static std::vector<Command> table;
    return table;
}

int usage_error(const std::string& usage) {
    fmt::print(stderr, "usage: kavri-dev {}\n", usage);
    return 2;
}

}  // namespace kavri_dev
