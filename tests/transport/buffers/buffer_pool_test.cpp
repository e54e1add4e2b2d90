#include "transport/buffers/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qm::transport {
namespace {

TEST(BufferPool, SizesPickTheirClass) {
    struct Case {
        std::size_t size;
        std::optional<std::size_t> capacity;  // none: refused
    };
    const Case cases[] = {
        {1, kSmallSendBuffer},          {65'536, kSmallSendBuffer},    {65'537, kMediumSendBuffer},
        {262'144, kMediumSendBuffer},   {262'145, kLargeSendBuffer},   {1'126'400, kLargeSendBuffer},
        {1'126'401, std::nullopt},
    };
    for (const Case& c : cases) {
        auto pool = BufferPool::create();
        auto buffer = pool->take(c.size);
        ASSERT_EQ(buffer.has_value(), c.capacity.has_value()) << c.size;
        if (!buffer) continue;
        EXPECT_EQ(buffer->capacity(), *c.capacity) << c.size;
        EXPECT_EQ(buffer->size(), c.size);
    }
}

TEST(BufferPool, ABufferGoesBackToTheClassItsCapacitySelects) {
    const std::pair<std::size_t, SendBufferClass> cases[] = {
        {kSmallSendBuffer, SendBufferClass::Small},        {kMediumSendBuffer - 1, SendBufferClass::Small},
        {kMediumSendBuffer, SendBufferClass::Medium},      {kLargeSendBuffer - 1, SendBufferClass::Medium},
        {kLargeSendBuffer, SendBufferClass::Large},
    };
    for (const auto& [capacity, which] : cases) {
        auto pool = BufferPool::create();
        std::vector<std::uint8_t> buffer;
        buffer.reserve(capacity);
        ASSERT_EQ(buffer.capacity(), capacity);
        pool->give_back(std::move(buffer));
        for (auto each : {SendBufferClass::Small, SendBufferClass::Medium, SendBufferClass::Large}) {
            EXPECT_EQ(pool->spares(each), each == which ? 1u : 0u) << capacity;
        }
    }
}

TEST(BufferPool, AWarmedPoolHandsOutItsSpareLargeBufferWithItsLength) {
    auto pool = BufferPool::create();
    take_pooled_buffer(pool, kLargeSendBuffer).reset();  // as the streamer warms it
    EXPECT_EQ(pool->large_live(), 1u);
    EXPECT_EQ(pool->spares(SendBufferClass::Large), 1u);
    auto again = take_pooled_buffer(pool, 300'000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes().size(), kLargeSendBuffer);
    EXPECT_EQ(pool->large_live(), 1u);
}

TEST(BufferPool, AReusedBufferKeepsItsBytesAndZeroFillsOnlyWhatItGrows) {
    auto pool = BufferPool::create();
    auto first = pool->take(40'000);
    ASSERT_TRUE(first);
    std::fill(first->begin(), first->end(), 0xAB);
    const auto* storage = first->data();
    pool->give_back(std::move(*first));

    auto small = pool->take(1'000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->data(), storage);  // the same buffer, last in first out
    EXPECT_EQ(small->size(), 40'000u);
    EXPECT_EQ((*small)[39'999], 0xAB);
    pool->give_back(std::move(*small));

    auto grown = pool->take(50'000);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->size(), 50'000u);
    EXPECT_EQ((*grown)[39'999], 0xAB);
    for (std::size_t i = 40'000; i < 50'000; ++i) ASSERT_EQ((*grown)[i], 0) << i;
}

TEST(BufferPool, NeverMakesAFifthLargeBuffer) {
    auto pool = BufferPool::create();
    std::vector<PooledSendBuffer> out;
    for (int i = 0; i < 4; ++i) out.push_back(*take_pooled_buffer(pool, 500'000));
    EXPECT_FALSE(take_pooled_buffer(pool, 500'000));
    const auto* returned = out[2].bytes().data();
    out.erase(out.begin() + 2);
    auto next = take_pooled_buffer(pool, 500'000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes().data(), returned);
    EXPECT_EQ(pool->large_live(), 4u);
}

TEST(BufferPool, ConcurrentTakersNeverMakeAFifthLargeBuffer) {
    auto pool = BufferPool::create();
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    std::vector<std::optional<std::vector<std::uint8_t>>> held(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            held[i] = pool->take(kLargeSendBuffer);
            if (held[i]) ++got;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got.load(), 4);
    EXPECT_EQ(pool->large_live(), 4u);
}

TEST(BufferPool, AFullClassFreesWhatComesBack) {
    auto pool = BufferPool::create();
    std::vector<std::vector<std::uint8_t>> taken;
    for (int i = 0; i < 65; ++i) taken.push_back(*pool->take(100));
    for (auto& buffer : taken) pool->give_back(std::move(buffer));
    EXPECT_EQ(pool->spares(SendBufferClass::Small), 64u);
}

TEST(BufferPool, FrozenBuffersGoBackWithTheirLastViewOrAreFreedWithoutAPool) {
    auto pool = BufferPool::create();
    {
        SharedBuffer frozen = freeze_pooled_buffer(*take_pooled_buffer(pool, 2'000), 1'500);
        EXPECT_EQ(frozen.size(), 1'500u);
        SharedBuffer slice = frozen.slice(100, 200);
        const std::vector<std::uint8_t> copy = slice.to_vec();  // a copy leaves every view intact
        EXPECT_EQ(copy.size(), 200u);
        EXPECT_FALSE(slice.unique());
        frozen = {};
        EXPECT_EQ(pool->spares(SendBufferClass::Small), 0u);  // the slice still holds it
        EXPECT_EQ(slice.size(), 200u);
    }
    EXPECT_EQ(pool->spares(SendBufferClass::Small), 1u);

    // The spare of 2,000 bytes comes back for 10: a view of 11 bytes fits, one beyond its length is empty.
    EXPECT_EQ(freeze_pooled_buffer(*take_pooled_buffer(pool, 10), 11).size(), 11u);
    EXPECT_EQ(freeze_pooled_buffer(*take_pooled_buffer(pool, 10), 2'000).size(), 2'000u);
    EXPECT_TRUE(freeze_pooled_buffer(*take_pooled_buffer(pool, 10), 2'001).empty());
    {
        const SharedBuffer frozen = freeze_pooled_buffer(*take_pooled_buffer(pool, 10), 1'500);
        EXPECT_EQ(frozen.slice(1'300, 200).size(), 200u);
        EXPECT_TRUE(frozen.slice(1'400, 200).empty()) << "a slice past the view's end is empty";
        EXPECT_TRUE(frozen.slice(1'501, 0).empty());
    }

    SharedBuffer outliving = freeze_pooled_buffer(*take_pooled_buffer(pool, kLargeSendBuffer), 10);
    std::weak_ptr<BufferPool> gone = pool;
    pool.reset();
    EXPECT_TRUE(gone.expired());
    outliving = {};  // freed, not kept: nothing is left to keep it in
}

}  // namespace
}  // namespace qm::transport
