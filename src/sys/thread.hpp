#pragma once
// Named threads: every thread of the application is made here.
//
// The kernel keeps at most 15 bytes of a thread's name (what ps and /proc/self/task/*/comm show), while
// names such as "node-fwd-mixer-events" are longer. The helper sets the kernel name cut to 15 bytes (never
// inside a UTF-8 sequence) and records the full name in a process-wide registry, which logs read through
// `current_thread_name` and which the thread census reads through `live_thread_names`. A thread is in the
// registry from before its body starts until after it ends, so `live_thread_count` reads 0 once every
// thread made here has ended.
//
// Each thread runs on its own alternate signal stack (sys/hardening.hpp), so that the crash handler also runs
// when the thread overflows its stack.
//
// An exception escaping the body is caught, kept, and reported to the joiner as ThreadPanicked with its
// text. Dropping a NamedThread that was neither joined nor detached joins it.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace qm::sys {

inline constexpr std::size_t kKernelThreadNameMax = 15;

struct ThreadOptions {
    std::size_t stack_size{0};  // 0: the system default
};

class NamedThread {
  public:
    NamedThread() = default;
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread();

    // Errors: ThreadStart.
    static std::expected<NamedThread, SysError> start(std::string name, std::move_only_function<void()> body,
                                                      ThreadOptions options = {});

    // Errors: NotJoinable; ThreadPanicked (then `panic_message` holds the exception's text).
    std::expected<void, SysError> join();
    void detach();
    bool joinable() const noexcept;
    // True once the body has returned (or thrown); false for an empty handle.
    bool finished() const noexcept;
    const std::string& name() const noexcept;
    const std::string& panic_message() const noexcept { return panic_message_; }

    struct Shared;  // what the thread and its owner share; defined in thread.cpp

  private:
    std::shared_ptr<Shared> shared_;
    std::string panic_message_;
};

// The name the kernel gets: `full` cut to 15 bytes at a UTF-8 boundary.
std::string kernel_thread_name(std::string_view full);

// The full name of the calling thread; "main" for the process's first thread, "" for threads made
// elsewhere.
const std::string& current_thread_name();

// Full names of the live threads made here, in start order.
std::vector<std::string> live_thread_names();
std::size_t live_thread_count();

}  // namespace qm::sys
