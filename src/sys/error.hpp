#pragma once
// The one error enumeration of the operating-system services, with fixed texts.

#include <cstdint>

namespace qm::sys {

enum class SysError : std::uint8_t {
    ThreadStart = 0,     // the kernel refused a new thread
    ThreadPanicked = 1,  // an exception escaped the thread's body
    NotJoinable = 2,     // no thread, or it was already joined or detached
};

// "could not start a thread", ...
const char* error_text(SysError error) noexcept;

}  // namespace qm::sys
