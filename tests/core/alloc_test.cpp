// Tests of the tracked allocator: the block list, calloc rounding, realloc's
// three paths, the unload sweep, the guard words of released blocks and the
// allocation-failure hook that later tests run their operations under.
#include "core/lib/kx_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/lib/test_hooks.h"
#include "tests/support/test_support.h"

namespace {

// Every test must give back exactly what it took.
class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_alloc_test_fail_nth(0, false);
    baseline_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    KX_alloc_test_fail_nth(0, false);
    KX_alloc_test_set_release_probe(nullptr);
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_) << "tracked blocks leaked";
  }
  std::size_t baseline_ = 0;
};

TEST_F(AllocTest, BlocksAreListedAlignedAndReleased) {
  EXPECT_EQ(KX_alloc_test_header_size() % alignof(std::max_align_t), 0u);
  const std::size_t bytes_before = KX_alloc_test_live_bytes();
  std::size_t asked = 0;
  std::vector<void*> blocks;
  for (std::size_t size : {0u, 1u, 3u, 7u, 16u, 100u, 4096u}) {
    void* p = KX_malloc(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
    EXPECT_TRUE(KX_alloc_test_is_tracked(p));
    std::memset(p, 0xA5, size);  // the whole payload is usable (ASan checks the bounds)
    blocks.push_back(p);
    asked += size + KX_alloc_test_header_size();
  }
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_ + blocks.size());
  // Every block counts with its header, at least what was asked, and not much
  // more than the C library's rounding.
  const std::size_t held = KX_alloc_test_live_bytes() - bytes_before;
  EXPECT_GE(held, asked);
  EXPECT_LE(held, asked + 32 * blocks.size());
  blocks[6] = KX_realloc(blocks[6], 8192);
  ASSERT_NE(blocks[6], nullptr);
  EXPECT_GE(KX_alloc_test_live_bytes() - bytes_before, asked + 4096);
  // Release out of order: the list must stay intact whatever the order.
  for (std::size_t i : {3u, 0u, 6u, 1u, 5u, 2u, 4u}) KX_free(blocks[i]);
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
  EXPECT_EQ(KX_alloc_test_live_bytes(), bytes_before);
  KX_free(nullptr);  // ignored
}

TEST_F(AllocTest, StrdupCopiesIntoTrackedBlock) {
  char* copy = KX_strdup("panel");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "panel");
  EXPECT_EQ(KX_alloc_test_last_size(), 6u);
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_ + 1);
  KX_free(copy);
  EXPECT_EQ(KX_strdup(nullptr), nullptr);
}

