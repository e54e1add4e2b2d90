#pragma once
// An independent check of the streamer's signatures: Debian's python3-nacl (PyNaCl) over the same bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

namespace qm::node::streamer::testing {

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Whether PyNaCl accepts `signature` over `message` for `key`; a failure other than a refused signature
// (no python3-nacl, say) fails the calling test.
inline bool nacl_verifies(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature) {
    const std::string command =
        "/usr/bin/python3 -c 'import sys, nacl.signing; "
        "nacl.signing.VerifyKey(bytes.fromhex(sys.argv[1])).verify(bytes.fromhex(sys.argv[2]), "
        "bytes.fromhex(sys.argv[3]))' " +
        hex_of(key) + " " + hex_of(message) + " " + hex_of(signature) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const bool verified = ::pclose(pipe) == 0;
    if (!verified && output.find("BadSignatureError") == std::string::npos)
        ADD_FAILURE() << "python3-nacl: " << output;
    return verified;
}

}  // namespace qm::node::streamer::testing
