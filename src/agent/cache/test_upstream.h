#pragma once
// For the pipeline's tests and benchmarks: the real transfer client (with its pool and the
// name service's container) talking to two in-process sinks on 127.0.0.1, one for the main
// group (transfer.addr) and one for the gray group ("transfergray").

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <prometheus/registry.h>

#include "agent/config/config.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/transfer_client.h"
#include "common/clock.h"
#include "sink/sink_server.h"
#include "utils/nameservice/name_container.h"

namespace vexolt::cache {

class TestUpstream {
 public:
  explicit TestUpstream(bool keep_requests = true)
      : sink_(Options(keep_requests)), gray_sink_(Options(keep_requests)) {
    if (!sink_.Start().ok() || !gray_sink_.Start().ok()) throw std::runtime_error("sink did not start");
    cfg_.Update([&](config::GlobalConfig& c) {
      c.Ip = "127.0.0.2";
      c.Transfer.Addr = sink_.address();
      c.Transfer.Timeout = 5;
      c.Transfer.Token = config::kDefaultUploadToken;
    });
    nameservice::NameNodeContent gray;
    gray.set_ip("127.0.0.1");
    gray.set_port(static_cast<uint32_t>(gray_sink_.port()));
    names_.SetNameBatch("transfergray", {"/vexolt/transfergray/node0"}, {gray});
  }
  ~TestUpstream() {
    gray_sink_.Stop();
    sink_.Stop();
  }
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  // Changes the configuration that the client and the pipeline read.
  void Configure(const std::function<void(config::GlobalConfig&)>& fn) { cfg_.Update(fn); }

  config::ConfigStore& cfg() { return cfg_; }
  grpc::Sender& sender() { return client_; }
  grpc::TransferCounters& counters() { return counters_; }
  sink::SinkServer& sink() { return sink_; }
  sink::SinkServer& gray_sink() { return gray_sink_; }

 private:
  static sink::SinkOptions Options(bool keep_requests) {
    sink::SinkOptions o;
    o.keep_requests = keep_requests;
    return o;
  }

  config::ConfigStore cfg_;
  grpc::TransferCounters counters_;
  nameservice::NameContainer names_;
  prometheus::Registry registry_;
  grpc::ConnGauges gauges_{registry_};
  grpc::GrpcCache pool_{names_, cfg_, common::SystemClock()};
  grpc::TransferClient client_{cfg_, names_, pool_, counters_, gauges_};
  sink::SinkServer sink_;
  sink::SinkServer gray_sink_;
};

}  // namespace vexolt::cache
