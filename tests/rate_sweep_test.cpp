// The decoder's rate sweep: which first rate, last rate and increment end, and after how many decodings.
#include "rate_sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace {

const char* Name(Sweep_End end)
{
    switch (end) {
    case Sweep_End::reached:
        return "reached";
    case Sweep_End::not_advancing:
        return "not_advancing";
    case Sweep_End::rounded_away:
        return "rounded_away";
    case Sweep_End::too_long:
        return "too_long";
    }
    return "?";
}

TEST(Count_Sweep, DecodingsOrWhyTheSweepWouldNotEnd)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const struct {
        float first, last, increment;
        Sweep_End end;
        int decodings;
    } cases[] = {
        {0.5f, 2, 0.5f, Sweep_End::reached, 4},
        {-1, 1, 0.5f, Sweep_End::reached, 5},  // the rates asked, the lossless ones included
        {1, 1, 1, Sweep_End::reached, 1},
        // Single-precision tenths add up to just above 1, so 1 itself is not decoded.
        {0.1f, 1, 0.1f, Sweep_End::reached, 9},
        {0.3f, 3, 0.3f, Sweep_End::reached, 10},
        {16777216, 16777218, 2, Sweep_End::reached, 2},
        // A first rate above the last decodes once, whichever way the increment points.
        {2, 1, 0.5f, Sweep_End::reached, 1},
        {1, 0.5f, 0, Sweep_End::reached, 1},
        {5, 1, -10, Sweep_End::reached, 1},
        // A rate that is not a number stops the sweep as the comparison with the last rate fails.
        {nan, 1, 1, Sweep_End::reached, 1},
        {1, 2, nan, Sweep_End::reached, 1},
        // At the bound, and one past it.
        {1, 10000, 1, Sweep_End::reached, MAX_SWEEP_DECODINGS},
        {0, 1, 0.0001f, Sweep_End::reached, MAX_SWEEP_DECODINGS},
        {0, 10000, 1, Sweep_End::too_long, 0},
        {0.25f, 1, 0.00001f, Sweep_End::too_long, 0},
        {1, inf, 1, Sweep_End::too_long, 0},
        {1, 1, 0, Sweep_End::not_advancing, 0},
        {0.5f, 1, 0, Sweep_End::not_advancing, 0},
        {0.5f, 1, -1, Sweep_End::not_advancing, 0},
        {0.5f, 1, -0.0f, Sweep_End::not_advancing, 0},
        {1, 2, 1e-9f, Sweep_End::rounded_away, 0},
        // 16777216 + 1 is a tie, rounded to the even 16777216.
        {16777216, 16777218, 1, Sweep_End::rounded_away, 0},
        // 16777218 + 1 rounds up to 16777220, which + 1 then rounds back down: lost on the second step.
        {16777218, 16777222, 1, Sweep_End::rounded_away, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " to " << c.last << " by " << c.increment);
        const Sweep_Count count = Count_Sweep(c.first, c.last, c.increment);
        EXPECT_STREQ(Name(count.end), Name(c.end));
        EXPECT_EQ(count.decodings, c.decodings);
    }
}

}  // namespace
