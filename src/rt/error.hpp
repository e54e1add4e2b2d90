#pragma once
// The one error enumeration of the runtime kit, with fixed texts.

#include <cstdint>
#include <utility>

namespace qm::rt {

enum class RtError : std::uint8_t {
    Closed = 0,       // the other side is gone (every sender, or the receiver)
    Full = 1,         // a bounded queue has no room and the call does not wait
    Empty = 2,        // nothing is queued and the call does not wait
    Timeout = 3,      // a time limit passed first
    Cancelled = 4,    // the task was aborted or dropped before it finished
    Failed = 5,       // an exception escaped the task or job
    ShutDown = 6,     // the runtime or pool no longer takes work
    WrongThread = 7,  // the call would wait for the thread it is made on
    ThreadStart = 8,  // the operating system refused a new thread
    AlreadySet = 9,   // a set-once cell already holds a value
    Lagged = 10,      // a broadcast receiver fell behind and lost events
};

// "channel closed", "channel full", ...
const char* error_text(RtError error) noexcept;

// A value that could not be delivered, handed back to the caller with the reason.
template <class T>
struct Rejected {
    RtError error;
    T value;
};

}  // namespace qm::rt
