#pragma once
// Registry gauges of the connections that the pools dialled: "transfer_connections_create"
// and "heartbeat_connections_create", each with one series under the label "connections".

#include <cstdint>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace vexolt::grpc {

class ConnGauges {
 public:
  // Creates both gauge vectors in registry, which must outlive this object.
  explicit ConnGauges(prometheus::Registry& registry);

  // Sets the series "TransferCreate" / "HbsCreate" (created on first use).
  void SetTransferCreate(int64_t v);
  void SetHbsCreate(int64_t v);

  prometheus::Family<prometheus::Gauge>& TransferConnCreateNums;
  prometheus::Family<prometheus::Gauge>& HbsConnCreateNums;
};

}  // namespace vexolt::grpc
