// Blocks of items that one thread fills and a thread of the queue's own consumes in order: the
// filling thread hands a full block over and takes a free one, and the consumer can stop early.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class T>
class Block_Queue {
  public:
    // `consume(items, count)` runs on the queue's thread for each block in order; false stops it.
    Block_Queue(size_t block_items, size_t blocks, std::function<bool(const T*, size_t)> consume)
        : consume(std::move(consume)), storage(block_items * blocks)
    {
        for (size_t k = 1; k < blocks; ++k) free_blocks.push_back(storage.data() + k * block_items);
        worker = std::thread([this] { Run(); });
    }
    Block_Queue(const Block_Queue&) = delete;
    Block_Queue& operator=(const Block_Queue&) = delete;
    // Stops the consumer where it is.
    ~Block_Queue()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            abandoned = true;
        }
        changed.notify_all();
        if (worker.joinable()) worker.join();
    }

    // The filling thread's first block.
    T* first() { return storage.data(); }
    // Hands over `count` items of `block` and returns a free block; once the consumer has stopped,
    // the items go nowhere and the same block comes back.
    T* Send(T* block, size_t count)
    {
        if (stop.load(std::memory_order_relaxed)) return block;
        std::unique_lock<std::mutex> hold(lock);
        full.emplace_back(block, count);
        changed.notify_all();
        changed.wait(hold, [this] { return !free_blocks.empty(); });
        T* next = free_blocks.back();
        free_blocks.pop_back();
        return next;
    }
    // Hands over the last block and waits for the consumer; rethrows its error. Returns whether the
    // consumer stopped early.
    bool Finish(T* block, size_t count)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            full.emplace_back(block, count);
            filled = true;
        }
        changed.notify_all();
        worker.join();
        if (failure) std::rethrow_exception(failure);
        return stop.load();
    }
    const std::atomic<bool>& stopped() const { return stop; }

  private:
    void Run()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return abandoned || !full.empty(); });
            if (abandoned) return;
            const auto [items, count] = full.front();
            full.erase(full.begin());
            hold.unlock();
            bool go_on = false;
            try {
                go_on = consume(items, count);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!go_on) stop.store(true);
            hold.lock();
            free_blocks.push_back(items);
            changed.notify_all();
            if (!go_on || (filled && full.empty())) return;
        }
    }

    std::function<bool(const T*, size_t)> consume;
    std::vector<T> storage;
    alignas(64) std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<T*, size_t>> full;  // blocks handed over, oldest first
    std::vector<T*> free_blocks;
    bool filled = false;  // the last block is handed over
    bool abandoned = false;
    std::exception_ptr failure;
    std::thread worker;
};