TEST_F(AllocTest, CallocRoundsSizesOfThreeOrMoreToFour) {
  struct Case {
    std::size_t count, size, bytes;
  };
  const Case cases[] = {
      {1, 3, 4}, {3, 2, 6}, {1, 1, 1}, {2, 1, 2}, {1, 2, 2}, {2, 5, 16},
      {4, 4, 16}, {3, 7, 24}, {1, 9, 12}, {0, 8, 0}, {5, 0, 0},
  };
  for (const Case& c : cases) {
    auto* p = static_cast<unsigned char*>(KX_calloc(c.count, c.size));
    ASSERT_NE(p, nullptr) << c.count << "x" << c.size;
    EXPECT_EQ(KX_alloc_test_last_size(), c.bytes) << c.count << "x" << c.size;
    for (std::size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " not zeroed";
    KX_free(p);
  }
  // A product that does not fit is refused before the C library is asked.
  EXPECT_EQ(KX_calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(KX_calloc(2, SIZE_MAX - 1), nullptr);
  EXPECT_EQ(KX_malloc(SIZE_MAX - 4), nullptr);
}

TEST_F(AllocTest, ReallocPaths) {
  // None: a new tracked block.
  auto* p = static_cast<char*>(KX_realloc(nullptr, 8));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(KX_alloc_test_is_tracked(p));
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_ + 1);
  std::memcpy(p, "abcdefg", 8);

  // Growth keeps the content and the block stays the only one listed.
  p = static_cast<char*>(KX_realloc(p, 4000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abcdefg");
  EXPECT_TRUE(KX_alloc_test_is_tracked(p));
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_ + 1);

  // A resize the C library refuses: none, and the old block is still valid and tracked.
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(KX_realloc(p, 100000), nullptr);
  EXPECT_EQ(KX_alloc_test_injected(), 1);
  EXPECT_STREQ(p, "abcdefg");
  EXPECT_TRUE(KX_alloc_test_is_tracked(p));
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_ + 1);

  // Shrinking works after the failure.
  p = static_cast<char*>(KX_realloc(p, 8));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abcdefg");

  // Size 0 frees the block.
  EXPECT_EQ(KX_realloc(p, 0), nullptr);
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
}

// Release probe: records each block handed back and whether its guards were gone.
struct ProbeLog {
  int released = 0;
  int still_guarded = 0;
};
ProbeLog g_probe;
void probe(const void* block) {
  ++g_probe.released;
  if (KX_alloc_test_is_tracked(block)) ++g_probe.still_guarded;
}

TEST_F(AllocTest, FreedBlockLosesItsGuardWords) {
  g_probe = {};
  KX_alloc_test_set_release_probe(probe);
  void* a = KX_malloc(24);
  void* b = KX_realloc(KX_malloc(10), 20);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  KX_free(a);
  KX_free(b);
  EXPECT_EQ(g_probe.released, 2);
  EXPECT_EQ(g_probe.still_guarded, 0);
}

TEST_F(AllocTest, UnloadSweepFreesEveryBlockAndAllocatorWorksAfterwards) {
  // This test owns the whole list: nothing else in this program keeps blocks.
  ASSERT_EQ(baseline_, 0u);
  g_probe = {};
  KX_alloc_test_set_release_probe(probe);
  constexpr int kBlocks = 50;
  for (int i = 0; i < kBlocks; ++i) {
    void* p = (i % 3 == 0) ? KX_calloc(static_cast<std::size_t>(i) + 1, 3) : KX_malloc(static_cast<std::size_t>(i) * 7);
    ASSERT_NE(p, nullptr);
    if (i % 5 == 0) {
      ASSERT_NE(KX_realloc(p, 300), nullptr);  // resized blocks move to the tail
    }
  }
  ASSERT_EQ(KX_alloc_test_live_blocks(), static_cast<std::size_t>(kBlocks));

  free_memory_heap();
  EXPECT_EQ(KX_alloc_test_live_blocks(), 0u);
  EXPECT_EQ(g_probe.released, kBlocks);
  EXPECT_EQ(g_probe.still_guarded, 0);

  // Usable again, and a second sweep of an empty list changes nothing.
  char* s = KX_strdup("after unload");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(KX_alloc_test_live_blocks(), 1u);
  free_memory_heap();
  free_memory_heap();
  EXPECT_EQ(KX_alloc_test_live_blocks(), 0u);
  EXPECT_EQ(g_probe.released, kBlocks + 1);
}

TEST_F(AllocTest, DamagedHeaderIsLeftAloneNotFreed) {
  void* p = KX_malloc(32);
  ASSERT_NE(p, nullptr);
  // The guard words sit at the start of the header in front of the block.
  auto* guard = reinterpret_cast<std::uint32_t*>(static_cast<char*>(p) - KX_alloc_test_header_size());
  const std::uint32_t saved = *guard;
  *guard = 0x12345678;
  const long faults = KX_alloc_test_guard_faults();
  KX_free(p);
  EXPECT_EQ(KX_alloc_test_guard_faults(), faults + 1);
  EXPECT_EQ(KX_realloc(p, 64), nullptr);
  EXPECT_EQ(KX_alloc_test_guard_faults(), faults + 2);
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_ + 1);  // still listed, not handed to free()
  *guard = saved;
  KX_free(p);
}

