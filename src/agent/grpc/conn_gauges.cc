/*
 * Registers two gauge families in the given registry at construction and keeps references to them.
 * Each setter writes one fixed-labelled series, converting the int64 count to double.
 */
#include "agent/grpc/conn_gauges.h"

namespace vexolt::grpc {

ConnGauges::ConnGauges(prometheus::Registry& registry)
    : TransferConnCreateNums(prometheus::BuildGauge()
                                 .Name("transfer_connections_create")
                                 .Help("connections create nums")
                                 .Register(registry)),
      HbsConnCreateNums(prometheus::BuildGauge()
                            .Name("heartbeat_connections_create")
                            .Help("connections create nums")
                            .Register(registry)) {}

void ConnGauges::SetTransferCreate(int64_t v) {
  // Add with an already used label set returns that series, so each call overwrites the value
  // rather than adding a series.
  TransferConnCreateNums.Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(v));
}

void ConnGauges::SetHbsCreate(int64_t v) {
  HbsConnCreateNums.Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(v));
}

}  // namespace vexolt::grpc
