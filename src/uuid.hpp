// Random (version 4) UUIDs as lower-case hyphenated text.
#pragma once

#include <string>

namespace kavriconverter_lib {

std::string new_uuid_v4();

}  // namespace kavriconverter_lib
