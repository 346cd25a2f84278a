// State, context tables, models and passes of the bit-plane tree coder, shared by both directions.
// A direction derives from Tree_Coder<Side> and supplies its four transitions and its coded-byte count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

#include "aritcode.h"
#include "coded_file.h"
#include "general3D.h"
#include "image_bw3D.h"
#include "tree_models.h"

// The flags word of a node. Member i has the state bits 2i (the member is significant, so its node
// test is done) and 2i + 1 (its descendant set is settled: found significant, or it has none). The
// second byte is the weight in half planes; the third the members found significant in this pass.
namespace Node_Flags {
constexpr int STATES = 0xff;
constexpr int SIGNIFICANT = 0x55;   // the significance bits of all four members
constexpr int SETS_SETTLED = 0xaa;  // the descendant-set bits of all four members
constexpr int WEIGHT_SHIFT = 8;
constexpr int WEIGHT = 0xff00;
constexpr int HALF_PLANE = 1 << WEIGHT_SHIFT;
constexpr int NEW_SHIFT = 16;
}  // namespace Node_Flags

constexpr int Significant_Bit(int member)
{
    return 1 << (2 * member);
}
constexpr int Set_Bit(int member)
{
    return 2 << (2 * member);
}
// The weight as whole planes: the planes above this node's coefficients' own.
constexpr int Plane_Offset(int flags)
{
    return (flags & Node_Flags::WEIGHT) >> (Node_Flags::WEIGHT_SHIFT + 1);
}
constexpr int New_Significance(int flags)
{
    return (flags >> Node_Flags::NEW_SHIFT) & Node_Flags::STATES;
}

// One 2x2 group of coefficients in one frame. The sides and frame counts of coded volumes fit its
// fields: the header's sides take 14 bits, its frames 8.
struct Tree_Node {
    uint16_t x, y;        // anchor: even column and row
    uint32_t flags : 24;  // see Node_Flags
    uint32_t z : 8;       // frame

    static Tree_Node At(const Image_Coord& pos, int flags)
    {
        return {uint16_t(pos.x), uint16_t(pos.y), uint32_t(flags), uint32_t(pos.z)};
    }
    Image_Coord pos() const { return {x, y, int32_t(z)}; }
};
static_assert(sizeof(Tree_Node) == 8, "the list streams through 8-byte nodes");

// Corners of a 2x2x2 block; entries 0 to 3 are the members of a group.
inline constexpr int SHF_x[8] = {0, 0, 1, 1, 0, 0, 1, 1};
inline constexpr int SHF_y[8] = {0, 1, 0, 1, 0, 1, 0, 1};
inline constexpr int SHF_z[8] = {0, 0, 0, 0, 1, 1, 1, 1};

// What a node's state byte selects.
struct Context_Tables {
    int count0[256];        // members in state 0
    int model_number[256];  // model of the state, -1 when nothing is left to test
    // Bit of each member in the node and in the descendant symbol, 0 where the member is not tested:
    // members in state 0 first, then the other tested ones, each group in member order.
    int node_bits[256][4];
    int desc_bits[256][4];
};

// Members whose state has the `settled` bit are not tested.
constexpr void Symbol_Bits(int state, int zeros, int settled, int bits[4])
{
    int next[2] = {1, 1 << zeros};
    for (int i = 0; i < 4; ++i) {
        const int member_state = (state >> (2 * i)) & 3;
        const int group = member_state != 0;
        bits[i] = member_state & settled ? 0 : next[group];
        if (bits[i] != 0) next[group] <<= 1;
    }
}

// The model number ranks the counts (n0, n1, n2) of members in states 0, 1 and 2 in lexicographic
// order over all triples with n0 + n1 + n2 <= 4, minus 1: (0, 0, 0), all four in state 3, is -1.
constexpr Context_Tables Setup_Contexts()
{
    Context_Tables t{};
    for (int s = 0; s < 256; ++s) {
        int n[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) ++n[(s >> (2 * k)) & 3];
        const int p = n[0] * (n[0] * (n[0] - 18) + 107) / 6;
        const int q = (11 - n[1]) * n[1] / 2;
        t.count0[s] = n[0];
        t.model_number[s] = n[2] - n[0] * n[1] + p + q - 1;
        Symbol_Bits(s, n[0], 1, t.node_bits[s]);
        Symbol_Bits(s, n[0], 2, t.desc_bits[s]);
    }
    return t;
}
inline constexpr Context_Tables CONTEXTS = Setup_Contexts();
static_assert(
    [] {
        int most = -1;
        for (int n : CONTEXTS.model_number) most = std::max(most, n);
        return most + 1 == SET_MODELS;
    }(),
    "a set model for every model number");

int MyMagn_Val(int value, int weight);

// Member i of the group anchored at pos.
inline int32_t& Member(Image_BW& volume, const Image_Coord& pos, int i)
{
    return volume.coeff[pos.x + SHF_x[i]][pos.y + SHF_y[i]][pos.z];
}

// Inlined so that the compiler does not take the call for one without effect and drop it.
[[gnu::always_inline]] inline void Prefetch_Members(Image_BW& volume, const Image_Coord& pos)
{
    for (int i = 0; i < 4; ++i) __builtin_prefetch(&Member(volume, pos, i));
}

