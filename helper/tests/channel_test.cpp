#include "helper/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using helper::channel::bounded;

TEST(Channel, DeliversInOrderAndEndsWhenSendersAreGoneAndQueueDrained) {
  auto [tx, rx] = bounded<int>(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
  tx.close();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, StaysOpenWhileAnySenderCopyLives) {
  auto [tx, rx] = bounded<int>(2);
  auto copy = tx;
  tx.close();
  ASSERT_TRUE(copy.send(7).has_value());
  EXPECT_EQ(rx.recv(), 7);
  std::thread t([c = std::move(copy)]() mutable { c.close(); });
  EXPECT_FALSE(rx.recv().has_value());
  t.join();
}

TEST(Channel, SendFailsWithoutReceiversAndNamesTheDisconnection) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(1);
  rx.close();
  auto r = tx.send(std::make_unique<int>(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sending on a disconnected channel");
}

// Closing a receiver tells how many queued values went with it: none while another receiver
// can still take them, all of them with the last one.
TEST(Channel, ClosingTheLastReceiverCountsTheValuesItDrops) {
  auto [tx, rx] = bounded<int>(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
  auto other = rx;
  EXPECT_EQ(other.close(), 0u);
  EXPECT_EQ(rx.recv(), 0);
  EXPECT_EQ(rx.close(), 2u);
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(rx.close(), 0u);
}

TEST(Channel, DroppingLastReceiverWakesBlockedSenders) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());  // queue now full
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&failures, s = tx]() mutable {
      if (!s.send(2).has_value()) ++failures;
    });
  }
  // A second receiver copy going away must not disconnect the queue.
  {
    auto extra = rx;
  }
  EXPECT_EQ(rx.recv(), 1);  // frees one slot: exactly one blocked sender gets through
  rx.close();               // the others must wake and fail
  for (auto& t : senders) t.join();
  EXPECT_GE(failures.load(), 2);
}

TEST(Channel, CancellingEndsTheQueueForBlockedSendersAndReceivers) {
  // What stops a run's threads on a signal: every handle ends, whichever side it is on.
  auto [full_tx, full_rx] = bounded<int>(1);
  ASSERT_TRUE(full_tx.send(1).has_value());
  auto [empty_tx, empty_rx] = bounded<int>(1);
  std::atomic<int> ended{0};
  std::thread sender([&, tx = full_tx]() mutable {
    EXPECT_FALSE(tx.send(2).has_value());  // blocked on the full queue
    ++ended;
  });
  std::thread receiver([&, rx = empty_rx]() mutable {
    EXPECT_FALSE(rx.recv().has_value());  // blocked on the empty queue
    ++ended;
  });
  const auto cancel_full = full_rx.canceller();
  const auto cancel_empty = empty_tx.canceller();
  cancel_full();
  cancel_empty();
  sender.join();
  receiver.join();
  EXPECT_EQ(ended.load(), 2);
  // The queued value went with the queue; later operations end at once.
  EXPECT_FALSE(full_rx.recv().has_value());
  EXPECT_FALSE(full_tx.send(3).has_value());
  EXPECT_FALSE(empty_tx.send(3).has_value());
}

TEST(Channel, CapacityBoundsTheQueue) {
  auto [tx, rx] = bounded<int>(2);
  std::atomic<int> sent{0};
  std::thread producer([&sent, s = std::move(tx)]() mutable {
    for (int i = 0; i < 5; ++i) {
      if (s.send(i).has_value()) ++sent;
    }
  });
  // The producer can run at most `capacity` values ahead; wait until it is blocked.
  while (sent.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent.load(), 2);
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, ZeroCapacityIsTakenAsOne) {
  auto [tx, rx] = bounded<int>(0);
  ASSERT_TRUE(tx.send(5).has_value());
  EXPECT_EQ(rx.recv(), 5);
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  auto [tx, rx] = bounded<int>(3);
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> received(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&received, c, r = rx]() mutable {
      while (auto v = r.recv()) received[c].push_back(*v);
    });
  }
  rx.close();
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, s = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(s.send(p * kPerProducer + i).has_value());
    });
  }
  tx.close();
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (auto& v : received) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kProducers * kPerProducer);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}
