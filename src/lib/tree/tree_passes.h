// The driver and the passes of the tree coder. Included by each direction's transitions, which
// instantiate them for their side.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tree_coder.h"

namespace tree_passes {
// The group below member i of a group outside the lowest band.
inline Image_Coord Spatial_Child(const Image_Coord& pos, int i)
{
    return {2 * (pos.x + SHF_x[i]), 2 * (pos.y + SHF_y[i]), pos.z};
}

// Asks for the cells that a walk of the list's range up to `end` will need a few nodes ahead, so
// that the walk finds them in cache; the list may outgrow the range. Inlined, `fetch` too, or the
// compiler takes its calls for ones without effect and drops them.
template <class Fetch>
[[gnu::always_inline]] inline void Prefetch_Ahead(Node_List& list, size_t i, size_t end, Fetch fetch)
{
    constexpr size_t DISTANCE = 8;
    if (i + DISTANCE < std::min(end, list.size())) fetch(list[i + DISTANCE]);
}
}  // namespace tree_passes

template <class Side>
void Tree_Coder<Side>::Report_Progress(int planes_done, int planes)
{
    if (!progress) return;
    const double budget_share = byte_budget > 0 ? double(side().coded_bytes()) / double(byte_budget) : 1.0;
    const double share = std::min(1.0, std::max(budget_share, planes > 0 ? double(planes_done) / planes : 1.0));
    if (!progress(share)) Error("coding cancelled", ZV3_CANCELLED);
}

template <class Side>
void Tree_Coder<Side>::Process_Image()
{
    min_bits = 0;
    Setup_Models();
    LISP.Allocate(size_t(pyramid_dim.x / 2) * size_t(pyramid_dim.y / 2) * size_t(std::max(pyramid_dim.z, 0)));
    root_dim = {pyramid_dim.x >> pyramid_levels, pyramid_dim.y >> pyramid_levels, pyramid_dim.z >> temporal_levels};
    root_code = (pyramid_levels + 1) << (Node_Flags::WEIGHT_SHIFT + 1);
    for (int x = 0; x < root_dim.x; x += 2)
        for (int y = 0; y < root_dim.y; y += 2)
            for (int z = 0; z < root_dim.z; ++z) LISP.Append_Node({x, y, z}, root_code);

    const int planes = threshold_bits - min_bits;
    budget_reached = false;
    for (;;) {
        --threshold_bits;
        if (threshold_bits < min_bits) break;
        if (side().Sorting_Pass() == 1 || side().Refinement_Pass() == 1) {
            budget_reached = true;
            break;
        }
        Report_Progress(planes - (threshold_bits - min_bits), planes);
    }
    LISP.Delete_All_Nodes();
}

template <class Side>
int Tree_Coder<Side>::Sorting_Pass()
{
    // Children appended by the set tests are reached later in the same walk.
    return Test_Nodes(LISP, 0, LISP.size()) == 1 || Test_Sets(LISP, 0, SIZE_MAX) == 1 ? 1 : 0;
}

template <class Side>
int Tree_Coder<Side>::Test_Nodes(Node_List& list, size_t begin, size_t end)
{
    using namespace tree_passes;
    using namespace Node_Flags;
    auto untested = [](int flags) { return (flags & SIGNIFICANT) != SIGNIFICANT; };
    for (size_t i = begin; i < end; ++i) {
        Prefetch_Ahead(
            list, i, end, [&](const Tree_Node& n) __attribute__((always_inline)) {
                if (untested(n.flags)) Prefetch_Members(n.pos());
            });
        if (untested(list[i].flags)) {
            Node_Test(&list[i]);
            if (side().Budget_Spent()) return 1;
        }
    }
    return 0;
}

// A split tests the children's members at once.
template <class Side>
int Tree_Coder<Side>::Test_Sets(Node_List& list, size_t begin, size_t end)
{
    using namespace tree_passes;
    using namespace Node_Flags;
    for (size_t i = begin; i < std::min(end, list.size()); ++i) {
        Prefetch_Ahead(
            list, i, end, [this](const Tree_Node& n) __attribute__((always_inline)) {
                if ((n.flags & SETS_SETTLED) == SETS_SETTLED) return;
                side().Prefetch_Sets(n);
                if (n.x < root_dim.x && n.y < root_dim.y) return;
                for (int k = 0; k < 4; ++k)
                    if ((n.flags & Set_Bit(k)) == 0) Prefetch_Members(Spatial_Child(n.pos(), k));
            });
        if ((list[i].flags & SETS_SETTLED) != SETS_SETTLED) {
            Desc_Test(&list[i]);
            if (side().Budget_Spent()) return 1;
        }
    }
    return 0;
}

