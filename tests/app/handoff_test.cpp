/*
 * Tests the hand-off between a second start and the running copy, from the message rules up to
 * real Unix sockets. RunningCopy runs pipe_server_loop on a thread in a temporary folder, and the
 * tests reach it through pipe_client_forward, raw datagrams or a Python program under another
 * user. Thread and test share one InstanceShared, whose lock file keeps the loop going, whose
 * phase selects the reply and whose inbox receives what was accepted. A test that reads the
 * captured error output for the server's final lines drops the lock and joins the thread first.
 */
#include "app/handoff.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "sys/instance_lock.hpp"
#include "sys/user_socket.hpp"

namespace qm::app {
namespace {

std::vector<std::uint8_t> message_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(HandOffMessage, TheRules) {
    struct Case {
        std::string bytes;
        std::optional<HandOffMessage> expected;
    };
    // A link may have 1 to 512 bytes after its leading \x01, so 513 bytes in total pass and 514 do
    // not. It must be valid UTF-8 without control characters, while \x02 has to stand alone.
    const std::string longest(512, 'a');
    // Some literals are split after "\x01" because a hex escape takes in every hex digit that
    // follows: "\x01a" would be one escape, not the byte 1 and an a.
    for (const Case& c : {
             Case{"\x01quillmere://join/abc", std::string("quillmere://join/abc")},
             Case{"\x01" + longest, longest},
             Case{"\x01" + longest + "a", std::nullopt},  // 514 bytes
             Case{"\x01", std::nullopt},
             Case{"", std::nullopt},
             Case{"\x01"
                  "a\tb",
                  std::nullopt},
             Case{"\x01"
                  "a\x7f",
                  std::nullopt},
             Case{"\x01"
                  "caf\xc3\xa9",
                  std::string("caf\xc3\xa9")},
             Case{"\x01"
                  "caf\xc3",
                  std::nullopt},
             Case{"\x02", ActivateMessage{}},
             Case{"\x02x", std::nullopt},
             Case{"\x03", std::nullopt},
         }) {
        EXPECT_EQ(check_handoff_message(message_bytes(c.bytes)), c.expected) << c.bytes.size() << " bytes";
    }
}

// A running copy's server on a socket of the test's own, with its lock held.
struct RunningCopy {
    std::filesystem::path folder;
    std::filesystem::path socket;
    std::shared_ptr<InstanceShared> shared = std::make_shared<InstanceShared>();
    std::thread server;

