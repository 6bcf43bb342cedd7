#pragma once
// Bounded first-in first-out queue between the collector groups and the packaging consumer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "agent/funcs/metric.h"
#include "common/profiled_mutex.h"

namespace vexolt::cache {

class ReceiveQueue {
 public:
  explicit ReceiveQueue(int capacity) : capacity_(capacity < 0 ? 0 : static_cast<size_t>(capacity)) {}

  // Puts one point, waiting while the queue is full. Returns false when stop was requested
  // before the point could be placed. A queue of capacity 0 hands points over directly to
  // a waiting taker.
  bool Put(funcs::MetricValue&& point, std::stop_token st);
  // Takes the next point, waiting while the queue is empty; nullopt on stop.
  std::optional<funcs::MetricValue> Take(std::stop_token st);
  // Takes up to max points (at least one; max 0 counts as 1) in order, waiting while the
  // queue is empty, and appends them to out. For every point taken, lens receives the
  // queue's length right after its removal. False on stop (nothing taken).
  bool TakeUpTo(size_t max, std::vector<funcs::MetricValue>& out, std::vector<size_t>& lens, std::stop_token st);
  // Current number of queued points.
  size_t Len() const;
  size_t Capacity() const { return capacity_; }
  // Takes every queued point without waiting (shutdown spooling).
  std::vector<funcs::MetricValue> Drain();
  // At process end: from now on Put never waits (the capacity no longer applies), so
  // producers hand over what they hold at once and a final Drain collects it.
  void Close();

 private:
  const size_t capacity_;
  mutable common::ProfiledMutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<funcs::MetricValue> items_;
  size_t waiting_takers_ = 0;
  size_t waiting_putters_ = 0;
  bool closed_ = false;
};

}  // namespace vexolt::cache
