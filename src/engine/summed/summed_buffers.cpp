/*
 * Hands out 64-byte aligned blocks of doubles and takes them back for reuse. The constructor asks
 * the cache first and allocates only on a miss; giveBack, reached from the destructor and from
 * move assignment, returns the block to the cache or deletes it once the cache is gone. A block
 * has one owner at a time, a buffer or the cache, and the cache's list and byte count change only
 * under its mutex.
 */
#include "summed/summed_buffers.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "tarvex_engine.h"

namespace tarvex {

namespace {

constexpr std::size_t kAlignDoubles = 8;  // 64 bytes
constexpr std::size_t kCachedBlocks = 4;
constexpr std::size_t kCachedBytes = std::size_t(64) << 20;
// A cached block serves a request of at least two thirds of its size: a
// plan's block stays a plan's, and a copy's a copy's (a block that served a
// smaller request has pages not yet touched).

struct Block {
    double* block;
    double* aligned;
    std::size_t capacity;
};

// Capacity leaves out the alignment slack, so it is added here; the same formula is used on every
// insertion and removal, which keeps bytes_ exact.
std::size_t blockBytes(std::size_t capacity) {
    return saturatingProduct(saturatingSum(capacity, kAlignDoubles), sizeof(double));
}

// Stays readable while statics are destroyed (a trivial destructor): a
// buffer that ends after the cache frees its block itself.
std::atomic<bool> cacheOpen{false};

class Cache {
public:
    Cache() { cacheOpen.store(true); }
    ~Cache() {
        cacheOpen.store(false);
        clear();
    }

    bool take(std::size_t doubles, Block& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = count_;
        for (std::size_t k = 0; k < count_; ++k) {
            const std::size_t capacity = blocks_[k].capacity;
            // The first test keeps the unsigned subtraction from wrapping. A request for 100
            // doubles accepts capacities 100 to 150.
            if (capacity < doubles || capacity - doubles > doubles / 2) continue;
            if (best == count_ || capacity < blocks_[best].capacity) best = k;
        }
        if (best == count_) return false;
        out = blocks_[best];
        bytes_ -= blockBytes(out.capacity);
        remove(best);
        return true;
    }

    // Keeps the block, the oldest leaving first beyond the limits.
    void put(const Block& block) noexcept {
        const std::size_t bytes = blockBytes(block.capacity);
        if (bytes > kCachedBytes) {
            delete[] block.block;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == kCachedBlocks) {
            bytes_ -= blockBytes(blocks_[0].capacity);
            delete[] blocks_[0].block;
            remove(0);
        }
        blocks_[count_++] = block;
        bytes_ += bytes;
        // Ends with the new block still held at the latest, since that block alone is within the
        // limit.
        while (bytes_ > kCachedBytes) {
            bytes_ -= blockBytes(blocks_[0].capacity);
            delete[] blocks_[0].block;
            remove(0);
        }
    }

    void clear() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t k = 0; k < count_; ++k) delete[] blocks_[k].block;
        count_ = 0;
        bytes_ = 0;
    }

    std::size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    // Shifts the later blocks down to keep the order of age. The caller holds the mutex, has
    // already adjusted bytes_, and has deleted the block or taken it over.
    void remove(std::size_t k) {
        for (; k + 1 < count_; ++k) blocks_[k] = blocks_[k + 1];
        --count_;
    }

    std::mutex mutex_;
    Block blocks_[kCachedBlocks] = {};  // oldest first; no heap of its own
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

SummedBuffer::SummedBuffer(std::size_t doubles) {
    if (doubles == 0) return;
    Block block{};
    if (!cache().take(doubles, block)) {
        // A saturated size means the byte count overflows, so this must come before the addition
        // in new[], which could wrap to a tiny block.
        if (blockBytes(doubles) == SIZE_MAX) throw std::bad_alloc();
        block.block = new double[doubles + kAlignDoubles];
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block.block);
        // Counted in doubles: an address 16 bytes past a 64-byte boundary gives 2, so 6 doubles
        // are skipped. At most 7 are, which the slack of 8 covers.
        const std::size_t misaligned = (address / sizeof(double)) % kAlignDoubles;
        block.aligned = block.block + (misaligned == 0 ? 0 : kAlignDoubles - misaligned);
        block.capacity = doubles;
    }
    block_ = block.block;
    aligned_ = block.aligned;
    // May exceed the request when the block came from the cache.
    capacity_ = block.capacity;
}

SummedBuffer::SummedBuffer(SummedBuffer&& other) noexcept
    : block_(other.block_), aligned_(other.aligned_), capacity_(other.capacity_) {
    // Leaves the source empty, so its destructor gives nothing back and the block has one owner.
    other.block_ = other.aligned_ = nullptr;
    other.capacity_ = 0;
}

SummedBuffer& SummedBuffer::operator=(SummedBuffer&& other) noexcept {
    if (this != &other) {
        giveBack();
        block_ = other.block_;
        aligned_ = other.aligned_;
        capacity_ = other.capacity_;
        other.block_ = other.aligned_ = nullptr;
        other.capacity_ = 0;
    }
    return *this;
}

SummedBuffer::~SummedBuffer() { giveBack(); }

void SummedBuffer::giveBack() noexcept {
    if (block_ == nullptr) return;
    if (cacheOpen.load())
        cache().put(Block{block_, aligned_, capacity_});
    else
        delete[] block_;
    block_ = aligned_ = nullptr;
    capacity_ = 0;
}

std::size_t summedBufferBytes(std::size_t doubles) { return doubles == 0 ? 0 : blockBytes(doubles); }

void releaseSummedBuffers() {
    // The flag is also false before the first use, so this does not build a cache just to empty
    // it.
    if (cacheOpen.load()) cache().clear();
}

std::size_t summedCachedBytes() { return cacheOpen.load() ? cache().bytes() : 0; }

}  // namespace tarvex
