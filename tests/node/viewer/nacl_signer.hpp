#pragma once
// A streamer's key held by a signer that shares no code with ours: Debian's python3-nacl (PyNaCl, run by
// /usr/bin/python3), kept running beside the test and asked for one signature at a time over pipes. What
// it signs passes through our encoders, so a record, frame or audio packet it signs is built exactly as the
// streamer builds one, and only the signature comes from outside.
//
// A signer that cannot start (no python3-nacl) fails the test that made it and signs with zeros.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "proto/signer.hpp"

namespace qm::node::viewer::testing {

class NaclSigner final : public proto::Signer {
  public:
    // The key of the 32-byte seed whose every byte is `seed`.
    explicit NaclSigner(std::uint8_t seed) {
        ::signal(SIGPIPE, SIG_IGN);  // a signer that went away fails the write instead of ending the test
        int to_child[2] = {-1, -1};
        int from_child[2] = {-1, -1};
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipes for python3-nacl";
            return;
        }
        std::string seed_hex;
        for (int i = 0; i < 32; ++i) seed_hex += hex_of(std::span(&seed, 1));
        static constexpr const char* kScript =
            "import sys, nacl.signing\n"
            "key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[1]))\n"
            "print(key.verify_key.encode().hex(), flush=True)\n"
            "for line in sys.stdin:\n"
            "    print(key.sign(bytes.fromhex(line.strip())).signature.hex(), flush=True)\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            // Debian's interpreter by its whole path as its own name too: with a bare name, Python finds its
            // library through PATH, where a version manager's Python may come first (without python3-nacl).
            ::execl("/usr/bin/python3", "/usr/bin/python3", "-c", kScript, seed_hex.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = ::fdopen(to_child[1], "w");
        from_ = ::fdopen(from_child[0], "r");
        const auto key = read_hex_line(32);
        if (!key) {
            ADD_FAILURE() << "python3-nacl did not start (scripts/install-deps installs it)";
            return;
        }
        std::copy(key->begin(), key->end(), key_.bytes.begin());
    }
    ~NaclSigner() override {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);  // its input closed: it ends by itself
        }
    }
    NaclSigner(const NaclSigner&) = delete;
    NaclSigner& operator=(const NaclSigner&) = delete;

    const proto::PeerId& public_key() const noexcept override { return key_; }

    proto::Signature sign_parts(std::span<const std::span<const std::uint8_t>> parts) const override {
        proto::Signature signature{};
        if (!to_ || !from_) return signature;
        std::string line;
        for (const auto& part : parts) line += hex_of(part);
        line += '\n';
        if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) {
            ADD_FAILURE() << "python3-nacl went away";
            return signature;
        }
        const auto signed_by_nacl = read_hex_line(signature.size());
        if (!signed_by_nacl) {
            ADD_FAILURE() << "python3-nacl gave no signature";
            return signature;
        }
        std::copy(signed_by_nacl->begin(), signed_by_nacl->end(), signature.begin());
        return signature;
    }

  private:
    static std::string hex_of(std::span<const std::uint8_t> bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (const std::uint8_t b : bytes) {
            out.push_back(kDigits[b >> 4]);
            out.push_back(kDigits[b & 15]);
        }
        return out;
    }
    // One line of exactly `size` bytes in hexadecimal.
    std::optional<std::vector<std::uint8_t>> read_hex_line(std::size_t size) const {
        if (!from_) return std::nullopt;
        std::string line;
        for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_))
            line.push_back(static_cast<char>(c));
        if (line.size() != 2 * size) return std::nullopt;
        std::vector<std::uint8_t> out(size);
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<std::uint8_t>(std::stoi(line.substr(2 * i, 2), nullptr, 16));
        return out;
    }

    pid_t pid_{-1};
    std::FILE* to_{nullptr};
    std::FILE* from_{nullptr};
    proto::PeerId key_{};
};

}  // namespace qm::node::viewer::testing
