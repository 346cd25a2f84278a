// What the encoder and decoder tests share: the coder's globals set for a chosen volume, and a
// fixture whose every test codes into a file of its own from freshly set-up models.
#ifndef CODING_TEST_SUPPORT_H
#define CODING_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_support.h"
#include "tree_coder.h"

// A zero volume of coefficients, with the globals that the coder reads set to match it.
inline void Zero_Volume(Image_Coord size, int levels, int temporal)
{
    image.reset(size, levels, temporal);
    pyramid_levels = levels;
    temporal_levels = temporal;
    pyramid_dim = image.pyramid_dim;
}

inline int32_t& Cell(int x, int y, int z)
{
    return image.coeff[x][y][z];
}

// The models adapt and the contexts are globals, so each test starts them afresh. Each program's
// fixture closes its own data_file, whose type differs between the two sides.
class Coding_Test : public testing::Test {
  protected:
    explicit Coding_Test(const std::string& prefix) : folder(prefix), name(folder.file("coded")) {}
    void SetUp() override
    {
        Setup_Models();
        Setup_Contexts();
    }

    const Temp_Folder folder;
    const std::string name;  // the coded file
};

#endif
