#pragma once
// A test suite sharing one ZooKeeper server: started before the suite's first test and
// stopped after its last. Derive the suite's fixture from ZkSuite<Fixture>.

#include <gtest/gtest.h>

#include "testing/zk_server.h"

namespace vexolt::testing {

template <typename Suite>
class ZkSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZkServer();
    absl::Status s = server_->Start();
    ASSERT_TRUE(s.ok()) << s;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline ZkServer* server_ = nullptr;
};

}  // namespace vexolt::testing
