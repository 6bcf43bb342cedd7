/*
 * Decides whether a text passes a white or black list of RE2 expressions. Each expression is
 * compiled through one process-wide, mutex-guarded cache shared by all callers. An expression that
 * does not compile is cached as null, so it is logged when compiled and then skipped.
 */
#include "agent/toolkits/sys/regexp_list.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "log/log.h"

namespace vexolt::sys {

std::shared_ptr<const RE2> RegexpCache::Get(const std::string& expr) {
  std::lock_guard lk(mu_);
  if (auto it = cache_.find(expr); it != cache_.end()) return it->second;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  std::shared_ptr<const RE2> entry;
  if (re->ok()) {
    entry = std::move(re);
  } else {
    log::ERRORF("[sys][{}] invalid {} {:?}, it never matches: {}", where_, noun_, expr, re->error());
  }
  // When the bound is reached the whole cache is dropped. Later expressions are compiled again,
  // and an invalid one is logged again.
  if (cache_.size() >= kMaxCached) cache_.clear();
  cache_.emplace(expr, entry);
  return entry;
}

namespace {

RegexpCache& Cache() {
  // Used by collector threads until exit.
  static RegexpCache* cache = new RegexpCache("CheckRegexpList", "expression");
  return *cache;
}

}  // namespace

bool CheckRegexpList(std::string_view checkStr, const std::vector<std::string>& regexpList, bool flag) {
  for (const std::string& expr : regexpList) {
    std::shared_ptr<const RE2> re = Cache().Get(expr);
    if (re && RE2::PartialMatch(checkStr, *re)) return flag;
  }
  return !flag;
}

}  // namespace vexolt::sys
