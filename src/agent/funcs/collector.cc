#include "agent/funcs/collector.h"

namespace vexolt::funcs {

std::function<std::chrono::seconds()> IntervalPause(const CollectorEnv& env,
                                                   std::function<int&(config::GlobalConfig&)> field,
                                                   int fallback, int divisor) {
  return [store = env.store, snapshot = env.config, field = std::move(field), fallback, divisor] {
    const config::ConfigPtr current = store != nullptr ? store->Get() : snapshot;
    // Only read here: the selector hands out a reference for the write below as well.
    int value = field(const_cast<config::GlobalConfig&>(*current));
    if (value < 1) {
      value = fallback;
      if (store != nullptr) store->Update([&](config::GlobalConfig& c) { field(c) = fallback; });
    }
    return std::chrono::seconds(value / divisor);
  };
}

}  // namespace vexolt::funcs
