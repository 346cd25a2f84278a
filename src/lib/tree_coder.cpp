#include "tree_coder.h"

#include <cstdint>
#include <cstdlib>

Image_BW image;
int threshold_bits;
int min_bits;
int threshold;
int act_value;
long byte_budget;
int pyramid_levels;
int temporal_levels;
Image_Coord pyramid_dim;
Image_Coord root_dim;
int root_code;
Tree_Node* LISP_head;
Tree_Node* LISP_end;
int count0[256];
int model_number[256];
int node_bits[256][4];
int desc_bits[256][4];
Adaptive_Model group_model[5];
Adaptive_Model node_model[34];
Adaptive_Model desc_model[34];
Chronometer code_time;
Chronometer total_time;

static const char* const NODE_MSG = "LISP entry";

int MyMagn_Val(int value, int weight)
{
    const unsigned a = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    return weight + (a == 0 ? 0 : 32 - __builtin_clz(a));
}

void Setup_Models()
{
    int m = -1;
    for (int n0 = 0; n0 <= 4; ++n0) {
        group_model[n0].set_symbols(2);
        for (int n1 = 0; n1 <= 4 - n0; ++n1)
            for (int n2 = 0; n2 <= 4 - n0 - n1; ++n2, ++m) {
                if (m < 0) continue;
                if (n0 + n2 > 0) node_model[m].set_symbols(1 << (n0 + n2));
                if (n0 + n1 > 0) desc_model[m].set_symbols(1 << (n0 + n1));
            }
    }
}

// Members whose state has the `settled` bit are not tested.
static void Symbol_Bits(int state, int settled, int bits[4])
{
    int next[2] = {1, 1 << count0[state]};
    for (int i = 0; i < 4; ++i) {
        const int member_state = (state >> (2 * i)) & 3;
        const int group = member_state != 0;
        bits[i] = member_state & settled ? 0 : next[group];
        if (bits[i] != 0) next[group] <<= 1;
    }
}

void Setup_Contexts()
{
    for (int s = 0; s < 256; ++s) {
        int n[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) ++n[(s >> (2 * k)) & 3];
        const int p = n[0] * (n[0] * (n[0] - 18) + 107) / 6;
        const int q = (11 - n[1]) * n[1] / 2;
        count0[s] = n[0];
        model_number[s] = n[2] - n[0] * n[1] + p + q - 1;
        Symbol_Bits(s, 1, node_bits[s]);
        Symbol_Bits(s, 2, desc_bits[s]);
    }
}

// Nodes come from chunks handed out in list order, so a walk of the list runs through memory;
// a chunk is released as soon as its last node is.
namespace {
constexpr size_t CHUNK_BYTES = size_t(1) << 16;

struct Node_Chunk {
    size_t live;  // nodes handed out and not yet deleted
    size_t used;  // nodes handed out
    Tree_Node* nodes() { return reinterpret_cast<Tree_Node*>(this + 1); }
};

constexpr size_t NODES_PER_CHUNK = (CHUNK_BYTES - sizeof(Node_Chunk)) / sizeof(Tree_Node);

Node_Chunk* current_chunk = nullptr;

// Chunks are aligned to their size, so a node finds its chunk from its address.
Node_Chunk* Chunk_Of(Tree_Node* node)
{
    return reinterpret_cast<Node_Chunk*>(reinterpret_cast<uintptr_t>(node) & ~(CHUNK_BYTES - 1));
}

Tree_Node* Append_Node(const Image_Coord& pos, int flags)
{
    if (current_chunk == nullptr || current_chunk->used == NODES_PER_CHUNK) {
        current_chunk = static_cast<Node_Chunk*>(std::aligned_alloc(CHUNK_BYTES, CHUNK_BYTES));
        Test_Pointer(current_chunk, NODE_MSG);
        current_chunk->live = 0;
        current_chunk->used = 0;
    }
    Tree_Node* node = current_chunk->nodes() + current_chunk->used++;
    ++current_chunk->live;
    *node = {pos, flags, nullptr};
    if (LISP_end != nullptr) LISP_end->next = node;
    LISP_end = node;
    return node;
}

void Delete_Node(Tree_Node* node)
{
    Node_Chunk* chunk = Chunk_Of(node);
    if (--chunk->live != 0) return;
    if (chunk == current_chunk) current_chunk = nullptr;
    std::free(chunk);
}

bool Budget_Spent()
{
    return coded_bytes >= byte_budget;
}

// Runs a few nodes in front of a walk and asks for the cells of those that `wanted` selects,
// so that the walk finds them in cache. It never falls behind the walk, so its node is alive.
template <class Wanted>
class Prefetcher {
  public:
    Prefetcher(Tree_Node* start, Wanted wanted) : ahead(start), wanted(wanted)
    {
        for (int i = 0; i < DISTANCE && ahead != nullptr; ++i) step();
    }
    void step()
    {
        if (ahead == nullptr) return;
        if (wanted(ahead->flags)) {
            const Image_Coord& p = ahead->pos;
            for (int i = 0; i < 4; ++i) __builtin_prefetch(&Member(image, p, i));
        }
        ahead = ahead->next;
    }

