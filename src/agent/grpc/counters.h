/*
 * Holds the agent's transfer, third-party and heartbeat counters as plain atomics with no lock.
 * Every field starts at 0, and RaiseMax from common is made available in this namespace.
 */
#pragma once
// Counters of the transfer client and the heartbeat; one instance per agent.

#include <atomic>
#include <cstdint>

#include "common/atomic_max.h"

namespace vexolt::grpc {

// Each field is a separate std::atomic<int64_t>, so each can be updated from several threads, but
// two fields are never updated together atomically.
struct TransferCounters {
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
};

using common::RaiseMax;

}  // namespace vexolt::grpc
