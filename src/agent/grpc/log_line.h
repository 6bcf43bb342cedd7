#pragma once
// Large log lines built in place: the request lines of the transfer client carry whole
// batches (about 150 bytes a point), so they are written into a per-thread buffer that is
// reused from call to call instead of being formatted into fresh allocations.

#include <string>

#include "log/log.h"
#include "transfer.pb.h"

namespace vexolt::grpc {

// Writes one line at level whose text fill(std::string*) appends, only when lines of that
// level are written.
template <typename Fill>
void LogLargeLine(log::Level level, Fill&& fill) {
  if (!log::internal::Admit(level)) return;
  thread_local std::string line;
  line.clear();
  fill(&line);
  log::internal::Emit(level, line);
  if (line.capacity() > (size_t{4} << 20)) std::string().swap(line);  // keep no huge buffer
}

// "<prefix><addr>,body: <text form of req>" at INFO level.
void LogRequestText(std::string_view prefix, std::string_view addr, const ::vexolt::TransferRequest& req);

}  // namespace vexolt::grpc
