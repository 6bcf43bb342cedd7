#pragma once
// The data of a name node: one instance of a short name, as its ZooKeeper node holds it.

#include <string>

#include <absl/status/statusor.h>

#include "utils/nameservice/name_container.h"

namespace vexolt::nameservice {

// Decodes a name node's data. Errors for data that does not decode or lacks ip or port.
absl::StatusOr<NameNodeContent> ParseNameNode(const std::string& data);

}  // namespace vexolt::nameservice
