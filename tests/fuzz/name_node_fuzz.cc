// Fuzz target: the data of a name node in ZooKeeper. Decoded content has its ip and port
// and survives a round trip.

#include <string>

#include <google/protobuf/stubs/logging.h>

#include "fuzz/fuzz_common.h"
#include "utils/nameservice/name_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = vexolt::nameservice::ParseNameNode(std::string(vexolt::fuzz::AsText(data, size)));
  if (!c.ok()) return 0;
  vexolt::fuzz::Check(c->has_ip() && c->has_port(), "content without ip or port accepted");
  google::protobuf::LogSilencer quiet;  // an ip that is not UTF-8 is reported when written
  auto back = vexolt::nameservice::ParseNameNode(c->SerializeAsString());
  vexolt::fuzz::Check(back.ok() && back->ip() == c->ip() && back->port() == c->port(), "content does not round-trip");
  return 0;
}
