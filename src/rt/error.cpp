/*
 * Maps each runtime error to a fixed string literal, so callers never free or copy the text.
 */
#include "rt/error.hpp"

namespace qm::rt {

const char* error_text(RtError error) noexcept {
    // There is no default case, so compilers can warn when a new enumerator lacks a text. Values
    // outside the enumeration fall through to the final return.
    switch (error) {
        case RtError::Closed:
            return "channel closed";
        case RtError::Full:
            return "channel full";
        case RtError::Empty:
            return "channel empty";
        case RtError::Timeout:
            return "timed out";
        case RtError::Cancelled:
            return "task cancelled";
        case RtError::Failed:
            return "task failed";
        case RtError::ShutDown:
            return "runtime shut down";
        case RtError::WrongThread:
            return "would wait for its own thread";
        case RtError::ThreadStart:
            return "could not start a thread";
        case RtError::AlreadySet:
            return "value already set";
        case RtError::Lagged:
            return "receiver lagged behind";
    }
    return "unknown runtime error";
}

}  // namespace qm::rt
