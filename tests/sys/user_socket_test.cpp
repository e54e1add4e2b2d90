/*
 * Checks the socket name derived for a user, the refusal of paths too long for a socket address,
 * and the user id that each end reads of its peer. Listening, connecting and accepting run in that
 * order on one thread, which works because the kernel queues the connection until it is accepted.
 */
#include "sys/user_socket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace qm::sys {
namespace {

TEST(UserSocket, NamePerUserAndTheSocketAddressLimit) {
    // hashlib.sha256(b'quillmere/instance/1\x00' + str(uid).encode()).hexdigest()[:32]
    EXPECT_EQ(instance_socket_name(0), "quillmere-9bff12297ccdb550e2659ae17658a6b9");
    EXPECT_EQ(instance_socket_name(1000), "quillmere-35332da121b560a9e822ed85b682693c");

    // 5 + 120 makes 125 bytes, more than the 108 that a Unix socket address holds on Linux.
    const std::filesystem::path too_long = "/tmp/" + std::string(120, 'a');
    auto listened = listen_user_socket(too_long);
    ASSERT_FALSE(listened);
    EXPECT_EQ(listened.error().text(), "pipe error (InvalidInput)");
    auto connected = connect_user_socket(too_long);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().category, "InvalidInput");
}

TEST(UserSocket, BothEndsSeeEachOthersUser) {
    char pattern[] = "/tmp/qm-socket-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path path = std::filesystem::path(pattern) / "s";
    auto listening = listen_user_socket(path);
    ASSERT_TRUE(listening) << listening.error().text();
    auto client = connect_user_socket(path);
    ASSERT_TRUE(client) << client.error().text();
    UniqueFd accepted(::accept(listening->get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    // This process owns both ends, so both must report its own user.
    EXPECT_EQ(peer_uid(client->get()), ::geteuid());
    EXPECT_EQ(peer_uid(accepted.get()), ::geteuid());
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace qm::sys
