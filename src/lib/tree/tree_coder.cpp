/*
 * Prepares what the coding passes work on: the limits of a run, the symbol counts of the adaptive
 * models and the block of the node list.
 */
#include "tree_coder.h"

static const char* const NODE_MSG = "LISP entry";

int MyMagn_Val(int value, int weight)
{
    // Negated as unsigned, the lowest int stays defined; -5 with weight 2 gives 2 + 3 = 5.
    const unsigned a = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    return weight + (a == 0 ? 0 : 32 - __builtin_clz(a));
}

void Tree_State::Start_Run(const Coded_Header& header, long budget, const Progress& told)
{
    pyramid_levels = header.pyramid_levels;
    temporal_levels = header.temporal_levels;
    pyramid_dim = image.pyramid_dim;
    byte_budget = budget;
    progress = told;
}

void Tree_State::Setup_Models()
{
    int m = -1;
    for (int n0 = 0; n0 < GROUP_MODELS; ++n0) {
        Model(Model_Table::group, n0).set_symbols(2);
        for (int n1 = 0; n1 <= 4 - n0; ++n1)
            for (int n2 = 0; n2 <= 4 - n0 - n1; ++n2, ++m) {
                // m follows the order of CONTEXTS.model_number, and each tested member is one bit:
                // counts (1, 2, 1) give 4 node and 8 descendant symbols.
                if (m < 0) continue;
                if (n0 + n2 > 0) Model(Model_Table::node, m).set_symbols(1 << (n0 + n2));
                if (n0 + n1 > 0) Model(Model_Table::desc, m).set_symbols(1 << (n0 + n1));
            }
    }
}

void Node_List::Allocate(size_t groups)
{
    Delete_All_Nodes();
    LISP_head = static_cast<Tree_Node*>(Allocate_Large(groups * sizeof(Tree_Node)));
    Test_Pointer(LISP_head, NODE_MSG);
    capacity = groups;
}

void Node_List::Delete_All_Nodes()
{
    // The size must be that of the allocation, so this precedes the reset of capacity.
    Free_Large(LISP_head, capacity * sizeof(Tree_Node));
    LISP_head = nullptr;
    count = capacity = 0;
}
