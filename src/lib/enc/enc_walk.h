// The encoder's walk over several threads. Each walk of a pass goes by rounds of consecutive nodes,
// each round cut into parts that walkers of their own walk at once, each with its own steps and
// children; the parts are then joined in list order. Children are appended in list order, so the
// joined parts give the steps and the list of the serial walk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "enc_coder.h"

// Helper threads that take the tasks of a round with the caller.
class Walk_Crew {
  public:
    explicit Walk_Crew(int helpers);
    Walk_Crew(const Walk_Crew&) = delete;
    Walk_Crew& operator=(const Walk_Crew&) = delete;
    ~Walk_Crew();

    // Runs task(k) for every k below `count` and returns when all are done; rethrows the first error.
    void Run(size_t count, const std::function<void(size_t)>& task);

  private:
    void Work();
    void Take_Tasks();

    std::mutex lock;
    std::condition_variable started, finished;
    const std::function<void(size_t)>* task = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    unsigned long round = 0;
    size_t busy = 0;
    bool quit = false;
    std::exception_ptr failure;
    std::vector<std::thread> helpers;
};

class Parallel_Walk {
  public:
    // `coder` codes into `pipeline`; `threads` walk at once.
    Parallel_Walk(Tree_Encoder& coder, Step_Pipeline& pipeline, int threads);
    int Sorting_Pass();
    int Refinement_Pass();

  private:
    struct Part {
        Part(Tree_Encoder& coder, Step_Pipeline& pipeline);
        Tree_Encoder walker;  // its list holds the children it appends
        Step_Buffer steps;
        size_t begin = 0, end = 0, kept = 0;
        int result = 0;
    };
    template <class Walk, class Join>
    int Rounds(size_t begin, size_t end, Walk walk, Join join);
    void Start_Pass();

    Tree_Encoder& coder;
    Step_Pipeline& pipeline;
    Walk_Crew crew;
    std::vector<std::unique_ptr<Part>> parts;
};
