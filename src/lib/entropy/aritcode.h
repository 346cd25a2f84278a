// Adaptive frequency models and the 16-bit arithmetic coder of the coded file. The steps that the tree
// coder takes millions of times are inline, so that they become part of its own code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace Coder_Interval {
constexpr long TOP_VALUE = 0xFFFF;
constexpr long FIRST_QTR = 0x4000;
constexpr long HALF = 0x8000;
// Largest total of a model's counts.
constexpr int MAX_TOTAL = 16383;
constexpr int RECIPROCAL_SHIFT = 44;
// 2^44 / total rounded up, for every total up to MAX_TOTAL.
extern const std::array<uint64_t, MAX_TOTAL + 1> RECIPROCALS;

// Leading bits that the two ends of the interval share: they are settled. Sixteen when the ends meet.
inline int Settled_Bits(long low, long high)
{
    return __builtin_clz((static_cast<unsigned>(low ^ high) << 1) | 1) - 15;
}

// The doublings of the renormalisation: the settled bits, then the underflow steps, the positions
// below the first differing one where low has 1 and high 0. With b the top bit of 2 (high - low) + 1,
// the first position that stays is b - 1 places from the bottom, or b - 2 when the bit at b - 1 still
// goes: every bit above it agrees, or low has it and high not. One count of leading zeros on the
// width in place of one for the settled bits and then one for the underflow.
inline int Doublings(long low, long high)
{
    const unsigned differ = static_cast<unsigned>(low ^ high), under = static_cast<unsigned>(low & ~high) << 1;
    const int b = __builtin_clz(static_cast<unsigned>(2 * (high - low) + 1)) ^ 31;  // 31 - clz, as one instruction
    return 15 - b + (((differ >> b) == 0) | ((under >> b) & 1));
}

// The underflow steps after `settled` bits have left: the positions below the top where low has 1 and high 0.
inline int Underflow_Bits(long low, long high, int settled)
{
    const unsigned run = static_cast<unsigned>((low & ~high) << settled) & 0x7FFF;
    return __builtin_clz(~(run << 17));
}

// The renormalisation in closed form: each doubling takes the top bit off low (settled, or the
// quarter taken off an underflow) and gives high a 1 bit.
inline void Renormalise(long& low, long& high, int doublings)
{
    low = (low << doublings) & 0x7FFF;
    high = (((high << doublings) | ((1L << doublings) - 1)) & 0x7FFF) | HALF;
}
}  // namespace Coder_Interval

class Adaptive_Model {
  public:
    // Models of up to this many symbols have room for that many cumulative counts, zero past their
    // own, so that the encoder adds to them all at once.
    static constexpr int SMALL = 16;

    Adaptive_Model() = default;
    Adaptive_Model(const Adaptive_Model&) = delete;
    Adaptive_Model& operator=(const Adaptive_Model&) = delete;
    ~Adaptive_Model();

    void set_symbols(int n);
    void reset();
    void new_interval(int symbol, long* low, long* high);
    int select_symbol(long value, long* low, long* high);
    void update(int index);

    int max_frequency = 0;
    int number_of_symbols = 0;
    int* cum_freq = nullptr;  // owns the block of all four tables
    int* freq = nullptr;
    int* index_to_symbol = nullptr;
    int* symbol_to_index = nullptr;

  private:
    long share(long range, int cum) const;
    void narrow(int index, long* low, long* high) const;
    void halve();
    int promote(int index);
};

// The share of the cumulative count `cum` in an interval of `range` values, range * cum / total
// rounded down: the product stays below 2^30 (range at most 2^16, total at most MAX_TOTAL), and its
// rounding error times the reciprocal below 2^44.
inline long Adaptive_Model::share(long range, int cum) const
{
    const uint64_t product = static_cast<uint64_t>(range * cum);
    return static_cast<long>((product * Coder_Interval::RECIPROCALS[cum_freq[0]]) >> Coder_Interval::RECIPROCAL_SHIFT);
}

// The interval of the symbol at `index`.
inline void Adaptive_Model::narrow(int index, long* low, long* high) const
{
    const long range = *high - *low + 1;
    *high = *low - 1 + share(range, cum_freq[index - 1]);
    *low = *low + share(range, cum_freq[index]);
}

// No search waits on the counts here: a small model adds to all of its cumulative counts, with no
// branch to mispredict.
inline void Adaptive_Model::new_interval(int symbol, long* low, long* high)
{
    const int index = symbol_to_index[symbol];
    narrow(index, low, high);
    if (number_of_symbols > SMALL) {
        update(index);
    } else {
        const int k = promote(index);
        int* const cum = cum_freq;
        for (int j = 0; j < SMALL; ++j) cum[j] += j < k;
    }
}

// The index is the first whose count is at most ((value - low + 1) * total - 1) / range: its count
// times the range is below (value - low + 1) * total, which a product finds without the division.
// Searches go by branches, which the processor guesses and goes on past; a two-symbol model's one
// choice is too often guessed wrong, and takes the comparison as a number instead.
inline int Adaptive_Model::select_symbol(long value, long* low, long* high)
{
    const long range = *high - *low + 1;
    const long bound = (value - *low + 1) * cum_freq[0];
    int i = 1;
    if (number_of_symbols == 2)
        i += cum_freq[1] * range >= bound;
    else
        while (cum_freq[i] * range >= bound) ++i;
    const int symbol = index_to_symbol[i];
    narrow(i, low, high);
    update(i);
    return symbol;
}

