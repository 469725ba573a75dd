// kavri-dev update-check [--site URL] [--ca FILE]: runs the update check against the built-in update
// site (or another one) and prints the UpdateInfo JSON. --ca trusts that CA bundle (test servers).
#include <fmt/format.h>

#include "app_update/update_check.hpp"
#include "commands.hpp"

namespace {

namespace up = kavriconverter_lib::app_update;

constexpr const char* kUsage = "update-check [--site URL] [--ca FILE]";

int run_update_check(const std::vector<std::string>& args) {
    up::UpdateConfig config = up::built_in_update_config();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--site" && i + 1 < args.size()) config.site = args[++i];
        else if (args[i] == "--ca" && i + 1 < args.size()) config.ca_file = std::filesystem::path(args[++i]);
        else return kavri_dev::usage_error(kUsage);
    }
    auto info = up::check_update(config);
    if (!info) {
        fmt::print(stderr, "update check failed: {}\n", info.error());
        return 1;
    }
    fmt::print("{}\n", up::update_info_to_json(*info));
    return 0;
}

kavri_dev::Registration reg("update-check", "check the update site's manifest for a newer version", run_update_check);

}  // namespace
