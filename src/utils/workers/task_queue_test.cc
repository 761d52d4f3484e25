#include "utils/workers/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace crv::utils::workers {
namespace {

TEST(TaskQueueTest, RunsInOrderAndCloseDrainsWhatIsQueued) {
  std::vector<int> done;
  std::atomic<bool> release{false};
  TaskQueue<int> q(2, [&](int& v) {
    while (!release) std::this_thread::yield();
    done.push_back(v);
  });
  // Five items through a queue of two: the puts beyond it wait for the task, none is lost.
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.Put(i));
  });
  release = true;
  producer.join();
  q.Close();
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(q.Put(9));
}

}  // namespace
}  // namespace crv::utils::workers
