// The decoder's rate sweep: the rates it steps through and how many decodings it makes.
#pragma once

#include <cmath>

// Every decoding reads the coded file, inverts the transform of the whole volume and compares it with
// the source frames: 10000 of them take minutes for 128 x 128 x 16 pixels, hours for a volume of real
// size. They cover every rate a coded file serves (0 to 16 bits/pixel) in steps of 0.0016, finer than a
// rate x PSNR curve needs, so a longer sweep is taken for a mistyped increment.
constexpr int MAX_SWEEP_DECODINGS = 10000;

// The sum of a rate and the increment, in double precision; the next rate is that sum kept in single
// precision, as the rates are.
inline double Sweep_Sum(float rate, float increment)
{
    return double(rate) + double(increment);
}

enum class Sweep_End {
    reached,        // the sum passes the last rate after `decodings`
    not_advancing,  // an increment of 0 or less never leaves a first rate at or below the last
    rounded_away,   // a finite rate plus the increment rounds back to that rate, which then repeats forever
    too_long,       // more than MAX_SWEEP_DECODINGS
};

struct Sweep_Count {
    Sweep_End end;
    int decodings;  // 0 unless the sweep ends
};

// Runs the sweep's own arithmetic, so that the count is the loop's: the sweep decodes at the first
// rate, then at each next rate while the sum stays at or below the last rate.
inline Sweep_Count Count_Sweep(float first, float last, float increment)
{
    // A first rate above the last is one decoding, whatever the increment: an increment that runs
    // the rates further down would otherwise never stop.
    if (first > last) return {Sweep_End::reached, 1};
    float rate = first;
    for (int decodings = 1; decodings <= MAX_SWEEP_DECODINGS; ++decodings) {
        const double sum = Sweep_Sum(rate, increment);
        if (!(sum <= last)) return {Sweep_End::reached, decodings};
        const float next = static_cast<float>(sum);
        if (next == rate) {  // the same rate again gives the same sum again
            if (!(increment > 0)) return {Sweep_End::not_advancing, 0};
            return {std::isfinite(rate) ? Sweep_End::rounded_away : Sweep_End::too_long, 0};
        }
        rate = next;
    }
    return {increment > 0 ? Sweep_End::too_long : Sweep_End::not_advancing, 0};
}
