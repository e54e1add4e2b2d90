#pragma once
// Signed frames for the frame tests.

#include <algorithm>
#include <vector>

#include "p2p/bytes.hpp"
#include "proto/datagram.hpp"
#include "proto/signer.hpp"
#include "transport/frames/frame_header.hpp"

namespace qm::transport::frame_testing {

inline const proto::Ed25519Signer& test_signer() {
    static const std::array<std::uint8_t, 32> seed{42};
    static const proto::Ed25519Signer signer{seed};
    return signer;
}

inline const proto::StreamId8 kTestTag{{9, 8, 7, 6, 5, 4, 3, 2}};

inline p2p::Bytes payload_of(std::size_t size, std::uint8_t seed = 1) {
    p2p::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 9));
    return out;
}

// Header then payload, signed by the test signer.
inline p2p::Bytes signed_frame(std::uint32_t seq, const p2p::Bytes& payload, bool key = false) {
    auto header = streamer_frame_header(proto::VideoCodec::H264, key, seq, 1000 + seq, kTestTag,
                                        static_cast<std::uint32_t>(payload.size()));
    auto bytes = write_signed_frame_header(header, payload, test_signer());
    p2p::Bytes out(bytes->begin(), bytes->end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// `frame` (at least 92 bytes) signed again as it stands, whatever its header holds: the signature in bytes
// 28..91 over the label, bytes 0..27 and every byte after the header. For frames that break the format.
inline p2p::Bytes resigned(p2p::Bytes frame, const proto::Signer& signer = test_signer()) {
    const std::span<const std::uint8_t> bytes(frame);
    const auto parts = proto::frame_signing_parts(bytes.first<kFrameHeaderBytes>(), bytes.subspan(kFrameHeaderBytes));
    const auto signature = signer.sign_parts(parts);
    std::copy(signature.begin(), signature.end(), frame.begin() + kFrameSignedHeaderBytes);
    return frame;
}

}  // namespace qm::transport::frame_testing
