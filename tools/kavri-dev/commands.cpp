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

bool parse_pair(std::string_view text, char separator, std::uint32_t& first, std::uint32_t& second) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return false;
    return parse_number(text.substr(0, at), first) && parse_number(text.substr(at + 1), second);
}

}  // namespace kavri_dev
