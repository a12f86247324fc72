#include "common/net.hpp"
#include "support/messenger_stub.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tavrin::common {
namespace {

using namespace std::chrono_literals;
using testing::FullListener;
using testing::listening_socket;
using testing::MessengerStub;
using Clock = std::chrono::steady_clock;

TEST(ConnectTcp, GivesABlockingConnectedSocketOrTheReason) {
    const int listener = listening_socket(45240, 4);
    ASSERT_GE(listener, 0);
    auto connected = connect_tcp("127.0.0.1", 45240, 500ms);
    ASSERT_TRUE(connected) << connected.error().message();
    // The caller gets a socket in blocking mode, whatever mode the timed connect needed.
    EXPECT_EQ(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::send(connected->get(), "x", 1, MSG_NOSIGNAL), 1);
    ::close(listener);

    const auto refused = connect_tcp("127.0.0.1", 45241, 500ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::connection_refused);

    // Host names are not resolved: the text is rejected as an address before any connection
    // attempt, hence invalid_argument and not a refusal.
    const auto not_an_address = connect_tcp("localhost", 45240, 500ms);
    ASSERT_FALSE(not_an_address);
    EXPECT_EQ(not_an_address.error(), std::errc::invalid_argument);

    FullListener full(45242);
    ASSERT_TRUE(full.listening());
    const auto start = Clock::now();
    const auto hanging = connect_tcp("127.0.0.1", 45242, 200ms);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(hanging);
    EXPECT_EQ(hanging.error(), std::errc::timed_out);
    // The lower bound, 10ms under the limit, shows that the call really waited; the upper one
    // leaves room for a slow scheduler.
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 900ms);
}

TEST(MessengerRequest, IsOneCompactObjectWithMembersInOrder) {
    EXPECT_EQ(
        messenger_request("hi \"you\"\n", "topic_1", "owner@chat.test"),
        R"({"action":"send","text":"hi \"you\"\n","thread_id":"topic_1","to":"owner@chat.test"})");
}

TEST(DeliverNotification, WritesTheWholeLineOverOneConnection) {
    MessengerStub messenger(45233);
    ASSERT_TRUE(messenger.listening());
    const std::string big(3 << 20, 'z'); // more than the socket buffers hold at once
    EXPECT_TRUE(deliver_notification(45233, "line\n"));
    EXPECT_TRUE(deliver_notification(45233, big));
    const auto received = messenger.received(2);
    // Each delivery arrives as a separate entry, unchanged and in order.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "line\n");
    EXPECT_EQ(received[1].size(), big.size());
}

TEST(DeliverNotification, GivesUpWhenTheConnectionCannotBeMade) {
    EXPECT_FALSE(deliver_notification(45234, "x\n")); // nobody listening

    FullListener full(45235);
    ASSERT_TRUE(full.listening());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(deliver_notification(45235, "x\n", {200ms, 200ms}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 900ms);
}

TEST(DeliverNotification, GivesUpWhenThePeerStopsReading) {
    const int fd = listening_socket(45236, 4);
    ASSERT_GE(fd, 0); // accepted by the kernel, never read
    // 64 MiB is more than the kernel buffers on both ends take, so with no reader a send has to
    // block and run into its limit.
    const std::string big(64 << 20, 'z');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(deliver_notification(45236, big, {200ms, 200ms}));
    // The time-out bounds each blocked write; the kernel restarts it while buffers still drain.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(fd);
}

} // namespace
} // namespace tavrin::common
