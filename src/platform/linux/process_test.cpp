#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace qel::platform {
namespace {

using std::chrono::milliseconds;

std::pair<PipeReaderPtr, PipeWriterPtr> NewPipe() {
  auto p = MakePipe();
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

TEST(Pipe, CarriesBytesThenEndOfStream) {
  auto [r, w] = NewPipe();
  ASSERT_FALSE(WriteString(*w, "hello pipe"));
  ASSERT_FALSE(w->Close());
  auto all = ReadAll(*r);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(AsString(*all), "hello pipe");
  std::uint8_t b[1];
  EXPECT_TRUE(Is(r->Read(b).error(), ErrEOF));
}

TEST(Pipe, LargeWriteWhileReaderDrains) {
  auto [r, w] = NewPipe();
  std::string big(1 << 20, 'z');  // far more than the pipe buffer
  std::jthread writer([&, w = w] {
    EXPECT_FALSE(WriteString(*w, big));
    (void)w->Close();
  });
  auto all = ReadAll(*r);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), big.size());
}

TEST(Pipe, CloseFromAnotherThreadWakesABlockedRead) {
  auto [r, w] = NewPipe();
  std::jthread closer([r = r] {
    std::this_thread::sleep_for(milliseconds(20));
    (void)r->Close();
  });
  std::uint8_t b[8];
  auto n = r->Read(b);  // nothing is ever written: only Close can end this
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrClosed));
  EXPECT_TRUE(Is(r->Close(), ErrClosed)) << "a second close fails";
  EXPECT_TRUE(Is(r->Read(b).error(), ErrClosed));
}

TEST(Pipe, ReadDeadlinePassesAndThePipeStaysUsable) {
  auto [r, w] = NewPipe();
  ASSERT_FALSE(r->SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(10)));
  std::uint8_t b[8];
  auto n = r->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error()));

  ASSERT_FALSE(r->SetReadDeadline(kNoDeadline));
  ASSERT_FALSE(WriteString(*w, "ok"));
  n = r->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
}

TEST(Pipe, MovingTheDeadlineWakesAPendingRead) {
  auto [r, w] = NewPipe();
  std::jthread mover([r = r] {
    std::this_thread::sleep_for(milliseconds(20));
    (void)r->SetReadDeadline(std::chrono::steady_clock::now() - milliseconds(1));
  });
  std::uint8_t b[8];
  auto n = r->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrDeadlineExceeded));
}

TEST(Pipe, WriteToAPipeWithoutReaderFailsWithoutASignal) {
  auto [r, w] = NewPipe();
  (void)r->Close();
  auto n = w->Write(AsBytes("x"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "write pipe: broken pipe");
}

TEST(Pipe, WriteDeadlineWhenThePipeIsFull) {
  auto [r, w] = NewPipe();
  ASSERT_FALSE(w->SetWriteDeadline(std::chrono::steady_clock::now() + milliseconds(20)));
  std::string big(1 << 20, 'z');
  auto n = w->Write(AsBytes(big));
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeout(n.error()));
}

TEST(ExitStatus, TextsLikeTheRestOfTheSystem) {
  EXPECT_EQ((ExitStatus{0, 0}).String(), "exit status 0");
  EXPECT_FALSE((ExitStatus{0, 0}).Err());
  EXPECT_EQ((ExitStatus{3, 0}).Err().Message(), "exit status 3");
  EXPECT_EQ((ExitStatus{-1, 9}).String(), "signal: killed");
  EXPECT_EQ((ExitStatus{-1, 15}).String(), "signal: terminated");
  EXPECT_FALSE((ExitStatus{-1, 9}).Success());
}

TEST(CurrentProcess, IdAndExecutable) {
  EXPECT_EQ(CurrentProcessId(), static_cast<ProcessId>(getpid()));
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_test");
}

}  // namespace
}  // namespace qel::platform
