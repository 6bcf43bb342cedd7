// What the gRPC library costs on its own at the agent's cadence: one client channel with the
// agent's channel settings, one Update call with a 5 s deadline every `period` seconds, and
// nothing else. bench/footprint.sh runs it beside the agent so that its CPU and wake-ups show
// the floor under the agent's own figures.
//
//   grpc_idle_client <host:port> <period seconds>      (runs until killed)
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/grpc/grpc_cache.h"
#include "transfer.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s <host:port> <period seconds>\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  const auto period = std::chrono::seconds(std::atoi(argv[2]));
  // As the agent sets it at start; the channel is dialled the way the agent dials its own.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", /*overwrite=*/0);
  auto channel = vexolt::grpc::DialChannel(addr);
  if (!channel.ok()) {
    std::fprintf(stderr, "grpc_idle_client: %s\n", std::string(channel.status().message()).c_str());
    return 1;
  }
  auto stub = vexolt::Transfer::NewStub(*channel);
  for (;;) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    vexolt::TransferRequest req;
    vexolt::TransferResponse resp;
    grpc::Status st = stub->Update(&ctx, req, &resp);
    if (!st.ok()) std::fprintf(stderr, "grpc_idle_client: %s\n", st.error_message().c_str());
    std::this_thread::sleep_for(period);
  }
}
