/*
 * Looks a built-in command up in the fixed grant by exact, case-sensitive comparison of the whole
 * name.
 */
#include "app/app_config.hpp"

#include <algorithm>

namespace kavriconverter_lib::app {

bool is_builtin_permitted(std::string_view command) {
    return std::find(kPermittedBuiltins.begin(), kPermittedBuiltins.end(), command) != kPermittedBuiltins.end();
}

}  // namespace kavriconverter_lib::app
