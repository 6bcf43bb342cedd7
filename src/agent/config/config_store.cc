/*
 * Keeps the current GlobalConfig as a shared pointer to an immutable record. Readers copy the
 * pointer under read_mu_. Writers build the next record outside that lock and swap it in, while
 * writer_mu_ serialises writers and guards config_file_.
 */
#include "agent/config/config.h"

namespace vexolt::config {

ConfigStore::ConfigStore() : current_(std::make_shared<const GlobalConfig>()) {}

ConfigStore::ConfigStore(GlobalConfig initial)
    : current_(std::make_shared<const GlobalConfig>(std::move(initial))) {}

ConfigPtr ConfigStore::Get() const {
  std::lock_guard lk(read_mu_);
  return current_;
}

void ConfigStore::Replace(GlobalConfig cfg) {
  std::lock_guard lk(writer_mu_);
  auto next = std::make_shared<const GlobalConfig>(std::move(cfg));
  std::lock_guard rlk(read_mu_);
  current_ = std::move(next);
}

void ConfigStore::Update(const std::function<void(GlobalConfig&)>& fn) {
  std::lock_guard lk(writer_mu_);
  // Holding writer_mu_ across the read, the edit and the swap keeps concurrent Update calls from
  // losing each other's edits.
  GlobalConfig copy = *Get();
  fn(copy);
  auto next = std::make_shared<const GlobalConfig>(std::move(copy));
  std::lock_guard rlk(read_mu_);
  current_ = std::move(next);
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
