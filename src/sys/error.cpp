/*
 * Gives each SysError a string literal, so callers never free the result.
 */
#include "sys/error.hpp"

namespace qm::sys {

const char* error_text(SysError error) noexcept {
    switch (error) {
        case SysError::ThreadStart:
            return "could not start a thread";
        case SysError::ThreadPanicked:
            return "thread panicked";
        case SysError::NotJoinable:
            return "thread not joinable";
    }
    // Reached only by a value outside the enumeration, such as a cast integer.
    return "unknown system error";
}

}  // namespace qm::sys
