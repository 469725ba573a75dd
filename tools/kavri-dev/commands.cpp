/*
 * Keeps the table that subcommands join during static initialization and main searches later, plus
 * shared argument and path checks; the path checks print their own errors, so callers just return
 * 1.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include "engine/document/swf_runtime.hpp"
#include "engine/pipeline/run_control.hpp"
#include "text.hpp"

namespace kavri_dev {

std::vector<Command>& commands() {
    // Built on the first call, because Registration constructors in other source files may run
    // before this file's own globals would be initialized.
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
    // "10-x" returns false with `first` already set to 10; "1-2-3" fails because "2-3" is not
    // wholly a number.
    return parse_number(text.substr(0, at), first) && parse_number(text.substr(at + 1), second);
}

std::optional<std::vector<std::uint8_t>> read_swf_input(std::string_view command, const std::filesystem::path& path) {
    auto file = kavriconverter_lib::engine::read_swf_file_bytes(path);
    if (!file) {
        fmt::print(stderr, "{}: cannot read {}: {}\n", command, kavriconverter_lib::text::path_display(path),
                   file.error());
        return std::nullopt;
    }
    return std::move(file->bytes);
}

bool output_allowed(std::string_view command, const std::filesystem::path& input, const std::filesystem::path& output) {
    auto allowed = kavriconverter_lib::engine::check_output_path(input, output);
    if (!allowed) fmt::print(stderr, "{}: {}\n", command, allowed.error().to_string());
    return allowed.has_value();
}

}  // namespace kavri_dev
