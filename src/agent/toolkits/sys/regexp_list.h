#pragma once
// Matching a text against the white and black lists of the collector filters.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace vexolt::sys {

// RE2 expressions compiled once each. An expression that does not compile is logged at
// ERROR once ("[sys][<where>] invalid <noun> "expr", it never matches: <reason>") and
// never matches. Any thread.
class RegexpCache {
 public:
  RegexpCache(std::string where, std::string noun) : where_(std::move(where)), noun_(std::move(noun)) {}
  // The compiled expression, or null when it does not compile.
  std::shared_ptr<const re2::RE2> Get(const std::string& expr);

 private:
  // Expressions come from the configuration or from hbs, so there are few of them; the
  // bound only keeps a changing stream of them from growing the cache without end.
  static constexpr size_t kMaxCached = 4096;
  const std::string where_, noun_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache_;
};

// Whether checkStr passes a filter list of RE2 expressions, each matched anywhere in the
// text (no implicit anchoring), tried in list order; the first match decides.
//   flag true (white list): true when an expression matches; false for an empty list.
//   flag false (black list): false when an expression matches; true for an empty list.
// An expression that does not compile never matches; it is logged at ERROR once per
// process. Compiled expressions are kept, so a list costs its compilation once. Any
// thread.
bool CheckRegexpList(std::string_view checkStr, const std::vector<std::string>& regexpList, bool flag);

}  // namespace vexolt::sys
