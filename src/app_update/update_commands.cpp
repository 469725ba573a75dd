/*
 * Runs the blocking update work behind two commands and returns their failures as texts. Both
 * commands send that work through as_task. Installing goes in a fixed order: address check,
 * download and install, exit request.
 */
#include "app_update/update_commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "app_update/installer.hpp"

namespace kavriconverter_lib::app_update {

namespace {

// Runs a command's blocking work; an exception that escapes it becomes the command's error text.
template <class Work>
auto as_task(Work work) -> decltype(work()) {
    // The return type is declared as the work's own, so the handlers' std::unexpected converts to
    // either command's result.
    try {
        return work();
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("task failed: {}", error.what()));
    } catch (...) {
        return std::unexpected(std::string("task failed: unknown failure"));
    }
}

}  // namespace

std::expected<UpdateInfo, std::string> check_app_update_cmd(const UpdateConfig& config) {
    return as_task([&] { return check_update(config); });
}

std::expected<void, std::string> install_app_update(const std::string& download_url, const UpdateConfig& config,
                                                    const ExitRequest& exit_application) {
    // The prefix ends with "/", so an address in a sibling folder such as "/products2/" is refused
    // too.
    if (!download_url.starts_with(config.products_url()))
        return std::unexpected(outside_site_refusal(download_url));
    auto installed = as_task([&] { return download_and_install_update(download_url, config); });
    // A failed install must return here, or the application would be asked to exit without a
    // running installer.
    if (!installed) return installed;
    exit_application(0);
    return {};
}

}  // namespace kavriconverter_lib::app_update
