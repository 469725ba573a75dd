// Where updates come from and who signs them: the update site's address and the Ed25519 public key
// of its installers, both fixed when the program is built (KAVRI_UPDATE_SITE,
// KAVRI_UPDATE_PUBLIC_KEY). Tests build their own configuration for a loopback site; under
// automation the site may be replaced (app/automation.hpp), never the key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavriconverter_lib::app_update {

struct UpdateConfig {
    // "https://host[:port]", without a trailing "/".
    std::string site;
    // The installers' Ed25519 public key as 64 hex digits; empty when none is configured.
    std::string public_key_hex;
    // Trusts this CA bundle in place of the system store (tests with their own CA).
    std::optional<std::filesystem::path> ca_file{};

    // The site's products folder: site + "/products/".
    std::string products_url() const;
};

// The configuration the program was built with.
UpdateConfig built_in_update_config();

// `site` without its trailing "/"s, the form UpdateConfig::site holds.
std::string site_without_trailing_slash(std::string site);

}  // namespace kavriconverter_lib::app_update
