// The read gate: reads beyond its slots wait, are let in in the order they
// came, and a read whose call stops while it waits leaves the queue without
// taking a slot from the reads behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "server/codes.h"
#include "server/services/call.h"

namespace ostcli::server {
namespace {

class Flag final : public store::StopCheck {
 public:
  bool Stopped() override { return stopped.load(); }
  Error Reason() override { return Error::WithCode(kCancelled, "stopped"); }
  std::atomic<bool> stopped{false};
};

// Waits until the gate has n reads queued.
void waitForQueue(ReadGate& gate, int n) {
  while (gate.Waiting() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ReadGateTest, WaitingReadsAreLetInInTheOrderTheyCame) {
  // One slot: each read is alone inside, so the order they note is the
  // order they were let in.
  ReadGate gate(1);
  Flag never;
  ASSERT_TRUE(gate.Enter(never));

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      EXPECT_TRUE(gate.Enter(never));
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      gate.Leave();
    });
    // Each reader is queued before the next one starts.
    waitForQueue(gate, i + 1);
  }
  gate.Leave();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  // The slot is free again.
  EXPECT_TRUE(gate.Enter(never));
  EXPECT_EQ(gate.Waiting(), 0);
}

TEST(ReadGateTest, ReadsUpToTheSlotsRunTogether) {
  ReadGate gate(3);
  Flag never;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.Enter(never));
  EXPECT_EQ(gate.Waiting(), 0);
  std::atomic<bool> fourth_in{false};
  std::thread fourth([&] {
    EXPECT_TRUE(gate.Enter(never));
    fourth_in = true;
  });
  waitForQueue(gate, 1);
  EXPECT_FALSE(fourth_in.load());
  gate.Leave();
  fourth.join();
  EXPECT_TRUE(fourth_in.load());
}

TEST(ReadGateTest, AStoppedWaitLeavesTheQueueWithoutASlot) {
  ReadGate gate(1);
  Flag never, stop;
  ASSERT_TRUE(gate.Enter(never));

  std::atomic<int> result{-1};
  std::thread stopped([&] { result = gate.Enter(stop) ? 1 : 0; });
  waitForQueue(gate, 1);
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    EXPECT_TRUE(gate.Enter(never));
    second_in = true;
  });
  waitForQueue(gate, 2);

  stop.stopped = true;
  stopped.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(gate.Waiting(), 1);
  EXPECT_FALSE(second_in.load());

  // The one slot goes to the read still waiting, not to the one that left.
  gate.Leave();
  second.join();
  EXPECT_TRUE(second_in.load());
  gate.Leave();
  EXPECT_TRUE(gate.Enter(never));
}

}  // namespace
}  // namespace ostcli::server
