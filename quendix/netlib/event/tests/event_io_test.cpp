/*
 * Drives EventIO over a non-blocking Unix socket pair; for reading, the test writes to the end
 * that is not watched. RunFor turns the loop for a set time, so the checks after it see what the
 * callbacks did. The tests cover result codes, persistent reading until Stop, and destruction
 * inside the callback.
 */
#include "quendix/netlib/event/event_io.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"

namespace zq {
namespace {

class EventIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, base_.base());
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd_));
  }
  void TearDown() override {
    // The EventIO objects are locals of the test bodies and gone by now, so no event still watches
    // these descriptors.
    close(fd_[0]);
    close(fd_[1]);
  }
  void RunFor(uint64_t ms) {
    EventTimer guard;
    ASSERT_EQ(0, guard.Init(base_.base(), [this] { base_.Break(); }));
    // The pending guard keeps the loop from ending early when no socket event is added.
    ASSERT_EQ(0, guard.Start(ms, 0));
    base_.Run(0);
  }

  EventBase base_;
  int fd_[2] = {-1, -1};
};

TEST_F(EventIOTest, InitCodesAndUnbound) {
  auto noop = [] {};
  EventIO io;
  EXPECT_EQ(-1, io.Start());
  EXPECT_EQ(0, io.Stop());
  EXPECT_FALSE(io.IsActive());
  EXPECT_EQ(-1, io.Init(nullptr, fd_[0], EV_READ | EV_PERSIST, noop));
  EXPECT_EQ(-2, io.Init(base_.base(), fd_[0], EV_READ | EV_PERSIST, nullptr));
  EXPECT_EQ(0, io.Init(base_.base(), fd_[0], EV_READ | EV_PERSIST, noop));
  EXPECT_EQ(-3, io.Init(base_.base(), fd_[0], EV_READ | EV_PERSIST, noop));
  io.Release();
  EXPECT_EQ(-1, io.Start());
}

TEST_F(EventIOTest, ReadsUntilStopped) {
  std::string got;
  EventIO io;
  ASSERT_EQ(0, io.Init(base_.base(), fd_[0], EV_READ | EV_PERSIST, [&] {
    char buf[64];
    ssize_t n = read(fd_[0], buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    // The first write brings got to 3 bytes and leaves the event added; the second brings it to 6
    // and stops it.
    if (got.size() >= 6) io.Stop();
  }));
  EXPECT_FALSE(io.IsActive());
  ASSERT_EQ(0, io.Start());
  EXPECT_TRUE(io.IsActive());
  ASSERT_EQ(3, write(fd_[1], "abc", 3));
  RunFor(30);
  EXPECT_EQ("abc", got);
  EXPECT_TRUE(io.IsActive());  // persistent
  ASSERT_EQ(3, write(fd_[1], "def", 3));
  RunFor(30);
  EXPECT_EQ("abcdef", got);
  EXPECT_FALSE(io.IsActive());
  // These bytes stay unread in the socket, because the stopped event no longer reports them.
  ASSERT_EQ(3, write(fd_[1], "ghi", 3));
  RunFor(30);
  EXPECT_EQ("abcdef", got);
}

TEST_F(EventIOTest, WritableAndDestroyedInsideCallback) {
  auto io = std::make_unique<EventIO>();
  int runs = 0;
  ASSERT_EQ(0, io->Init(base_.base(), fd_[1], EV_WRITE | EV_PERSIST, [&] {
    ++runs;
    // An idle socket stays writable, so the persistent event would fire again and again;
    // destroying the wrapper frees it after one run.
    io.reset();
  }));
  ASSERT_EQ(0, io->Start());
  RunFor(30);
  EXPECT_EQ(1, runs);
  EXPECT_EQ(nullptr, io);
}

}  // namespace
}  // namespace zq
