// The models of the tree coder, in one block and numbered across it, as the encoder's coding steps
// name them: the group tests' by the members in state 0 (0 to 4), then the node tests' and the
// descendant tests' by CONTEXTS.model_number (the 35 splits of four members over the states 0, 1
// and 2 or more, less the one with nothing to test).
#pragma once

constexpr int GROUP_MODELS = 5;
constexpr int SET_MODELS = 34;
enum class Model_Table { group = 0, node = GROUP_MODELS, desc = GROUP_MODELS + SET_MODELS };
constexpr int MODEL_COUNT = GROUP_MODELS + 2 * SET_MODELS;
