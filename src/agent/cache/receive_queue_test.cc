/*
 * Exercises ReceiveQueue through its public calls: the lengths TakeUpTo reports after each
 * removal, a producer blocked on a full queue, the direct hand-over of a capacity-0 queue, and a
 * stop ending the waits on both sides.
 */
#include "agent/cache/receive_queue.h"

#include <thread>

#include <gtest/gtest.h>

namespace vexolt::cache {
namespace {

// Points differ only in their metric name "m<i>", which the tests use to check first-in first-out
// order.
funcs::MetricValue NumberedPoint(int i) {
  funcs::MetricValue p;
  p.set_metric("m" + std::to_string(i));
  return p;
}

TEST(ReceiveQueueTest, TakeUpToReportsLengthAfterEachRemoval) {
  ReceiveQueue q(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Put(NumberedPoint(i), {}));
  std::vector<funcs::MetricValue> out;
  std::vector<size_t> lens;
  ASSERT_TRUE(q.TakeUpTo(3, out, lens, {}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].metric(), "m0");
  EXPECT_EQ(out[2].metric(), "m2");
  // Five points are queued and three removed, so the length after each removal is 4, 3, then 2.
  EXPECT_EQ(lens, (std::vector<size_t>{4, 3, 2}));
  EXPECT_EQ(q.Len(), 2u);
}

TEST(ReceiveQueueTest, FullQueueBlocksProducerUntilTake) {
  ReceiveQueue q(1);
  ASSERT_TRUE(q.Put(NumberedPoint(0), {}));
  // Capacity 1 is already filled, so this Put waits until the first Take frees the place; the
  // jthread joins at the end of the scope.
  std::jthread producer([&] { EXPECT_TRUE(q.Put(NumberedPoint(1), {})); });
  auto first = q.Take({});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->metric(), "m0");
  auto second = q.Take({});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->metric(), "m1");
}

TEST(ReceiveQueueTest, QueueWithoutPlacesHandsOverToWaitingTaker) {
  ReceiveQueue q(0);
  std::jthread producer([&] { EXPECT_TRUE(q.Put(NumberedPoint(7), {})); });
  std::vector<funcs::MetricValue> out;
  std::vector<size_t> lens;
  // max is 10, but only one point can ever be queued here, so exactly one comes back.
  ASSERT_TRUE(q.TakeUpTo(10, out, lens, {}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].metric(), "m7");
  EXPECT_EQ(lens, (std::vector<size_t>{0}));
}

TEST(ReceiveQueueTest, StopEndsWaits) {
  ReceiveQueue q(0);
  std::stop_source stop;
  // No taker ever waits on q, so this Put can end only through the stop; the taker waits on a
  // separate empty queue.
  std::jthread producer([&] { EXPECT_FALSE(q.Put(NumberedPoint(1), stop.get_token())); });
  std::jthread taker([&] {
    ReceiveQueue empty(3);
    EXPECT_FALSE(empty.Take(stop.get_token()).has_value());
  });
  stop.request_stop();
}

}  // namespace
}  // namespace vexolt::cache
