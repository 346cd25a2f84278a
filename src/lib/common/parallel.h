// Independent parts of a phase on several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "zv3/zv3_codes.h"

// More threads than this are not started, whatever is asked.
constexpr int MAX_THREADS = ZV3_MAX_THREADS;

// Runs f(begin, end) on the parts of [0, count) split into at most `threads` ranges, one range on
// the calling thread and each other on a thread of its own, and returns when all are done; the
// first error of a part is thrown then. The parts must be independent: the result is then the
// same for any number of threads. A thread that cannot be started leaves its part to the caller.
template <class F>
void Parallel_For(int threads, size_t count, const F& f)
{
    const size_t parts = std::min<size_t>(size_t(std::clamp(threads, 1, MAX_THREADS)), count);
    if (parts <= 1) {
        f(size_t(0), count);
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](size_t k) {
        try {
            f(count * k / parts, count * (k + 1) / parts);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(parts - 1);
    for (size_t k = 1; k < parts; ++k) try {
            workers.emplace_back(run, k);
        } catch (const std::system_error&) {
            run(k);
        }
    run(0);
    for (std::thread& worker : workers) worker.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}