TEST_F(AllocTest, FailureHookCountsAllocations) {
  struct Case {
    long n;
    bool and_after;
    std::vector<bool> expect_ok;  // outcome of six allocations in a row
  };
  const Case cases[] = {
      {1, false, {false, true, true, true, true, true}},
      {3, false, {true, true, false, true, true, true}},
      {3, true, {true, true, false, false, false, false}},
      {0, true, {true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    KX_alloc_test_fail_nth(c.n, c.and_after);
    std::vector<void*> got;
    long failures = 0;
    for (std::size_t i = 0; i < c.expect_ok.size(); ++i) {
      // Alternate the entry points: each counts as one allocation.
      void* p = (i % 3 == 0) ? KX_malloc(8) : (i % 3 == 1) ? KX_calloc(2, 4) : KX_strdup("x");
      EXPECT_EQ(p != nullptr, c.expect_ok[i]) << "n=" << c.n << " allocation " << i + 1;
      if (p == nullptr) ++failures;
      got.push_back(p);
    }
    EXPECT_EQ(KX_alloc_test_injected(), failures);
    for (void* p : got) KX_free(p);
  }
}

// An operation in the shape later code has: several allocations, a growing
// array, and clean-up of everything taken when one of them fails.
struct Names {
  char** items;
  std::size_t count;
};

bool build_names(Names* out) {
  out->items = nullptr;
  out->count = 0;
  static const char* const kNames[] = {"alpha", "bravo", "charlie", "delta", "echo"};
  for (const char* name : kNames) {
    auto** grown = static_cast<char**>(KX_realloc(out->items, (out->count + 1) * sizeof(char*)));
    if (grown == nullptr) break;
    out->items = grown;
    char* copy = KX_strdup(name);
    if (copy == nullptr) break;
    out->items[out->count++] = copy;
  }
  if (out->count == std::size(kNames)) return true;
  for (std::size_t i = 0; i < out->count; ++i) KX_free(out->items[i]);
  KX_free(out->items);
  out->items = nullptr;
  out->count = 0;
  return false;
}

TEST_F(AllocTest, NthFailureLoopLeavesNoLeak) {
  for (bool and_after : {false, true}) {
    int runs = 0;
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 100) << "operation never completed";
      KX_alloc_test_fail_nth(n, and_after);
      Names names;
      bool ok = build_names(&names);
      long injected = KX_alloc_test_injected();
      KX_alloc_test_fail_nth(0, false);
      ++runs;
      if (injected == 0) {  // ran to the end without meeting the failure
        ASSERT_TRUE(ok);
        EXPECT_STREQ(names.items[4], "echo");
        for (std::size_t i = 0; i < names.count; ++i) KX_free(names.items[i]);
        KX_free(names.items);
        EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
        break;
      }
      EXPECT_FALSE(ok) << "n=" << n;
      EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_) << "leak after failing allocation " << n;
    }
    EXPECT_EQ(runs, 11) << "ten allocations, then one clean run";
  }
}

TEST_F(AllocTest, ConcurrentTasksKeepTheListIntact) {
  const int per_thread = brv_test::cross_build() ? 500 : 3000;
  auto worker = [per_thread](int seed) {
    std::vector<void*> held;
    for (int i = 0; i < per_thread; ++i) {
      int op = (i * 7 + seed) % 4;
      if (op == 0 || held.empty()) {
        held.push_back(KX_malloc(static_cast<std::size_t>(i % 64) + 1));
      } else if (op == 1) {
        void* p = KX_realloc(held.back(), static_cast<std::size_t>(i % 200) + 1);
        if (p != nullptr) held.back() = p;
      } else {
        KX_free(held.back());
        held.pop_back();
      }
    }
    for (void* p : held) KX_free(p);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
}

}  // namespace
