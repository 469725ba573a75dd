// The subcommand table of kavri-dev. Each subcommand lives in its own cmd_<name>.cpp and
// registers itself with a static Registration object, so adding one touches no other file.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri_dev {

struct Command {
    std::string name;
    std::string summary;
    std::function<int(const std::vector<std::string>&)> run;
};

std::vector<Command>& commands();

struct Registration {
    Registration(std::string name, std::string summary, std::function<int(const std::vector<std::string>&)> run) {
        commands().push_back({std::move(name), std::move(summary), std::move(run)});
    }
};

// Common helpers for subcommands.
int usage_error(const std::string& usage);

// The whole of `text` as a number, by the rules of std::from_chars.
template <class Number>
bool parse_number(std::string_view text, Number& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// "A-B" or "WxH": two numbers on either side of the first `separator`.
bool parse_pair(std::string_view text, char separator, std::uint32_t& first, std::uint32_t& second);

// The bytes of an SWF input through the program's SWF reader (regular files within the SWF size
// cap; a file without an SWF signature gives its first 8 bytes). On failure prints
// "{command}: cannot read {path}: {reason}" to standard error and gives none.
std::optional<std::vector<std::uint8_t>> read_swf_input(std::string_view command, const std::filesystem::path& path);

// The router's checks of an output against its input (not the input itself, no device, FIFO or
// socket). On failure prints "{command}: {error}" to standard error and gives false.
bool output_allowed(std::string_view command, const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace kavri_dev
