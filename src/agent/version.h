#pragma once
// The agent's version and the source revision it was built from.

#include <string_view>

namespace vexolt::agent {

inline constexpr std::string_view kVersion = "2.3.1";

// The 40-hex-digit git revision of the build; 40 zeros when built outside git.
std::string_view CommitNo();

}  // namespace vexolt::agent
