// Fuzz target: the configuration file. A record that parses must give the same record
// when its own JSON form is parsed again.

#include "agent/config/load.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = vexolt::config::ParseConfig(vexolt::fuzz::AsText(data, size));
  if (!cfg.ok()) return 0;
  const std::string json = vexolt::config::ConfigToJson(*cfg);
  auto again = vexolt::config::ParseConfig(json);
  vexolt::fuzz::Check(again.ok(), "the JSON form of a parsed record does not parse");
  vexolt::fuzz::Check(vexolt::config::ConfigToJson(*again) == json, "the JSON form does not read back the same");
  return 0;
}
