/*
 * Turns two build-time macros into the update configuration and derives the products folder from
 * the site.
 */
#include "app_update/update_config.hpp"

#ifndef KAVRI_UPDATE_SITE
#define KAVRI_UPDATE_SITE ""
#endif
#ifndef KAVRI_UPDATE_PUBLIC_KEY
#define KAVRI_UPDATE_PUBLIC_KEY ""
#endif

namespace kavriconverter_lib::app_update {

// Adds its own slash, so a site ending in "/" would give "//products/".
std::string UpdateConfig::products_url() const { return site + "/products/"; }

std::string site_without_trailing_slash(std::string site) {
    while (site.ends_with('/')) site.pop_back();
    return site;
}

UpdateConfig built_in_update_config() {
    return UpdateConfig{.site = site_without_trailing_slash(KAVRI_UPDATE_SITE), .public_key_hex = KAVRI_UPDATE_PUBLIC_KEY};
}

}  // namespace kavriconverter_lib::app_update
