#pragma once
// Counting semaphore with try-acquire only. A Permit returns its units to the pool it came from when
// dropped, even if the Semaphore object itself is gone by then.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qm::rt {

class Semaphore {
    struct Pool {
        explicit Pool(std::size_t n) : available(n) {}
        std::atomic<std::size_t> available;
    };

  public:
    class Permit {
      public:
        Permit() = default;
        Permit(std::shared_ptr<Pool> pool, std::size_t units) : pool_(std::move(pool)), units_(units) {}
        Permit(Permit&& other) noexcept
            : pool_(std::move(other.pool_)), units_(std::exchange(other.units_, 0)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                pool_ = std::move(other.pool_);
                units_ = std::exchange(other.units_, 0);
            }
            return *this;
        }
        ~Permit() { release(); }
        std::size_t units() const noexcept { return units_; }
        // Keeps the units out of the pool for good.
        void forget() noexcept {
            pool_.reset();
            units_ = 0;
        }

      private:
        void release() noexcept {
            if (pool_ && units_) pool_->available.fetch_add(units_, std::memory_order_acq_rel);
            pool_.reset();
            units_ = 0;
        }
        std::shared_ptr<Pool> pool_;
        std::size_t units_{0};
    };

    explicit Semaphore(std::size_t permits) : pool_(std::make_shared<Pool>(permits)) {}

    std::optional<Permit> try_acquire(std::size_t units = 1) {
        std::size_t current = pool_->available.load(std::memory_order_acquire);
        while (current >= units) {
            if (pool_->available.compare_exchange_weak(current, current - units, std::memory_order_acq_rel)) {
                return Permit(pool_, units);
            }
        }
        return std::nullopt;
    }
    std::size_t available_permits() const noexcept {
        return pool_->available.load(std::memory_order_acquire);
    }

  private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace qm::rt