  private:
    static constexpr int DISTANCE = 8;
    Tree_Node* ahead;
    Wanted wanted;
};
}  // namespace

void Process_Image()
{
    min_bits = 0;
    Setup_Models();
    Setup_Contexts();
    LISP_end = nullptr;
    LISP_head = Append_Node({0, 0, 0}, 0);
    root_dim = {pyramid_dim.x >> pyramid_levels, pyramid_dim.y >> pyramid_levels, pyramid_dim.z >> temporal_levels};
    root_code = (pyramid_levels + 1) << 9;
    for (int x = 0; x < root_dim.x; x += 2)
        for (int y = 0; y < root_dim.y; y += 2)
            for (int z = 0; z < root_dim.z; ++z) Append_Node({x, y, z}, root_code);

    for (;;) {
        --threshold_bits;
        if (threshold_bits < min_bits) break;
        if (Sorting_Pass() == 1) break;
        if (Refinement_Pass() == 1) break;
    }
    code_time.stop();

    for (Tree_Node* node = LISP_head; node != nullptr;) {
        Tree_Node* next = node->next;
        Delete_Node(node);
        node = next;
    }
}

int Sorting_Pass()
{
    auto untested = [](int flags) { return (flags & 0x55) != 0x55; };
    Prefetcher prefetch(LISP_head->next, untested);
    for (Tree_Node* node = LISP_head->next; node != nullptr; node = node->next, prefetch.step())
        if (untested(node->flags)) {
            Node_Test(node);
            if (Budget_Spent()) return 1;
        }
    // Children appended here are reached later in the same loop.
    for (Tree_Node* node = LISP_head->next; node != nullptr; node = node->next)
        if ((node->flags & 0xaa) != 0xaa) {
            Desc_Test(node);
            if (Budget_Spent()) return 1;
        }
    return 0;
}

static int Plane_Offset(int flags)
{
    return (flags & 0xff00) >> 9;
}

void Node_Test(Tree_Node* node)
{
    const int L = Plane_Offset(node->flags);
    if (threshold_bits < L) {
        node->flags |= 0x55;
        return;
    }
    threshold = 1 << (threshold_bits - L);
    int count;
    const int r = Node_Transition(node->flags & 0xff, node->pos, &count);
    if (r == 0) return;
    act_value = threshold > 1 ? threshold + (threshold >> 1) - 1 : 1;
    node->flags |= r << 16;
    Output_Signs(count, r, node->pos);
}

static void Append_Child(const Image_Coord& pos, int flags)
{
    Node_Test(Append_Node(pos, flags));
}

void Desc_Test(Tree_Node* node)
{
    const int s = (node->flags & 0xff) | ((node->flags >> 16) & 0xff);
    const int r = Desc_Transition(s, node->pos);
    if (r == 0) return;
    node->flags |= r;
    int c = (node->flags & 0xff00) - 0x200;
    if (c <= 0x2ff) c |= 0xaa;

    const Image_Coord pos = node->pos;
    const bool in_root = pos.x < root_dim.x && pos.y < root_dim.y;
    const int zlim = root_dim.z << (temporal_levels - 1);
    auto temporal_code = [zlim](int z) { return z < zlim ? root_code : root_code + 2; };
    for (int i = 0; i < 4; ++i) {
        if ((r & (2 << (2 * i))) == 0) continue;
        if (!in_root) {
            Append_Child({2 * (pos.x + SHF_x[i]), 2 * (pos.y + SHF_y[i]), pos.z}, c);
        } else if (i == 0) {
            const int z1 = pos.z < root_dim.z ? pos.z + root_dim.z : 2 * pos.z;
            Append_Child({pos.x, pos.y, z1}, temporal_code(z1));
            if (root_dim.z <= pos.z && pos.z < zlim) Append_Child({pos.x, pos.y, 2 * pos.z + 1}, temporal_code(2 * pos.z + 1));
        } else {
            if (i == 3) c -= 0x100;
            Append_Child({pos.x + SHF_x[i] * root_dim.x, pos.y + SHF_y[i] * root_dim.y, pos.z}, c);
        }
    }
}

int Refinement_Pass()
{
    Tree_Node* prev = LISP_head;
    Prefetcher prefetch(prev->next, [](int flags) { return (flags & 0x55) != 0; });
    for (Tree_Node* node = prev->next; node != nullptr; prefetch.step()) {
        if (Budget_Spent()) return 1;
        const int L = Plane_Offset(node->flags);
        if (threshold_bits < L) {
            threshold = 0;
        } else {
            threshold = 1 << (threshold_bits - L);
            if (const int m = node->flags & 0x55) Process_Bits(m, node->pos);
        }
        const int s = node->flags | ((node->flags >> 16) & 0xff);
        node->flags = s & 0xffff;
        if (threshold <= 1 && (s & 0xaa) == 0xaa) {
            prev->next = node->next;
            if (node == LISP_end) LISP_end = prev;
            Delete_Node(node);
            node = prev->next;
        } else {
            prev = node;
            node = node->next;
        }
    }
    return 0;
}
