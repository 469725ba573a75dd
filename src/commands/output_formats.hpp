// The output formats offered to the page, in the order of its format menu.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace kavriconverter_lib::commands {

// 17 objects with the texts "ext", "id" and "name" (free objects: keys written sorted).
std::vector<nlohmann::json> output_formats();

}  // namespace kavriconverter_lib::commands
