#pragma once
// Values setup derives from the environment before the core starts.

#include <string>

namespace talvenor::shell {

// "morquel Talvenor (Linux, ana)" from USER, else USERNAME; an unset or non-UTF-8 USER falls
// back, an empty one does not. Without a name: "morquel Talvenor (Linux)".
std::string device_name(const char* user, const char* username);

}  // namespace talvenor::shell
