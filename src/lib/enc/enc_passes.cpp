// The encoder's passes: its own walk over several threads, or the shared one.
#include <optional>
#include <system_error>

#include "enc_coder.h"
#include "enc_walk.h"
#include "tree_passes.h"

template class Tree_Coder<Tree_Encoder>;

int Tree_Encoder::Sorting_Pass()
{
    return walk ? walk->Sorting_Pass() : Tree_Coder::Sorting_Pass();
}

int Tree_Encoder::Refinement_Pass()
{
    return walk ? walk->Refinement_Pass() : Tree_Coder::Refinement_Pass();
}

void Tree_Encoder::Code_Passes(int threads)
{
    if (threads <= 1) {
        Process_Image();
        return;
    }
    std::optional<Step_Pipeline> coding;
    try {
        coding.emplace(data_file, models, byte_budget);
    } catch (const std::system_error&) {  // no thread to be had: the coding runs here
        Process_Image();
        return;
    }
    std::optional<Parallel_Walk> walkers;
    // With 4 threads, one codes and three walk: this one and two helpers of the crew. With exactly
    // 2, this thread walks alone.
    if (threads > 2) walkers.emplace(*this, *coding, threads - 1);
    pipeline = &*coding;
    steps = &*coding;
    walk = walkers ? &*walkers : nullptr;
    const auto detach = [this] {
        pipeline = nullptr;
        steps = nullptr;
        walk = nullptr;
    };
    try {
        Process_Image();
    } catch (...) {
        detach();
        throw;
    }
    // The three pointers lead to locals of this call, so they are cleared before Finish(), which
    // may rethrow the coder's error.
    detach();
    // The walk can end before the coder meets the spent budget, so only Finish() settles the
    // answer.
    if (coding->Finish()) budget_reached = true;
}
