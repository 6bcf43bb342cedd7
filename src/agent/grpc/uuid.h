#pragma once
// Random (version 4) UUIDs for request session ids.

#include <string>

namespace vexolt::grpc {

// A new random version 4 UUID in canonical lower-case text (36 characters), drawn from the
// kernel's random source. Thread-safe.
std::string NewUUID();

}  // namespace vexolt::grpc