template <class Side>
void Tree_Coder<Side>::Node_Test(Tree_Node* node)
{
    const int L = Plane_Offset(node->flags);
    if (threshold_bits < L) {
        node->flags |= Node_Flags::SIGNIFICANT;
        return;
    }
    threshold = 1 << (threshold_bits - L);
    int count;
    const int r = side().Node_Transition(node->flags & Node_Flags::STATES, node->pos(), &count);
    if (r == 0) return;
    act_value = threshold > 1 ? threshold + (threshold >> 1) - 1 : 1;
    node->flags |= r << Node_Flags::NEW_SHIFT;
    side().Output_Signs(count, r, node->pos());
}

template <class Side>
void Tree_Coder<Side>::Desc_Test(Tree_Node* node)
{
    using namespace tree_passes;
    using namespace Node_Flags;
    const int s = (node->flags & STATES) | New_Significance(node->flags);
    const int r = side().Desc_Transition(s, node->pos());
    if (r == 0) return;
    node->flags |= r;
    // Children weigh one plane less; one plane above the finest level they have no descendants.
    int c = (node->flags & WEIGHT) - 2 * HALF_PLANE;
    if (c < 3 * HALF_PLANE) c |= SETS_SETTLED;

    const Image_Coord pos = node->pos();
    const bool in_root = pos.x < root_dim.x && pos.y < root_dim.y;
    const int zlim = root_dim.z << (temporal_levels - 1);
    // Frames of the last temporal level have no temporal children: member 0's set is settled.
    auto temporal_code = [this, zlim](int z) { return z < zlim ? root_code : root_code | Set_Bit(0); };
    for (int i = 0; i < 4; ++i) {
        if ((r & Set_Bit(i)) == 0) continue;
        if (!in_root) {
            Append_Child(Spatial_Child(pos, i), c);
        } else if (i == 0) {
            const int z1 = pos.z < root_dim.z ? pos.z + root_dim.z : 2 * pos.z;
            Append_Child({pos.x, pos.y, z1}, temporal_code(z1));
            if (root_dim.z <= pos.z && pos.z < zlim)
                Append_Child({pos.x, pos.y, 2 * pos.z + 1}, temporal_code(2 * pos.z + 1));
        } else {
            if (i == 3) c -= HALF_PLANE;  // the diagonal band weighs half a plane less
            Append_Child({pos.x + SHF_x[i] * root_dim.x, pos.y + SHF_y[i] * root_dim.y, pos.z}, c);
        }
    }
}

template <class Side>
int Tree_Coder<Side>::Refinement_Pass()
{
    size_t kept = 0;
    if (Refine_Nodes(LISP, 0, LISP.size(), &kept) == 1) return 1;
    LISP.Keep_First(kept);
    return 0;
}

template <class Side>
int Tree_Coder<Side>::Refine_Nodes(Node_List& list, size_t begin, size_t end, size_t* kept_nodes)
{
    using namespace tree_passes;
    using namespace Node_Flags;
    size_t kept = begin;
    for (size_t i = begin; i < end; ++i) {
        Prefetch_Ahead(
            list, i, end, [this](const Tree_Node& n) __attribute__((always_inline)) {
                if ((n.flags & SIGNIFICANT) != 0) Prefetch_Members(n.pos());
            });
        if (side().Budget_Spent()) return 1;
        Tree_Node& node = list[i];
        const int L = Plane_Offset(node.flags);
        if (threshold_bits < L) {
            threshold = 0;
        } else {
            threshold = 1 << (threshold_bits - L);
            if (const int m = node.flags & SIGNIFICANT) side().Process_Bits(m, node.pos());
        }
        // The members found significant in this pass join the state byte.
        const int s = node.flags | New_Significance(node.flags);
        node.flags = s & (WEIGHT | STATES);
        if (threshold > 1 || (s & SETS_SETTLED) != SETS_SETTLED) list[kept++] = node;
    }
    *kept_nodes = kept - begin;
    return 0;
}
