#pragma once
// A select source that may be absent: its branch is then disabled and never looked at (rt/select.hpp).

#include "rt/select.hpp"

namespace qm::node::streamer {

template <class S>
struct MaybeSource {
    S* source{nullptr};
    auto select_poll() { return source->select_poll(); }
    rt::WatchPoint select_watch() { return source->select_watch(); }
};

template <class S>
MaybeSource<S> maybe(S* source) {
    return MaybeSource<S>{source};
}

template <class S>
auto maybe_branch(MaybeSource<S>& source) {
    return rt::branch(source, source.source != nullptr);
}

}  // namespace qm::node::streamer
