// The subcommand table of kavri-dev. Each subcommand lives in its own cmd_<name>.cpp and
// registers itself with a static Registration object, so adding one touches no other file.
#pragma once

#include <functional>
#include <string>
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

}  // namespace kavri_dev
