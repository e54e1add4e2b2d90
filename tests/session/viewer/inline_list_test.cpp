/*
 * Takes a list with four inline slots through growth onto the heap, move construction, move
 * assignment and clear, checking that order and contents hold; with unique_ptr elements, code that
 * copied an element would not compile.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "session/viewer/inline_list.hpp"

namespace qm::session::viewer {
namespace {

std::vector<int> values(const InlineList<std::unique_ptr<int>, 4>& list) {
    std::vector<int> out;
    for (const auto& p : list) out.push_back(*p);
    return out;
}

TEST(InlineList, KeepsOrderAcrossTheMoveToTheHeapAndWhenMoved) {
    InlineList<std::unique_ptr<int>, 4> list;
    for (int i = 1; i <= 3; ++i) list.push_back(std::make_unique<int>(i));
    list.push_front(std::make_unique<int>(0));
    EXPECT_FALSE(list.on_heap());
    EXPECT_EQ(values(list), (std::vector{0, 1, 2, 3}));
    // Four elements fill the inline slots; this fifth one forces the move to the heap.
    list.push_back(std::make_unique<int>(4));
    EXPECT_TRUE(list.on_heap());
    list.push_front(std::make_unique<int>(-1));
    EXPECT_EQ(values(list), (std::vector{-1, 0, 1, 2, 3, 4}));

    InlineList<std::unique_ptr<int>, 4> moved(std::move(list));
    EXPECT_EQ(values(moved), (std::vector{-1, 0, 1, 2, 3, 4}));
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty

    InlineList<std::unique_ptr<int>, 4> small;
    small.push_back(std::make_unique<int>(7));
    // Replaces six elements on the heap with one from inline storage, so nothing of the old
    // content may remain.
    moved = std::move(small);
    EXPECT_EQ(values(moved), (std::vector{7}));
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace qm::session::viewer
