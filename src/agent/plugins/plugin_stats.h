#pragma once
// Statistics of plugins for the management API. This agent runs no plugin, so the maps stay
// empty and PluginProcesNum stays 0; they exist so that the API answers with its full form.

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace vexolt::plugins {

class PluginStats {
 public:
  using Map = std::map<std::string, int64_t>;

  // Copies of the maps, each taken under its own lock. Any thread.
  Map GetCurrentLatencyMap() const { return Copy(latency_mu_, current_latency_); }
  Map GetMaxLantencyMap() const { return Copy(max_mu_, max_latency_); }
  Map GetFailedNumMap() const { return Copy(failed_mu_, failed_num_); }

  std::atomic<int64_t> PluginProcesNum{0};  // points produced by plugins

 private:
  static Map Copy(std::shared_mutex& mu, const Map& m) {
    std::shared_lock lk(mu);
    return m;
  }
  mutable std::shared_mutex latency_mu_, max_mu_, failed_mu_;
  Map current_latency_, max_latency_, failed_num_;
};

}  // namespace vexolt::plugins
