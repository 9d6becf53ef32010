/*
 * Checks the two ends that make_channel returns. Values arrive in sending order, the receiver sees
 * a disconnect only after the queue is drained and the last sender is gone, and a send reports
 * false once the receiver is gone.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/channel.h"

namespace kest {
namespace {

TEST(Channel, KeepsOrderAndReportsEmptyThenDisconnected) {
  auto [tx, rx] = make_channel<int>();
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
  EXPECT_EQ(v, 1);
  { auto dropped = std::move(tx); }
  // Queued values are still delivered after the sender is gone.
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Disconnected);
}

TEST(Channel, CopiedSendersKeepTheChannelOpen) {
  auto [tx, rx] = make_channel<int>();
  // The copy counts as a sender of its own, so losing the first one leaves the channel empty but
  // open.
  Sender<int> copy = tx;
  { auto dropped = std::move(tx); }
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
  copy.send(7);
  { auto dropped = std::move(copy); }
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendAfterReceiverIsGoneIsDropped) {
  auto [tx, rx] = make_channel<int>();
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BlockingReceiveGetsEveryValueFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  // Moving tx into the thread leaves no sender here; otherwise the receive loop below would wait
  // forever after the last value.
  std::thread worker([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  worker.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace kest
