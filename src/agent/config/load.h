#pragma once
// Reading the configuration file into a GlobalConfig, and writing a record back as JSON.

#include <cstddef>
#include <string>
#include <string_view>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include "agent/config/config.h"

namespace vexolt::config {

// Parses the JSON text into a fresh record. Keys match fields without regard to letter
// case at every level (an exact match wins over a folded one); unknown keys are ignored;
// missing keys leave empty text, 0, false or an empty list, and a missing section an empty
// section. A value of the wrong type (a "listen_port" given as text, a fraction for an
// integer, a number out of range) fails with a message naming the field. A missing or
// empty "transfer.token" gives kDefaultUploadToken.
absl::StatusOr<GlobalConfig> ParseConfig(std::string_view json);

// The record as compact JSON: the file's keys, sections nested, fields in the file's
// documented order. The upload token is a secret and is left out. "<", ">" and "&" are
// written as \u escapes so the text can be embedded in HTML safely.
std::string ConfigToJson(const GlobalConfig& cfg);

// Largest configuration file read; anything larger is refused before reading.
inline constexpr size_t kMaxConfigBytes = size_t{64} << 20;
// Longest piece of the file's text quoted in a message (a parse error quotes the text it
// stopped at); longer quotes are cut.
inline constexpr size_t kMaxEchoBytes = 300;

// Loads path into store: checks the path, sets the store's ConfigFile, reads (only a
// regular file of at most kMaxConfigBytes; a FIFO or a device is refused without waiting),
// parses and installs the record. On failure nothing is installed and the status message is exactly
// the console text of the failure, for example
//   "[ERROR][config][LoadConfig] parse config file: /etc/cfg.json fail: <error>".
absl::Status LoadConfigInto(ConfigStore& store, const std::string& path);

// LoadConfigInto for start-up and reload: a failure is printed on the console log and
// ends the process with status 1. With verbose, success prints
// "[INFO][config][LoadConfig] read config file: <path> success" on the console log.
void LoadConfig(ConfigStore& store, const std::string& path, bool verbose);

}  // namespace vexolt::config
