#include "watch.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "keys.h"

namespace {

const char kNotice[] =
    "\nSession 'KELDRUNE of Process -- doit' will run indefinitely.\n"
    "  To terminate, press Ctrl-C.\n";

class WatchChildTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    session_ = ChildSession{"KELDRUNE of Process -- doit", 7, 4242};
  }

  // Runs the watch; returns true when it reached the unlimited run.
  bool Watch(int64_t allowance) {
    testing::internal::CaptureStdout();
    bool unlimited = false;
    try {
      EXPECT_EQ(WatchChild(allowance, session_), 0);
    } catch (const UnlimitedRun&) {
      unlimited = true;
    }
    output_ = testing::internal::GetCapturedStdout();
    return unlimited;
  }

  int SleepsOf(uint32_t length) const {
    int n = 0;
    for (const FakeCall& call : g_fake.calls)
      n += call.kind == FakeCall::kSleep && call.value == length;
    return n;
  }

  ChildSession session_;
  std::string output_;
};

TEST_F(WatchChildTest, SlicesThenKillsTheTree) {
  struct {
    const char* why;
    int64_t allowance;
    int64_t slices;
  } const cases[] = {
      {"no time given", 0, 0},
      {"under one slice", 959, 0},
      {"exactly one slice", 960, 1},
      {"negative", -5000, 0},
      {"-s1", 1000, 1},
      {"-m10", 600000, 625},
      {"the usage text's example", 8029000, 8363},
      {"largest 32-bit allowance", 2147483647, 2236962},
      {"-d30, beyond 32 bits", 2592000000, 2700000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ResetFake();
    EXPECT_FALSE(Watch(c.allowance));
    EXPECT_EQ(output_, "");
    EXPECT_EQ(SleepsOf(959), c.slices);
    EXPECT_EQ(g_fake.TotalSleep(), c.slices * 959);
    // One key test per slice, none before the first sleep.
    EXPECT_EQ(g_fake.Count(FakeCall::kPeek), c.slices);
    ASSERT_EQ(g_fake.Count(FakeCall::kKill), 1);
    const FakeCall& kill = g_fake.calls.back();
    EXPECT_EQ(kill.kind, FakeCall::kKill);
    EXPECT_EQ(kill.value, DKP_PROCESSTREE);
    EXPECT_EQ(kill.pid, 4242u);
    EXPECT_EQ(kill.clock, c.slices * 959);
  }
}

TEST_F(WatchChildTest, EscInTheLastSliceStillCounts) {
  TypeKey(4 * 959 + 1, 27);  // -s5: five slices, typed during the fifth
  EXPECT_TRUE(Watch(5000));
  EXPECT_EQ(output_, kNotice);
  EXPECT_EQ(g_fake.Count(FakeCall::kKill), 0);
  EXPECT_EQ(SleepsOf(959), 5);
}

TEST_F(WatchChildTest, UnlimitedRunOnlySleeps) {
  TypeKey(0, 27);
  TypeKey(0, 'x');
  EXPECT_TRUE(Watch(60000));
  // After the notice: 10,000 ms sleeps, no key tests, no kill.
  int peeks = g_fake.Count(FakeCall::kPeek);
  EXPECT_EQ(peeks, 1);
  EXPECT_EQ(SleepsOf(10000), 3);
  EXPECT_EQ(g_fake.Count(FakeCall::kKill), 0);
  EXPECT_EQ(g_fake.keys.size(), 1u);  // the key after Esc is never read
}

TEST_F(WatchChildTest, KeysBeforeEscTakeOneSliceEach) {
  for (int c : {'a', 'b', '\r', '\x1b'}) TypeKey(0, static_cast<UCHAR>(c));
  EXPECT_TRUE(Watch(60000));
  EXPECT_EQ(SleepsOf(959), 4);  // Esc is read in the fourth slice
  EXPECT_EQ(g_fake.Count(FakeCall::kCharIn), 4);
}

TEST_F(WatchChildTest, TwoCodeKeyTakesTwoSlices) {
  TypeKey(0, 224, 0x48, true);  // Up
  EXPECT_FALSE(Watch(3000));    // three slices
  // The second code comes from the held scan code, not from the keyboard.
  EXPECT_EQ(g_fake.Count(FakeCall::kCharIn), 1);
  EXPECT_EQ(g_fake.Count(FakeCall::kPeek), 2);
  EXPECT_EQ(g_fake.Count(FakeCall::kKill), 1);
}

TEST_F(WatchChildTest, TwoCodeKeyWithScanCode27StartsTheUnlimitedRun) {
  TypeKey(0, 0, 27, true);  // Alt+]
  EXPECT_TRUE(Watch(3000));
  EXPECT_EQ(SleepsOf(959), 2);
  EXPECT_EQ(output_, kNotice);
}

TEST_F(WatchChildTest, UnmarkedCode224IsOneCode) {
  // 224 not marked extended is an ordinary character: no second code.
  TypeKey(0, 224, 27, false);
  EXPECT_FALSE(Watch(2000));
  EXPECT_EQ(g_fake.Count(FakeCall::kCharIn), 1);
}

TEST_F(WatchChildTest, FailingKeyboardRunsTheFullAllowance) {
  g_fake.keyboard_fails = true;
  TypeKey(0, 27);
  EXPECT_FALSE(Watch(10000));
  EXPECT_EQ(SleepsOf(959), 10);
  EXPECT_EQ(g_fake.Count(FakeCall::kKill), 1);
}

TEST(ReadKey, FailedReadIsMinusOne) {
  ResetFake();
  g_fake.keyboard_fails = true;
  EXPECT_FALSE(KeyWaiting());
  EXPECT_EQ(ReadKey(), -1);
}

}  // namespace
