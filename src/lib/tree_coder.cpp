#include "tree_coder.h"

#include <cstdlib>
#include <vector>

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
    // Unsigned negation keeps INT_MIN defined, and __builtin_clz(0) is undefined; -5 with weight 2
    // gives 2 + 3 = 5.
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

// Nodes are appended in storage order, and the refinement walk moves the nodes it keeps to the
// front: the list stays in storage order, so its walks stream through memory, and the storage
// never holds many more nodes than the list.
namespace {
constexpr size_t NODES_PER_CHUNK = size_t(1) << 14;

std::vector<Tree_Node*> node_chunks;
size_t nodes_used = 0;  // places handed out, from the first place of the first chunk on
size_t nodes_kept = 0;  // places filled by the refinement walk so far

Tree_Node* Node_Place(size_t index)
{
    return node_chunks[index / NODES_PER_CHUNK] + index % NODES_PER_CHUNK;
}

Tree_Node* Append_Node(const Image_Coord& pos, int flags)
{
    if (nodes_used == node_chunks.size() * NODES_PER_CHUNK) {
        auto* chunk = static_cast<Tree_Node*>(std::malloc(NODES_PER_CHUNK * sizeof(Tree_Node)));
        Test_Pointer(chunk, NODE_MSG);
        node_chunks.push_back(chunk);
    }
    Tree_Node* node = Node_Place(nodes_used++);
    *node = {pos, flags, nullptr};
    if (LISP_end != nullptr) LISP_end->next = node;
    LISP_end = node;
    return node;
}

// Moves a node that stays, the successor of prev, to the next place of the refinement walk.
Tree_Node* Keep_Node(Tree_Node* prev, Tree_Node* node)
{
    Tree_Node* place = Node_Place(nodes_kept++);
    if (place == node) return node;
    *place = *node;
    prev->next = place;
    if (LISP_end == node) LISP_end = place;
    return place;
}

// After a whole refinement walk the places behind the kept nodes are free; their chunks stay for
// the next appends.
void Release_Unkept_Nodes()
{
    nodes_used = nodes_kept;
}

void Delete_All_Nodes()
{
    for (Tree_Node* chunk : node_chunks) std::free(chunk);
    node_chunks.clear();
    nodes_used = 0;
}

bool Budget_Spent()
{
    return coded_bytes >= byte_budget;
}

// Inlined so that the compiler does not take the call for one without effect and drop it.
[[gnu::always_inline]] inline void Prefetch_Members(const Image_Coord& pos)
{
    for (int i = 0; i < 4; ++i) __builtin_prefetch(&Member(image, pos, i));
}

// The group below member i of a group outside the lowest band.
Image_Coord Spatial_Child(const Image_Coord& pos, int i)
{
    return {2 * (pos.x + SHF_x[i]), 2 * (pos.y + SHF_y[i]), pos.z};
}

// Runs a few nodes in front of a walk and lets `fetch` ask for the cells the walk will need there,
// so that the walk finds them in cache. It never falls behind the walk, so its node is alive.
template <class Fetch>
class Prefetcher {
  public:
    Prefetcher(Tree_Node* start, Fetch fetch) : ahead(start), fetch(fetch)
    {
        for (int i = 0; i < DISTANCE && ahead != nullptr; ++i) step();
    }
    void step()
    {
        if (ahead == nullptr) return;
        fetch(*ahead);
        ahead = ahead->next;
    }

  private:
    static constexpr int DISTANCE = 8;
    Tree_Node* ahead;
    Fetch fetch;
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

    Delete_All_Nodes();
}

int Sorting_Pass()
{
    auto untested = [](int flags) { return (flags & 0x55) != 0x55; };
    Prefetcher members(LISP_head->next, [&](const Tree_Node& n) {
        if (untested(n.flags)) Prefetch_Members(n.pos);
    });
    for (Tree_Node* node = LISP_head->next; node != nullptr; node = node->next, members.step())
        if (untested(node->flags)) {
            Node_Test(node);
            if (Budget_Spent()) return 1;
        }
    // A split tests the children's members at once.
    Prefetcher children(LISP_head->next, [](const Tree_Node& n) {
        if (n.pos.x < root_dim.x && n.pos.y < root_dim.y) return;
        for (int i = 0; i < 4; ++i)
            if ((n.flags & (2 << (2 * i))) == 0) Prefetch_Members(Spatial_Child(n.pos, i));
    });
    // Children appended here are reached later in the same loop.
    for (Tree_Node* node = LISP_head->next; node != nullptr; node = node->next, children.step())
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
            Append_Child(Spatial_Child(pos, i), c);
        } else if (i == 0) {
            const int z1 = pos.z < root_dim.z ? pos.z + root_dim.z : 2 * pos.z;
            Append_Child({pos.x, pos.y, z1}, temporal_code(z1));
            if (root_dim.z <= pos.z && pos.z < zlim)
                Append_Child({pos.x, pos.y, 2 * pos.z + 1}, temporal_code(2 * pos.z + 1));
        } else {
            if (i == 3) c -= 0x100;
            Append_Child({pos.x + SHF_x[i] * root_dim.x, pos.y + SHF_y[i] * root_dim.y, pos.z}, c);
        }
    }
}

int Refinement_Pass()
{
    Tree_Node* prev = LISP_head;
    nodes_kept = 1;  // the sentinel keeps the first place
    Prefetcher members(prev->next, [](const Tree_Node& n) {
        if ((n.flags & 0x55) != 0) Prefetch_Members(n.pos);
    });
    for (Tree_Node* node = prev->next; node != nullptr; members.step()) {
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
        } else {
            prev = Keep_Node(prev, node);
        }
        node = prev->next;
    }
    Release_Unkept_Nodes();
    return 0;
}