    RunningCopy() {
        // An array rather than a pointer to a literal, since mkdtemp writes the chosen name over
        // the X characters.
        char pattern[] = "/tmp/qm-handoff-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        socket = folder / sys::instance_socket_name(::geteuid());
        auto lock = sys::try_lock_instance_file(folder / "instance.lock", true);
        // std::get throws if the lock was refused, so no test goes on without holding it.
        shared->lock_file = std::move(std::get<sys::UniqueFd>(lock));
    }
    void start(ServerTiming timing = {.taken_pause = std::chrono::milliseconds(20)},
               AcceptConnection accept_connection = {}) {
        // The thread outlives this call, so timing and the callback are moved or copied into the
        // lambda instead of being referred to.
        server = std::thread([this, timing, accept_connection = std::move(accept_connection)] {
            pipe_server_loop(shared, socket, timing, accept_connection);
        });
    }
    ~RunningCopy() {
        {
            // Giving up the lock is what tells the loop to end, so it comes before the join, which
            // would otherwise wait for a loop that still serves. The mutex is needed because the
            // server thread uses the same descriptor.
            std::lock_guard hold(shared->lock_mutex);
            shared->lock_file.reset();
        }
        // Not joinable when start was never called or the test has already joined; a thread that
        // is still joinable when destroyed would terminate the program.
        if (server.joinable()) server.join();
        std::filesystem::remove_all(folder);
    }
    // Sends raw bytes as one datagram; the reply byte, or -1.
    int send_raw(const std::string& bytes) {
        auto connection = sys::connect_user_socket(socket);
        if (!connection) return -1;
        // MSG_NOSIGNAL turns a peer that has already closed into an error return; without it
        // SIGPIPE would end the whole test run.
        if (::send(connection->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            return -1;
        pollfd entry{.fd = connection->get(), .events = POLLIN, .revents = 0};
        // The 5 s limit makes a server that never replies a failed check instead of a hang.
        if (::poll(&entry, 1, 5000) != 1) return -1;
        std::uint8_t reply = 0;
        // A connection closed without a reply reads as 0 bytes and so becomes -1 too.
        return ::recv(connection->get(), &reply, 1, 0) == 1 ? reply : -1;
    }
};

ForwardResult answered(std::uint8_t detail) {
    return {ForwardResult::Status::Answered, detail};
}

TEST(HandOffSocket, RepliesByMessageAndPhase) {
    RunningCopy copy;
    // No server yet: none at once, or retried until the limit when waiting.
    EXPECT_EQ(pipe_client_forward(copy.socket, ActivateMessage{}, std::chrono::milliseconds(3000), false),
              (ForwardResult{ForwardResult::Status::None, 0}));
    copy.start();
    // start returns before the thread is sure to have its socket, so the waiting flag is needed
    // here. The answer to this empty message also proves that the server is up for the checks that
    // follow.
    EXPECT_EQ(pipe_client_forward(copy.socket, std::nullopt, std::chrono::milliseconds(3000), true),
              answered(0));
    EXPECT_EQ(
        pipe_client_forward(copy.socket, std::string("quillmere://join/x"), std::chrono::seconds(3), true),
        answered(0));
    EXPECT_EQ(pipe_client_forward(copy.socket, ActivateMessage{}, std::chrono::seconds(3), true),
              answered(0));
    // send_raw sees the byte on the wire: 6 where pipe_client_forward reports detail 0, and 21 for
    // a malformed message. 512 bytes of link are accepted and 513 are not.
    EXPECT_EQ(copy.send_raw("\x01" + std::string(512, 'b')), 6);
    EXPECT_EQ(copy.send_raw("\x01" + std::string(513, 'b')), 21);
    EXPECT_EQ(copy.send_raw(std::string(600, '\x01')), 21);  // longer than the buffer: refused by its length
    EXPECT_EQ(copy.send_raw("\x02x"), 21);
    EXPECT_EQ(copy.send_raw("\x03"), 21);
    // Set by the ActivateMessage sent above; taking it also clears it, which the last check of
    // this test relies on.
    EXPECT_TRUE(copy.shared->inbox.take_activate());

    copy.shared->phase = InstancePhase::Ready;
    EXPECT_EQ(pipe_client_forward(copy.socket, ActivateMessage{}, std::chrono::seconds(3), true),
              answered(2));
    copy.shared->phase = InstancePhase::Exiting;
    EXPECT_EQ(
        pipe_client_forward(copy.socket, std::string("quillmere://join/y"), std::chrono::seconds(3), true),
        answered(3));
    // The activation answered with 2 was not stored, so a busy reply means that the sender has to
    // offer again.
    EXPECT_FALSE(copy.shared->inbox.take_activate());
}

TEST(HandOffSocket, AStaleSocketIsReplacedAndALiveOneIsTaken) {
    RunningCopy copy;
    {
        auto stale = sys::listen_user_socket(copy.socket);  // closed at once: its file stays behind
        ASSERT_TRUE(stale);
    }
    ASSERT_TRUE(std::filesystem::exists(copy.socket));
    // The socket file exists but nobody listens on it. A plain bind would fail on the existing
    // file, so the answer below shows that the server replaced it.
    copy.start();
    EXPECT_EQ(pipe_client_forward(copy.socket, std::nullopt, std::chrono::seconds(3), true), answered(0));
    // Now the same path has a live listener, so it must be reported as taken and not replaced.
    auto second = sys::listen_user_socket(copy.socket);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().taken);
}

// A python3 program run as user 65534 through setpriv; its exit status, or -1.
struct OtherUserProgram {
    // Also -1 after a failed spawn and after wait, so that neither wait nor the destructor acts on
    // a process that is not ours.
    pid_t pid{-1};
    explicit OtherUserProgram(const std::string& program, const std::string& argument) {
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      "/usr/bin/python3",
                                      "-c",
                                      program,
                                      argument};
        std::vector<char*> raw;
        // raw points into the strings of argv, so argv must be complete before this loop and stay
        // unchanged until the spawn. The list ends with a null pointer, as posix_spawn requires.
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        // The child gets an empty environment and so no PATH, hence the full paths above.
        char* env[] = {nullptr};
        if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), env) != 0) pid = -1;
    }
    int wait() {
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        // The process has been reaped and its number may be given to another one, so the
        // destructor must not signal it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~OtherUserProgram() {
        // Reached when a test leaves before calling wait: the child is killed and reaped so that
        // it does not linger.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Another user is never trusted at either end: its message is closed unread and unanswered, and a server it
// runs is refused by the client (detail 1) before anything is sent.
TEST(HandOffSocket, AnotherUsersEndIsNeverTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    RunningCopy copy;
    copy.start();
    // The probe makes sure the socket file exists before its mode is changed below.
    ASSERT_EQ(pipe_client_forward(copy.socket, std::nullopt, std::chrono::seconds(3), true), answered(0));
    ::chmod(copy.folder.c_str(), 0711);  // let the other user reach the socket at all
    ::chmod(copy.socket.c_str(), 0666);
    // The exit status carries the result: 100 for a connection closed without a reply, otherwise
    // the reply byte itself, so an accepted link would give 6. A timeout is not caught and ends
    // Python with 1, which keeps silence apart from a close.
    OtherUserProgram client(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);s.settimeout(5);s.connect(sys.argv[1])\n"
        "try:\n s.send(b'\\x01quillmere://join/x');r=s.recv(1)\n"
        "except (BrokenPipeError,ConnectionResetError):\n r=b''\n"
        "sys.exit(100 if r==b'' else r[0])",
        copy.socket.string());
    EXPECT_EQ(client.wait(), 100) << "closed without a reply";
    EXPECT_EQ(copy.shared->inbox.queued_links(), 0u);

    char pattern[] = "/tmp/qm-other-user-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    ::chmod(folder.c_str(), 0777);
    const auto theirs = folder / "theirs";
    // This server would answer 6 to whatever it received, so a client that skipped the owner check
    // would report Answered with 0 instead of Failed with 1.
    OtherUserProgram server(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);s.bind(sys.argv[1]);s.listen(1)\n"
        "c,_=s.accept();c.settimeout(5)\n"
        "try:\n c.recv(600);c.send(b'\\x06');c.recv(1)\nexcept OSError:\n pass",
        theirs.string());
    // Waits at most 500 times 10 ms, about 5 s, for Python to start and bind its socket.
    for (int i = 0; i < 500 && !std::filesystem::exists(theirs); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pipe_client_forward(theirs, std::string("quillmere://join/x"), std::chrono::seconds(3), true),
              (ForwardResult{ForwardResult::Status::Failed, 1}));
    (void)server.wait();
    std::filesystem::remove_all(folder);
}