// The decoder's next search reads the cumulative counts: added to under a branch, which the
// processor predicts, they are there before the index that the branch depends on is known.
inline void Adaptive_Model::update(int index)
{
    const int k = promote(index);
    for (int j = k - 1; j >= 0; --j) ++cum_freq[j];
}

// The symbol at `index` trades places with the first of those of its count, whose count then grows:
// returns that place. The cumulative counts before it are for the caller to raise.
inline int Adaptive_Model::promote(int index)
{
    if (cum_freq[0] == max_frequency) halve();
    int k = index;
    while (freq[k - 1] == freq[k]) --k;
    const int a = index_to_symbol[k], b = index_to_symbol[index];
    index_to_symbol[k] = b;
    index_to_symbol[index] = a;
    symbol_to_index[a] = index;
    symbol_to_index[b] = k;
    ++freq[k];
    return k;
}

class Encoder;

// What a coding step reads and changes: the interval and the code bits not yet in whole words. The
// encoder's own is its base, which the compiler takes each step through memory, for a store to a
// model's counts might change it; a copy in a local variable, which nothing else reaches, stays in
// registers over a run of steps.
class Coder_State {
  public:
    void code_symbol(int symbol, Adaptive_Model& model);
    void code_bits(int n, int value);
    void update_interval();

    long bytes_used = 0;
    uint32_t symbol_count = 0;  // written as 4 bytes by the counted form
    long low = 0;
    long high = 0;
    int bits_to_follow = 0;

  private:
    friend class Encoder;
    // Bits put at once: with the 31 still pending they fit the 64-bit accumulator.
    static constexpr int MAX_PUT_BITS = 32;

    explicit Coder_State(Encoder& out) : out(&out) {}
    void put_bits(unsigned bits, int count);
    void bit_plus_follow(int bit);
    // More bits owed than go with the settled ones at once. Rare, so out of line; on a copy, so that
    // a caller's state in registers need not go to memory for it.
    static Coder_State Long_Run(Coder_State state, int settled);

    Encoder* out;          // takes the code bits in whole words
    uint64_t pending = 0;  // code bits not yet in whole words: the last pending_count, the first on top
    int pending_count = 0;
    int64_t bits_out = 0;   // code bits put so far
    long marker_bytes = 0;  // bytes_used before the first code byte
};

class Encoder : public Coder_State {
  public:
    Encoder() : Coder_State(*this) {}
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    void open_file(const char* name);
    void open_file();
    // The open-ended form into `memory` instead of a file.
    void open_memory();
    // Returns `steps(state)`, which codes through `state`, a local copy of this coder's state, written
    // back where the steps stopped. `steps` is taken by value: a closure that stayed the caller's
    // would be read again from memory at each step, as the state would.
    template <class Steps>
    bool code_steps(Steps steps);
    void close_file();
    void close_file(const char* name);

    FILE* file = nullptr;
    int closed = 1;
    int temporary = 0;
    std::vector<unsigned char> memory;  // the coded data of the memory form

  private:
    friend class Coder_State;  // whose steps hand it whole words

    void reset(const char* name, long marker_bytes);
    void put_word(uint32_t word);
    void put_byte(int byte);
    void flush_bytes();
    [[noreturn]] void fail_write();
    void stop();

    unsigned char out_bytes[4096];  // code bytes not yet handed to the stream
    int out_count = 0;
};

template <class Steps>
bool Encoder::code_steps(Steps steps)
{
    Coder_State state = *this;
    const bool result = steps(state);
    static_cast<Coder_State&>(*this) = state;
    return result;
}

inline void Coder_State::code_symbol(int symbol, Adaptive_Model& model)
{
    model.new_interval(symbol, &low, &high);
    update_interval();
}

inline void Coder_State::code_bits(int n, int value)
{
    const long v = value & ((1 << n) - 1);
    const long range = high - low + 1;
    high = low - 1 + (((v + 1) * range) >> n);
    low = low + ((v * range) >> n);
    update_interval();
}

// The settled bits leave at once: the first, the bits owed to the underflow steps before it (its
// opposite), then the rest. The first and those owed read as the number 2^owed - 1 + first, so that
// the group is the settled bits plus (2^owed - 1) shifted past the rest: no bits when none settle.
// Whether any settle is a coin toss: the rare long run is tested first, so that no branch waits on it.
inline void Coder_State::update_interval()
{
    ++symbol_count;
    const int n = Coder_Interval::Settled_Bits(low, high);
    if (bits_to_follow + n > MAX_PUT_BITS && n != 0) {
        *this = Long_Run(*this, n);
    } else {
        const int owed = n == 0 ? 0 : bits_to_follow;  // those that go now
        const int count = owed + n;
        const uint64_t settled = static_cast<uint64_t>(low) >> (16 - n);
        const uint64_t ones = ((uint64_t(1) << count) >> 1) - ((uint64_t(1) << n) >> 1);
        put_bits(static_cast<unsigned>(settled + ones), count);
        bits_to_follow -= owed;
    }
    const int underflow = Coder_Interval::Underflow_Bits(low, high, n);
    bits_to_follow += underflow;
    Coder_Interval::Renormalise(low, high, n + underflow);
}

