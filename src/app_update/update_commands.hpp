// The bodies of the update commands check_app_update_cmd and install_app_update. They run on a
// worker of the command pool and fail with plain texts (no error-kind prefix).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app_update/update_check.hpp"
#include "app_update/update_config.hpp"

namespace kavriconverter_lib::app_update {

// Asks the application to exit with the given code.
using ExitRequest = std::function<void(int exit_code)>;

// check_update; anything that escapes it fails the command with its description.
std::expected<UpdateInfo, std::string> check_app_update_cmd(const UpdateConfig& config);

// Refuses an address that does not begin with the site's products folder before any network access,
// runs download_and_install_update and, once the installer runs, asks the application to exit
// with code 0.
std::expected<void, std::string> install_app_update(const std::string& download_url, const UpdateConfig& config,
                                                    const ExitRequest& exit_application);

}  // namespace kavriconverter_lib::app_update
