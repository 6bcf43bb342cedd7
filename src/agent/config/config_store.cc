#include "agent/config/config.h"

namespace vexolt::config {

ConfigStore::ConfigStore() : current_(std::make_shared<const GlobalConfig>()) {}

ConfigStore::ConfigStore(GlobalConfig initial)
    : current_(std::make_shared<const GlobalConfig>(std::move(initial))) {}

ConfigPtr ConfigStore::Get() const { return current_.load(std::memory_order_acquire); }

void ConfigStore::Replace(GlobalConfig cfg) {
  std::lock_guard lk(writer_mu_);
  current_.store(std::make_shared<const GlobalConfig>(std::move(cfg)), std::memory_order_release);
}

void ConfigStore::Update(const std::function<void(GlobalConfig&)>& fn) {
  std::lock_guard lk(writer_mu_);
  GlobalConfig copy = *current_.load(std::memory_order_acquire);
  fn(copy);
  current_.store(std::make_shared<const GlobalConfig>(std::move(copy)), std::memory_order_release);
}

std::string ConfigStore::ConfigFile() const {
  std::lock_guard lk(writer_mu_);
  return config_file_;
}

void ConfigStore::SetConfigFile(std::string path) {
  std::lock_guard lk(writer_mu_);
  config_file_ = std::move(path);
}

}  // namespace vexolt::config
