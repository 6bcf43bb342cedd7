#include "utils/nameservice/name_node.h"

#include <google/protobuf/stubs/logging.h>

namespace vexolt::nameservice {

absl::StatusOr<NameNodeContent> ParseNameNode(const std::string& data) {
  NameNodeContent c;
  // The library reports text fields that are not UTF-8 on standard error; node data is
  // outside input, so that report is kept off the console (the ip is used as given).
  google::protobuf::LogSilencer quiet;
  if (!c.ParsePartialFromString(data)) return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
  if (!c.IsInitialized()) {
    return absl::InvalidArgumentError("proto: required field not set: " + c.InitializationErrorString());
  }
  return c;
}

}  // namespace vexolt::nameservice
