/*
 * Reads a refresher's pause from the configuration. A value below 1 is replaced by the fallback,
 * which is also written into the live store. IntervalPause wraps this reading in a closure used as
 * Sampler::Pause, which is asked again after every step.
 */
#include "agent/funcs/collector.h"

namespace vexolt::funcs {

std::chrono::seconds ConfiguredPause(config::ConfigStore* store, const config::ConfigPtr& snapshot,
                                     const std::function<int&(config::GlobalConfig&)>& field, int fallback,
                                     int divisor) {
  // With no store the snapshot is read; a null snapshot counts as 0, so the fallback applies.
  const config::ConfigPtr current = store != nullptr ? store->Get() : snapshot;
  // Only read here: the selector hands out a reference for the write below as well.
  int value = current ? field(const_cast<config::GlobalConfig&>(*current)) : 0;
  if (value < 1) {
    value = fallback;
    if (store != nullptr) {
      store->Update([&](config::GlobalConfig& c) {
        // The value is checked again inside the update, so a valid value written in the meantime
        // is kept.
        if (field(c) < 1) field(c) = fallback;
      });
    }
  }
  // Integer division: 10 with divisor 3 gives 3 s; a value below the divisor gives 0 s.
  return std::chrono::seconds(value / divisor);
}

std::function<std::chrono::seconds()> IntervalPause(const CollectorEnv& env,
                                                   std::function<int&(config::GlobalConfig&)> field,
                                                   int fallback, int divisor) {
  // Everything is captured by value, so each call reads the configuration afresh.
  return [store = env.store, snapshot = env.config, field = std::move(field), fallback, divisor] {
    return ConfiguredPause(store, snapshot, field, fallback, divisor);
  };
}

}  // namespace vexolt::funcs
