/*
 * Loads the configuration file into a ConfigStore in steps that each return on failure: path
 * check, existence check, recording the path, bounded read, parse, then a single Replace. Because
 * Replace comes last, a failed load leaves the installed record alone. LoadConfig wraps this for
 * callers that end the process on failure.
 */
#include "agent/config/load.h"

#include <cstdio>
#include <cstdlib>

#include <absl/strings/str_cat.h>

#include "agent/config/process_exit.h"
#include "common/file.h"
#include "log/log.h"

namespace vexolt::config {
namespace {

// text, or its first kMaxEchoBytes (not cutting a UTF-8 sequence) and a note of the rest.
std::string CutEcho(absl::string_view text) {
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  size_t n = kMaxEchoBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return absl::StrCat(text.substr(0, n), "... (", text.size() - n, " bytes cut)");
}

}  // namespace

absl::Status LoadConfigInto(ConfigStore& store, const std::string& path) {
  if (path.empty()) {
    return absl::InvalidArgumentError("[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  if (!file::IsExist(path)) {
    return absl::NotFoundError(absl::StrCat("[ERROR][config][LoadConfig] config file: ", path,
                                            " is not existent. maybe you need `mv cfg.example.json cfg.json`"));
  }
  // Set before reading, so a failed read or parse still leaves the store naming this path.
  store.SetConfigFile(path);
  auto text = file::ReadRegularFile(path, kMaxConfigBytes);
  if (!text.ok()) {
    return absl::Status(text.status().code(), absl::StrCat("[ERROR][config][LoadConfig] read config file: ", path,
                                                           " fail: ", text.status().message()));
  }
  auto cfg = ParseConfig(*text);
  if (!cfg.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("[ERROR][config][LoadConfig] parse config file: ", path,
                                                   " fail: ", CutEcho(cfg.status().message())));
  }
  store.Replace(*std::move(cfg));
  return absl::OkStatus();
}

void LoadConfig(ConfigStore& store, const std::string& path, bool verbose) {
  if (absl::Status st = LoadConfigInto(store, path); !st.ok()) {
    VEXOLT_CONSOLE("{}", std::string(st.message()));
    ExitProcess(1);
  }
  if (verbose) VEXOLT_CONSOLE("[INFO][config][LoadConfig] read config file: {} success", path);
}

}  // namespace vexolt::config
