#pragma once
// A DNS responder of the test's own on UDP, for answers a real server will not give: late ones (on the
// loop's virtual clock), cut-short ones, oversized ones, ones that name another host, ones with the
// truncation bit. Each query type has its script; queries are counted by type.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace qm::transport::testing {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

struct DnsScript {
    enum class Shape : std::uint8_t {
        Answer,        // the addresses, as records of the name asked
        ServerFailure, // RCODE 2, no records
        OtherHost,     // the addresses, as records of "other.example"
        CutShort,      // the answer cut in the middle of its first record
        TruncatedBit,  // TC set and no records: the client is told to ask over TCP, where nobody listens
        Silent,        // no reply at all
    };
    Shape shape{Shape::Answer};
    std::vector<std::string> addresses;  // dotted or colon form, of the query's family
    std::chrono::milliseconds delay{0};  // on the loop's clock
};

class DnsResponder {
  public:
    // Listens on `address` port 0 (any free port).
    DnsResponder(asio::io_context& io, const char* address);
    ~DnsResponder();

    std::string server() const;  // "address:port", for SystemResolverOptions::servers
    void script(std::uint16_t type, DnsScript script);
    int queries(std::uint16_t type) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace qm::transport::testing
