#pragma once
// Matching a text against the white and black lists of the collector filters.

#include <string>
#include <string_view>
#include <vector>

namespace vexolt::sys {

// Whether checkStr passes a filter list of RE2 expressions, each matched anywhere in the
// text (no implicit anchoring), tried in list order; the first match decides.
//   flag true (white list): true when an expression matches; false for an empty list.
//   flag false (black list): false when an expression matches; true for an empty list.
// An expression that does not compile never matches; it is logged at ERROR once per
// process. Compiled expressions are kept, so a list costs its compilation once. Any
// thread.
bool CheckRegexpList(std::string_view checkStr, const std::vector<std::string>& regexpList, bool flag);

}  // namespace vexolt::sys
