#include "platform/message_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/services.h"

namespace quorvel {
namespace {

TEST(RuntimeMessage, EmptyAtStartThenTheLastStoredText) {
  Services services;
  EXPECT_EQ(read_runtime_message(services), std::nullopt);
  store_runtime_message(services, "first");
  store_runtime_message(services, "second");
  EXPECT_EQ(read_runtime_message(services), "second");
  store_runtime_message(services, std::nullopt);
  EXPECT_EQ(read_runtime_message(services), std::nullopt);
}

// A text stored with what it stands on is dropped at the first read after that no longer holds,
// and stays dropped; a text stored later stands on its own terms.
TEST(RuntimeMessage, ATextIsDroppedOnceWhatItStandsOnNoLongerHolds) {
  Services services;
  bool holds = true;
  store_runtime_message(services, "refused", [&] { return holds; });
  EXPECT_EQ(read_runtime_message(services), "refused");
  holds = false;
  EXPECT_EQ(read_runtime_message(services), std::nullopt);
  holds = true;
  EXPECT_EQ(read_runtime_message(services), std::nullopt);
  store_runtime_message(services, "failed");
  holds = false;
  EXPECT_EQ(read_runtime_message(services), "failed");
}

TEST(RuntimeMessage, AReaderUnderContentionStillGetsTheText) {
  // A reader that gave up on a busy lock would see nothing while the writer stores.
  MessageSlot slot;
  slot.store("a");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) slot.store(i % 2 ? "a" : "b");
  });
  int empty_reads = 0;
  for (int i = 0; i < 200000; ++i) {
    if (!slot.read()) ++empty_reads;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(empty_reads, 0);
}

}  // namespace
}  // namespace quorvel