// The list of nodes in one block with a place for every group of the volume: the tree has at most
// one node per group, and only the pages that nodes reach take memory. Nodes are appended at the
// end, and the refinement walk moves the nodes it keeps to the front: the list is always the
// block's first places in list order, so its walks stream through memory and its nodes never move
// while a pass appends.
class Node_List {
  public:
    Node_List() = default;
    Node_List(const Node_List&) = delete;
    Node_List& operator=(const Node_List&) = delete;
    ~Node_List() { Delete_All_Nodes(); }

    // An empty list with room for `groups` nodes.
    void Allocate(size_t groups);
    Tree_Node* Append_Node(const Image_Coord& pos, int flags)
    {
        Append(Tree_Node::At(pos, flags));
        return LISP_head + count - 1;
    }
    // A node of another list, as it is.
    void Append(const Tree_Node& node)
    {
        if (count == capacity) Error("< Tree_Coder > more nodes than groups", ZV3_BAD_DATA);
        LISP_head[count++] = node;
    }
    size_t size() const { return count; }
    Tree_Node& operator[](size_t i) { return LISP_head[i]; }
    // After a refinement walk: the list is the first `kept` nodes.
    void Keep_First(size_t kept) { count = kept; }
    void Delete_All_Nodes();

    Tree_Node* LISP_head = nullptr;  // the first place of the block, null while the list has none

  private:
    size_t count = 0;
    size_t capacity = 0;
};

// Told the share of the coding done (of the budget or of the bit planes, whichever is larger) after
// every pass; returning false cancels the coding.
using Progress = std::function<bool(double share)>;

// The state of one coding run that the passes share in both directions.
struct Tree_State {
    explicit Tree_State(Image_BW& volume) : image(volume) {}
    void Setup_Models();
    // The levels of `header`, the allocated size of `image`, and where the run stops.
    void Start_Run(const Coded_Header& header, long budget, const Progress& told);

    Image_BW& image;            // coefficients: read by the encoder, rebuilt by the decoder
    int threshold_bits = 0;     // plane counter, set by the run to the number of planes
    int min_bits = 0;           // lowest plane coded
    int threshold = 0;          // threshold of the node being tested or refined
    int act_value = 0;          // magnitude of a member that has just become significant
    long byte_budget = 0;       // coded size at which the passes stop
    int pyramid_levels = 0;     // spatial levels
    int temporal_levels = 0;    // temporal levels
    Image_Coord pyramid_dim{};  // allocated size of `image`
    Image_Coord root_dim{};     // size of the lowest band, set by Process_Image
    int root_code = 0;          // flags of a root node, set by Process_Image
    Node_List LISP;
    Adaptive_Model models[MODEL_COUNT];  // numbered as Model_Table says
    Adaptive_Model& Model(Model_Table table, int m) { return models[int(table) + m]; }
    Progress progress;
    bool budget_reached = false;  // the last run stopped at the budget, before its last bit plane
    // The image's cells as 16-bit values in the order of Narrow_Index (Image_BW::narrow_cells and
    // zero_narrow_cells), in place of its own, or null.
    int16_t* narrow = nullptr;

    // The first of the 16-bit members of the group anchored at (x, y, z).
    size_t Group_Index(int x, int y, int z) const { return Narrow_Index(pyramid_dim, x, y, z); }
    int Member_Value(const Image_Coord& pos, int i) const
    {
        return narrow != nullptr ? narrow[Group_Index(pos.x, pos.y, pos.z) + i]
                                 : image.coeff[pos.x + SHF_x[i]][pos.y + SHF_y[i]][pos.z];
    }
    [[gnu::always_inline]] void Prefetch_Members(const Image_Coord& pos)
    {
        if (narrow == nullptr) return ::Prefetch_Members(image, pos);
        __builtin_prefetch(&narrow[Group_Index(pos.x, pos.y, pos.z)]);
    }
};

// The driver and the passes, once for both directions: Side supplies Node_Transition, Output_Signs,
// Desc_Transition, Prefetch_Sets (for the cells Desc_Transition reads), Process_Bits, coded_bytes()
// (bytes written or read so far), Budget_Spent() (whether the passes stop here), and Sorting_Pass
// and Refinement_Pass (its own, or those below).
template <class Side>
class Tree_Coder : public Tree_State {
  public:
    using Tree_State::Tree_State;

    void Process_Image();
    int Sorting_Pass();
    int Refinement_Pass();
    // The passes' walks over the nodes [begin, end) of `list`, for a side that runs parts of them at
    // once; each returns 1 where the budget stops the coding. The set tests append children to LISP
    // and reach them where LISP is the list and the range takes them. The refinement moves the nodes
    // it keeps to the front of the range and counts them in `kept`.
    int Test_Nodes(Node_List& list, size_t begin, size_t end);
    int Test_Sets(Node_List& list, size_t begin, size_t end);
    int Refine_Nodes(Node_List& list, size_t begin, size_t end, size_t* kept);
    void Node_Test(Tree_Node* node);
    void Desc_Test(Tree_Node* node);

  private:
    Side& side() { return static_cast<Side&>(*this); }
    void Append_Child(const Image_Coord& pos, int flags) { Node_Test(LISP.Append_Node(pos, flags)); }
    void Report_Progress(int planes_done, int planes);
};
