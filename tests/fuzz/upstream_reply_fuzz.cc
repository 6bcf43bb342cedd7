// Fuzz target: the upstream replies as the clients read them. The first byte picks the
// reply (Update, StringUpdate, HeartbeatAlive, KernelLogConf), the rest is its wire form.
// A decoded reply is rendered the way the clients log it (the text must be JSON); the
// kernel-log keywords are installed and searched for, as the monitor does.

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "agent/config/klog_conf.h"
#include "agent/grpc/render.h"
#include "agent/toolkits/sys/klog.h"
#include "fuzz/fuzz_common.h"
#include "transfer.pb.h"

namespace {

void CheckJsonText(const std::string& text) {
  vexolt::fuzz::Check(nlohmann::json::accept(text), "a rendered reply is not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Text fields that are not UTF-8 are reported by the library on standard error.
  google::protobuf::LogSilencer quiet;
  const void* wire = data + 1;
  const int n = static_cast<int>(size - 1);
  switch (data[0] % 4) {
    case 0: {
      vexolt::TransferResponse r;
      if (r.ParseFromArray(wire, n)) CheckJsonText(vexolt::grpc::TransferResponseJson(r));
      break;
    }
    case 1: {
      vexolt::TransferStringResponse r;
      if (r.ParseFromArray(wire, n)) CheckJsonText(vexolt::grpc::TransferStringResponseJson(r));
      break;
    }
    case 2: {
      vexolt::HeartbeatAliveResponse r;
      if (r.ParseFromArray(wire, n)) CheckJsonText(vexolt::grpc::HeartbeatAliveResponseJson(r));
      break;
    }
    default: {
      vexolt::KernelLogConfResponse r;
      if (!r.ParseFromArray(wire, n)) break;
      vexolt::config::KlogConfCache cache;
      const int installed = cache.UpdateKlogConfCache(r);
      auto items = cache.GetItems();
      vexolt::fuzz::Check(installed == r.klogconfs_size() && static_cast<int>(items->size()) == installed,
                          "keywords installed other than the reply's");
      if (!items->empty()) {
        (void)vexolt::sys::errorKeywordMatch("EXT4-fs error (device sda1): Out of memory: Killed process 4242", *items);
      }
      break;
    }
  }
  return 0;
}
