#include "app_update/update_config.hpp"

#ifndef KAVRI_UPDATE_SITE
#define KAVRI_UPDATE_SITE ""
#endif
#ifndef KAVRI_UPDATE_PUBLIC_KEY
#define KAVRI_UPDATE_PUBLIC_KEY ""
#endif

namespace kavriconverter_lib::app_update {

std::string UpdateConfig::products_url() const { return site + "/products/"; }

UpdateConfig built_in_update_config() {
    std::string site = KAVRI_UPDATE_SITE;
    while (site.ends_with('/')) site.pop_back();
    return UpdateConfig{.site = std::move(site), .public_key_hex = KAVRI_UPDATE_PUBLIC_KEY};
}

}  // namespace kavriconverter_lib::app_update
