/*
 * Replaces the global operator new and delete for the whole program, with the throwing, nothrow
 * and array forms of new all feeding one counter.
 */
#include <atomic>
#include <cstdlib>
#include <new>

#include "allocation_count.hpp"

namespace {
// Relaxed order is enough, as the counter guards no other data.
std::atomic<std::uint64_t> g_allocations{0};
}

std::uint64_t qm::bench::allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }

// The replacements pair malloc with free themselves; g++ 12 sees only free() meeting operator new's pointers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would read as exhaustion here, so an empty request asks for
    // one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The scalar form does the counting, so an array adds one, not two.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