// Clients that connect and say nothing are each cut after 500 ms; the copy still answers the next one.
TEST(HandOffSocket, SilentClientsAreCutAndTheNextOneIsAnswered) {
    RunningCopy copy;
    copy.start();
    ASSERT_EQ(pipe_client_forward(copy.socket, std::nullopt, std::chrono::seconds(3), true), answered(0));
    constexpr int kSilent = 10;
    std::vector<sys::UniqueFd> silent;
    // Read before the first connection, because the server may start timing that client while the
    // others are still connecting.
    const auto start = std::chrono::steady_clock::now();
    while (static_cast<int>(silent.size()) < kSilent) {
        if (auto connection = sys::connect_user_socket(copy.socket)) {
            silent.push_back(std::move(*connection));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the backlog is full
        }
    }
    int cut = 0;
    for (auto& connection : silent) {
        pollfd entry{.fd = connection.get(), .events = POLLIN, .revents = 0};
        char byte = 0;
        // Only an orderly close counts: a reply byte would make recv return 1, and a connection
        // left open would run into the poll limit.
        if (::poll(&entry, 1, 10'000) == 1 && ::recv(connection.get(), &byte, 1, 0) == 0) ++cut;
    }
    EXPECT_EQ(cut, kSilent) << "each closed without a reply";
    // Silent clients are cut one after another, not side by side, so ten of them take about 5 s.
    // The bound asks for nine cuts, 4500 ms, to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500 * (kSilent - 1)));
    EXPECT_EQ(pipe_client_forward(copy.socket, ActivateMessage{}, std::chrono::seconds(3), true),
              answered(0));
}

// A name that another server holds for a moment is had once it is free, without a word; one held
// throughout is reported, once, no sooner than its 1 s of retries.
TEST(HandOffSocket, ATakenNameIsTriedForASecondBeforeItIsReported) {
    using namespace std::chrono_literals;
    {
        RunningCopy copy;
        auto other = sys::listen_user_socket(copy.socket);
        ASSERT_TRUE(other);
        ::testing::internal::CaptureStderr();
        // The 5 s pause tells a retry from a fresh round: had the loop given up before the name
        // came free, it would still be pausing when the 3 s probe below runs out.
        copy.start({.taken_pause = 5000ms});
        std::this_thread::sleep_for(300ms);
        other->reset();
        EXPECT_EQ(pipe_client_forward(copy.socket, std::nullopt, 3s, true), answered(0));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    RunningCopy copy;
    auto other = sys::listen_user_socket(copy.socket);
    ASSERT_TRUE(other);
    copy.shared->inbox.mark_ready();
    // wait_next blocks, so it runs on its own thread, and the wait_for below can put a limit on
    // it.
    auto first_item = std::async(std::launch::async, [&copy] { return copy.shared->inbox.wait_next(); });
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    copy.start({.taken_pause = 5000ms});
    ASSERT_EQ(first_item.wait_for(5s), std::future_status::ready);
    // Slightly under the full second, to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
    const auto item = first_item.get();
    ASSERT_TRUE(item && std::holds_alternative<bridge::AppNotice>(*item));
    EXPECT_EQ(std::get<bridge::AppNotice>(*item), bridge::AppNotice::LinkHandOffUnavailable);
    copy.shared->inbox.close();
    {
        std::lock_guard hold(copy.shared->lock_mutex);
        copy.shared->lock_file.reset();
    }
    // Joined before the captured output is read, so that the thread can add nothing later and the
    // comparison shows the line was written just once.
    copy.server.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillmere: link hand-off pipe unavailable\n");
}

// An accept that keeps failing (out of descriptors) stops serving with its line and a pause instead of
// waking the loop at once again and again; after the pause a new socket serves the next client.
TEST(HandOffSocket, AFailingAcceptPausesAndANewSocketServes) {
    using namespace std::chrono_literals;
    RunningCopy copy;
    // Atomic because the server thread uses both in the callback while the test reads and changes
    // them.
    std::atomic<int> accepts{0};
    std::atomic<bool> failing{true};
    ::testing::internal::CaptureStderr();
    // The empty timing takes ServerTiming's own defaults, not the 20 ms of start's default
    // argument. The callback refers to accepts and failing, which are destroyed before copy, so
    // the join further down has to stay.
    copy.start({}, [&](int listening) {
        ++accepts;
        if (failing) {
            // Set as a real accept4 would set it when the process has no descriptors left.
            errno = EMFILE;
            return -1;
        }
        return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    ASSERT_EQ(pipe_client_forward(copy.socket, std::nullopt, 3s, true), answered(0));  // connects; not read
    // The client that was never accepted keeps the listening socket readable, so a loop without
    // the pause would call accept many times in this half second.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(accepts.load(), 1) << "one failed accept, then the pause and a new socket";
    failing = false;
    // Has to wait out the rest of the pause, so the waiting flag and a limit longer than that
    // pause are both needed.
    EXPECT_EQ(pipe_client_forward(copy.socket, std::string("quillmere://join/after"), 3s, true), answered(0));
    EXPECT_EQ(copy.shared->inbox.queued_links(), 1u);
    {
        std::lock_guard hold(copy.shared->lock_mutex);
        copy.shared->lock_file.reset();
    }
    copy.server.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quillmere: link hand-off pipe stopped: pipe error (Uncategorized)\n");
}

}  // namespace
}  // namespace qm::app
