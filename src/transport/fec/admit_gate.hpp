#pragma once
// What the error-correction code asks of a rate gate: admit one item at an instant, and after a refusal
// whether a report is due. The link's rate gates implement it; tests script it.

#include "transport/fec/fec_time.hpp"

namespace qm::transport::fec {

class AdmitGate {
  public:
    virtual ~AdmitGate() = default;
    virtual bool admit(Instant now) = 0;
    virtual bool report_due(Instant now) = 0;
};

}  // namespace qm::transport::fec
