/*
 * Checks the blocking, closing and delivery rules of the channel with real threads. A short sleep
 * gives a sender time to block; a slow start can't make those checks fail, since the flag is set
 * only after Send returns.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostcli::util {
namespace {

TEST(ChannelTest, WithoutCapacitySendWaitsForAReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // Nobody has received: the sender must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  int v = 0;
  ASSERT_TRUE(ch.Receive(&v));
  EXPECT_EQ(v, 7);
  // Receive may return before the sender has stored its flag, so the join must come before the
  // check.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, WithCapacitySendWaitsOnlyWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  std::atomic<bool> third{false};
  std::thread sender([&] {
    ch.Send(3);
    third = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third.load());
  int v = 0;
  ASSERT_TRUE(ch.Receive(&v));
  EXPECT_EQ(v, 1);
  sender.join();
  // Closing only after the join guarantees that 3 is already queued; a Send still waiting at Close
  // would drop it.
  ch.Close();
  // Items sent before Close are still received, in order; then the end.
  ASSERT_TRUE(ch.Receive(&v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(ch.Receive(&v));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(ch.Receive(&v));
  EXPECT_FALSE(ch.Send(4));
}

TEST(ChannelTest, CloseReleasesAWaitingSenderWithoutCapacity) {
  Channel<int> ch(0);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(1) ? 1 : 0; });
  // If Close wins the race Send finds the channel closed and also returns false, so the result is
  // 0 either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  int v;
  EXPECT_FALSE(ch.Receive(&v));
}

TEST(ChannelTest, EveryItemReceivedOnceByManyReceivers) {
  for (size_t capacity : {0, 3}) {
    Channel<int> ch(capacity);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < 4; ++i) {
      receivers.emplace_back([&] {
        int v;
        while (ch.Receive(&v)) {
          sum += v;
          ++count;
        }
      });
    }
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(ch.Send(i));
    // With capacity 3, items may still be queued here and the receivers drain them before they
    // stop.
    ch.Close();
    for (std::thread& t : receivers) t.join();
    EXPECT_EQ(count.load(), 1000) << capacity;
    // 1000 * 1001 / 2 = 500500; together with the count this exposes a lost or repeated item.
    EXPECT_EQ(sum.load(), 500500) << capacity;
  }
}

}  // namespace
}  // namespace ostcli::util
