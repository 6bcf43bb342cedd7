#pragma once
// For the pipeline's tests and benchmarks: the real transfer client talking to two
// in-process sinks on 127.0.0.1, one for the main group (transfer.addr) and one for the
// gray group (the name service's "transfergray").

#include <functional>
#include <memory>
#include <stdexcept>

#include "agent/config/config.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/sender.h"
#include "sink/sink_server.h"

namespace vexolt::cache {

class TestUpstream {
 public:
  explicit TestUpstream(bool keep_requests = true);
  ~TestUpstream();

  // Changes the configuration the client and the pipeline read.
  void Configure(const std::function<void(config::GlobalConfig&)>& fn) { cfg_.Update(fn); }

  config::ConfigStore& cfg() { return cfg_; }
  grpc::Sender& sender();
  grpc::TransferCounters& counters() { return counters_; }
  sink::SinkServer& sink() { return *sink_; }
  sink::SinkServer& gray_sink() { return *gray_sink_; }

 private:
  struct Client;
  config::ConfigStore cfg_;
  grpc::TransferCounters counters_;
  std::unique_ptr<sink::SinkServer> sink_;
  std::unique_ptr<sink::SinkServer> gray_sink_;
  std::unique_ptr<Client> client_;
};

}  // namespace vexolt::cache
