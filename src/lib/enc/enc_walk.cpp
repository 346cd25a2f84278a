#include "enc_walk.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace {
// Nodes of a round: enough to outweigh waking the crew, few enough that the parts' steps and
// children stay small.
constexpr size_t ROUND_NODES = size_t(1) << 16;
// Ranges shorter than this are walked by the coder itself.
constexpr size_t LEAST_PARALLEL = size_t(1) << 12;
// Children a node can append: two temporal ones and three spatial ones.
constexpr size_t MOST_CHILDREN = 5;
}  // namespace

// A helper that cannot be started leaves its share to the others.
Walk_Crew::Walk_Crew(int helper_count)
{
    for (int k = 0; k < helper_count; ++k) try {
            helpers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            break;
        }
}

Walk_Crew::~Walk_Crew()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        quit = true;
    }
    started.notify_all();
    for (std::thread& helper : helpers) helper.join();
}

void Walk_Crew::Take_Tasks()
{
    for (size_t k; (k = next.fetch_add(1)) < count;) try {
            (*task)(k);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) failure = std::current_exception();
        }
}

void Walk_Crew::Work()
{
    unsigned long seen = 0;
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        started.wait(hold, [&] { return quit || round != seen; });
        if (quit) return;
        seen = round;
        hold.unlock();
        Take_Tasks();
        hold.lock();
        if (--busy == 0) finished.notify_one();
    }
}

void Walk_Crew::Run(size_t task_count, const std::function<void(size_t)>& run)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        task = &run;
        count = task_count;
        next = 0;
        busy = helpers.size();
        ++round;
    }
    started.notify_all();
    Take_Tasks();
    std::unique_lock<std::mutex> hold(lock);
    finished.wait(hold, [this] { return busy == 0; });
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
}

Parallel_Walk::Part::Part(Tree_Encoder& coder, Step_Pipeline& pipeline)
    : walker(coder.image, coder.data_file), steps(pipeline.stop_flag())
{
    walker.LISP.Allocate(MOST_CHILDREN * (ROUND_NODES / 2 + 1));
    walker.steps = &steps;
}

Parallel_Walk::Parallel_Walk(Tree_Encoder& coder, Step_Pipeline& pipeline, int threads)
    : coder(coder), pipeline(pipeline), crew(threads - 1)
{
    // Two parts a thread even out parts of unequal work.
    for (int k = 0; k < 2 * threads; ++k) parts.push_back(std::make_unique<Part>(coder, pipeline));
}

// The walkers take the state of this plane's passes.
void Parallel_Walk::Start_Pass()
{
    for (const auto& part : parts) {
        Tree_Encoder& w = part->walker;
        w.threshold_bits = coder.threshold_bits;
        w.pyramid_levels = coder.pyramid_levels;
        w.temporal_levels = coder.temporal_levels;
        w.pyramid_dim = coder.pyramid_dim;
        w.root_dim = coder.root_dim;
        w.root_code = coder.root_code;
        w.narrow = coder.narrow;
        w.maxima = coder.maxima;
    }
}

// Walks [begin, end) of the coder's list, which grows past `end` where the walk appends to it and
// `end` lies beyond; `walk(part)` walks a part, `join(part)` joins it after the parts before it.
template <class Walk, class Join>
int Parallel_Walk::Rounds(size_t begin, size_t end, Walk walk, Join join)
{
    Node_List& list = coder.LISP;
    for (size_t i = begin; i < std::min(end, list.size());) {
        const size_t last = std::min({i + ROUND_NODES, end, list.size()}), n = parts.size();
        for (size_t k = 0; k < n; ++k) {
            parts[k]->begin = i + (last - i) * k / n;
            parts[k]->end = i + (last - i) * (k + 1) / n;
        }
        crew.Run(n, [&](size_t k) { parts[k]->result = walk(*parts[k]); });
        for (const auto& part : parts) {
            if (part->result == 1) return 1;
            join(*part);
        }
        i = last;
    }
    return 0;
}

int Parallel_Walk::Sorting_Pass()
{
    Node_List& list = coder.LISP;
    if (list.size() < LEAST_PARALLEL) return coder.Tree_Coder::Sorting_Pass();
    Start_Pass();
    const auto join_steps = [this](Part& part) { pipeline.Append(part.steps); };
    if (Rounds(
            0, list.size(), [&](Part& part) { return part.walker.Test_Nodes(list, part.begin, part.end); },
            join_steps) == 1)
        return 1;
    return Rounds(
        0, SIZE_MAX, [&](Part& part) { return part.walker.Test_Sets(list, part.begin, part.end); },
        [&](Part& part) {
            join_steps(part);
            Node_List& children = part.walker.LISP;
            for (size_t j = 0; j < children.size(); ++j) list.Append(children[j]);
            children.Keep_First(0);
        });
}

int Parallel_Walk::Refinement_Pass()
{
    Node_List& list = coder.LISP;
    if (list.size() < LEAST_PARALLEL) return coder.Tree_Coder::Refinement_Pass();
    Start_Pass();
    size_t kept = 0;
    if (Rounds(
            0, list.size(),
            [&](Part& part) { return part.walker.Refine_Nodes(list, part.begin, part.end, &part.kept); },
            [&](Part& part) {
                pipeline.Append(part.steps);
                if (part.kept > 0) std::memmove(&list[kept], &list[part.begin], part.kept * sizeof(Tree_Node));
                kept += part.kept;
            }) == 1)
        return 1;
    list.Keep_First(kept);
    return 0;
}