// Appends the low `count` code bits of `bits` (up to MAX_PUT_BITS), the first on top. Whole words
// of 32 bits leave the accumulator; a byte is counted as used once its last bit is in.
inline void Coder_State::put_bits(unsigned bits, int count)
{
    pending = pending << count | bits;
    pending_count += count;
    bits_out += count;
    bytes_used = marker_bytes + static_cast<long>(bits_out >> 3);
    if (pending_count >= 32) {
        pending_count -= 32;
        out->put_word(static_cast<uint32_t>(pending >> pending_count));
    }
}

class Decoder {
  public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    void open_file(const char* name);
    // Reads coded data in memory, which must stay in place until the decoder is closed.
    void open_memory(const unsigned char* data, size_t size);
    int decode_symbol(Adaptive_Model& model);
    int decode_bits(int n);
    // One bit that halves the interval as decode_bits(1) does, found by a comparison, not a division.
    int decode_halving();
    // Renormalises the interval once a step has narrowed it, the code value kept where it was.
    void update_interval();
    void close_file();
    long value() const { return low + offset; }  // the code value, between low and high

    FILE* file = nullptr;
    int garbage_bytes = 0;
    int open_ended = 0;
    int closed = 1;
    long low = 0;
    long high = 0;
    int64_t symbol_count = 0;  // open-ended files may hold more steps than 32 bits count
    long bytes_used = 0;       // bytes begun: the marker bytes, then each code byte when its first bit is taken
    int64_t symbol_limit = 0;  // the counted form closes itself there; the open-ended form never

  private:
    void start();
    void close_input();
    size_t read_bytes(unsigned char* into, size_t count);
    bool read_more();
    void refill();
    void count_garbage();
    long take_bits(int count);

    long offset = 0;                        // the code value less low: the steps decide by it, so that it needs no low
    const unsigned char* memory = nullptr;  // the rest of the coded data of the memory form
    size_t memory_left = 0;
    unsigned char in_bytes[4096];         // code bytes read from the file
    const unsigned char* next = nullptr;  // code bytes not yet in the window: in `memory` or `in_bytes`
    const unsigned char* end = nullptr;
    size_t source_bytes = 0;  // code bytes had from the source so far
    uint64_t window = 0;      // the next code bits, the first in bit 63
    int window_bits = 0;      // how many bits of the window are code (or 1 bits past the end)
    int64_t bits_taken = 0;   // code bits taken since the marker bytes
    long marker_bytes = 0;    // bytes_used before the first code byte
    long garbage_start = 0;   // bytes_used at the end of the code, once the end is seen
};

inline long Decoder::take_bits(int count)
{
    if (window_bits < count) refill();
    const long bits = static_cast<long>((window >> 1) >> (63 - count));  // the top `count` bits, none for 0
    window <<= count;
    window_bits -= count;
    bits_taken += count;
    bytes_used = marker_bytes + static_cast<long>((bits_taken + 7) >> 3);
    if (bytes_used > garbage_start) count_garbage();
    return bits;
}

inline int Decoder::decode_symbol(Adaptive_Model& model)
{
    const long code = value();
    const int symbol = model.select_symbol(code, &low, &high);
    offset = code - low;
    update_interval();
    return symbol;
}

// The value's place among the 2^n parts of the interval, the largest r whose part starts, at low +
// ((r * range) >> n), at or below the value: (((value - low + 1) << n) - 1) / range, exact in 32
// bits for n up to 16 (the dividend is at most 2^32 - 1). One division takes fewer cycles than a
// product and a comparison for each bit, and mispredicts no loop.
inline int Decoder::decode_bits(int n)
{
    const long range = high - low + 1;
    const long r = ((static_cast<uint32_t>(offset + 1) << n) - 1) / static_cast<uint32_t>(range);
    const long start = (r * range) >> n;
    high = low - 1 + (((r + 1) * range) >> n);
    low += start;
    offset -= start;
    update_interval();
    return static_cast<int>(r);
}

// The code value's distance from low doubles at each step of the renormalisation and takes a code bit.
inline void Decoder::update_interval()
{
    ++symbol_count;
    if (symbol_count >= symbol_limit) {
        close_file();
        return;
    }
    const int k = Coder_Interval::Doublings(low, high);
    Coder_Interval::Renormalise(low, high, k);
    offset = (offset << k) | take_bits(k);
}

// The bit is a coin toss: masks, not a branch, keep the half.
inline int Decoder::decode_halving()
{
    const long range = high - low + 1, half = range >> 1;
    const int bit = 2 * offset + 1 >= range;
    const long upper = -static_cast<long>(bit);
    high += (low + half - 1 - high) & ~upper;
    low += half & upper;
    offset -= half & upper;
    update_interval();
    return bit;
}
