/*
 * Maps each error of the error-correction code to a fixed text; the views point at string
 * literals, so they stay valid for the whole run.
 */
#include "transport/fec/fec_error.hpp"

namespace qm::transport::fec {

std::string_view fec_error_text(FecError error) noexcept {
    switch (error) {
        case FecError::BadShape: return "block shape not supported";
        case FecError::BadIndex: return "shard index outside the block";
        case FecError::DuplicateShard: return "shard given twice";
        case FecError::TooFewShards: return "too few shards to rebuild the block";
        case FecError::BadBlock: return "block breaks its geometry";
        case FecError::NoDecoder: return "no decoder";
        case FecError::OutsideBuffer: return "block outside the frame buffer";
    }
    // Covers a value outside the enumerators, such as one cast from a number.
    return "unknown error-correction error";
}

}  // namespace qm::transport::fec
