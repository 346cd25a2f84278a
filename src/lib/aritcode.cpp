/*
 * Adaptive arithmetic coding on a 16-bit interval. A model gives each symbol a share of the
 * interval by its frequency; the Encoder narrows low and high to that share and sends out the
 * leading bits both ends agree on, while the Decoder follows the same steps with a window of code
 * bits in value. Both sides must make the same calls with models in the same state, because every
 * coded symbol also updates its model. Coded data opens with 'o' when it is open-ended or with 'S'
 * and a symbol count, and goes to or comes from a file or memory.
 */
#include "aritcode.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "general3D.h"

static const char* const W_MSG = "< Decoder > cannot write to file";
static const char* const R_MSG = "< Encoder > cannot read from file";

// After each renormalisation the interval spans more than FIRST_QTR values. Model totals stay at
// 16383 or less, so even a symbol with frequency 1 gets a share that is not empty.
static constexpr long TOP_VALUE = 0xFFFF;
static constexpr long FIRST_QTR = 0x4000;
static constexpr long HALF = 0x8000;

// Bit 0 of a code byte carries the first of its bits.
static constexpr int BYTE_BITS = 8;
// Bits put at once: with the 7 still pending they fill at most 31 bits of the buffer.
static constexpr int MAX_PUT_BITS = 24;

Adaptive_Model::~Adaptive_Model()
{
    number_of_symbols = 0;
    // The four tables share one block that starts at cum_freq, so this single call frees them all.
    std::free(cum_freq);
}

void Adaptive_Model::set_symbols(int n)
{
    if (n < 2 || n > 1024) Error("invalid number of < Adaptive_Model > symbols");
    // The same number of symbols keeps its tables and is only reset.
    if (n != number_of_symbols) {
        number_of_symbols = n;
        // The total at which update halves the counts: 64 for 2 symbols, while 512 symbols would
        // give 16384 and are held to 16383.
        max_frequency = std::min(32 * n, 16383);
        std::free(cum_freq);
        // One block holds four tables of n + 1 ints each, carved out in the lines below.
        cum_freq = static_cast<int*>(std::malloc(4 * size_t(n + 1) * sizeof(int)));
        if (cum_freq == nullptr) Error("< Adaptive_Model > : insufficient memory");
        freq = cum_freq + (n + 1);
        index_to_symbol = freq + (n + 1);
        symbol_to_index = index_to_symbol + (n + 1);
    }
    reset();
}

void Adaptive_Model::reset()
{
    const int n = number_of_symbols;
    if (n == 0) return;
    for (int i = 0; i <= n; ++i) {
        freq[i] = 1;
        // cum_freq[i] is the sum of the frequencies after index i, so cum_freq[0] is the total: 4,
        // 3, 2, 1, 0 for four symbols.
        cum_freq[i] = n - i;
    }
    // Index 0 belongs to no symbol; its frequency of 0 is what stops the backward walk in update.
    freq[0] = 0;
    for (int s = 0; s < n; ++s) {
        symbol_to_index[s] = s + 1;
        index_to_symbol[s + 1] = s;
    }
}

// The share of the cumulative count `cum` in an interval of `range` values. The product stays
// below 2^31 (range at most 2^16, total at most 16383), and a 32-bit division is the fast one.
static long Share(long range, int cum, int total)
{
    return static_cast<int32_t>(range * cum) / total;
}

void Adaptive_Model::new_interval(int symbol, long* low, long* high)
{
    const int i = symbol_to_index[symbol];
    // high is set before low because both formulas need the old low. In a fresh model of 4 symbols
    // on the full interval, symbol 0 gets 49152 to 65535, the top quarter.
    const long range = *high - *low + 1;
    *high = *low - 1 + Share(range, cum_freq[i - 1], cum_freq[0]);
    *low = *low + Share(range, cum_freq[i], cum_freq[0]);
    update(i);
}

int Adaptive_Model::select_symbol(long value, long* low, long* high)
{
    const long range = *high - *low + 1;
    // Inverts new_interval: value is scaled back to a cumulative count, and the first index whose
    // cum_freq is not above it is the symbol. In the fresh model of 4, value 50000 gives 200003 /
    // 65536 = 3 and so index 1, symbol 0. The search ends at the latest at the last index, where
    // cum_freq is 0.
    const int cum = static_cast<int32_t>((value - *low + 1) * cum_freq[0] - 1) / static_cast<int32_t>(range);
    int i = 1;
    while (cum_freq[i] > cum) ++i;
    *high = *low - 1 + Share(range, cum_freq[i - 1], cum_freq[0]);
    *low = *low + Share(range, cum_freq[i], cum_freq[0]);
    const int symbol = index_to_symbol[i];
    update(i);
    return symbol;
}

void Adaptive_Model::update(int index)
{
    // At the limit all frequencies are halved and the sums rebuilt from the last index down.
    // Rounding up keeps each symbol at 1 or more, while the 0 at index 0 stays 0.
    if (cum_freq[0] == max_frequency) {
        int c = 0;
        for (int j = number_of_symbols; j >= 0; --j) {
            cum_freq[j] = c;
            freq[j] = (freq[j] + 1) / 2;
            c += freq[j];
        }
    }
    // Frequencies are kept in falling order. The symbol first trades places with the leftmost one
    // of equal frequency, so that adding 1 cannot break the order: with 5, 3, 3, 3 and index 4 it
    // moves to index 2, which becomes 4. Frequent symbols thus stay near the front, where
    // select_symbol finds them sooner.
    int k = index;
    while (freq[k - 1] == freq[k]) --k;
    if (k < index) {
        const int a = index_to_symbol[k], b = index_to_symbol[index];
        index_to_symbol[k] = b;
        index_to_symbol[index] = a;
        symbol_to_index[a] = index;
        symbol_to_index[b] = k;
    }
    ++freq[k];
    for (int j = k - 1; j >= 0; --j) ++cum_freq[j];
}

// ---------------------------------------------------------------------------------------------

Encoder::~Encoder()
{
    if (file != nullptr) std::fclose(file);
}

// `name` null: a temporary file for the counted form, or memory for the open-ended one.
void Encoder::reset(const char* name)
{
    if (closed == 0) Error("< Encoder > file already open");
    if (name != nullptr || temporary == 1) {
        file = temporary == 1 ? std::tmpfile() : std::fopen(name, "wb");
        if (file == nullptr) Error(W_MSG);
    }
    memory.clear();
    closed = 0;
    out_count = 0;
    bit_buffer = 0;
    bits_to_follow = 0;
    low = 0;
    symbol_count = 0;
    bits_to_go = BYTE_BITS;
    high = TOP_VALUE;
}

void Encoder::open_file(const char* name)
{
    temporary = 0;
    reset(name);
    // The marker is counted here because put_byte counts nothing; put_bits counts the code bytes.
    bytes_used = 1;
    put_byte('o');
    flush_bytes();
}

void Encoder::open_file()
{
    temporary = 1;
    reset(nullptr);
    // Counts ahead the 'S' and the four bytes of the symbol count, which close_file(name) writes
    // in front of the code.
    bytes_used = 5;
}

void Encoder::open_memory()
{
    temporary = 0;
    reset(nullptr);
    bytes_used = 1;
    memory.push_back('o');
}

void Encoder::code_symbol(int symbol, Adaptive_Model& model)
{
    model.new_interval(symbol, &low, &high);
    update_interval();
}

void Encoder::code_bits(int n, int value)
{
    // Splits the interval into 2^n nearly equal parts and keeps part v: n = 2 and v = 1 on the
    // full interval give 16384 to 32767. With n up to 14 no part is empty, as the interval is
    // wider than 2^14.
    const long v = value & ((1 << n) - 1);
    const long range = high - low + 1;
    high = low - 1 + (((v + 1) * range) >> n);
    low = low + ((v * range) >> n);
    update_interval();
}

// Bit-reversed bytes: code bits come from bit 0 up, values take them from the top down.
static const auto REVERSED = [] {
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) table[b] |= static_cast<unsigned char>(0x80 >> k);
    return table;
}();

// The low `count` bits of `bits` in reverse order (count up to 16).
static unsigned Reversed_Bits(unsigned bits, int count)
{
    // For count 3, binary 110 becomes 011; bits above count fall out in the shift.
    const unsigned reversed = (REVERSED[bits & 0xFF] << 8) | REVERSED[(bits >> 8) & 0xFF];
    return reversed >> (16 - count);
}

// Leading bits that the two ends of the interval share: they are settled.
static int Settled_Bits(long low, long high)
{
    const unsigned differ = static_cast<unsigned>(low ^ high);
    // __builtin_clz is undefined for 0, so equal ends are answered apart. Ends 0x5000 and 0x5FFF
    // differ by 0x0FFF and share 4 bits.
    return differ == 0 ? 16 : __builtin_clz(differ) - 16;
}

// With the ends 01... and 10..., the run of positions below the top where low has 1 and high 0:
// each is one underflow step.
static int Underflow_Bits(long low, long high)
{
    const unsigned run = static_cast<unsigned>(low & ~high) & 0x7FFF;
    // The shift brings bit 14 to the top, and the inversion turns the run of ones into leading
    // zeros; it also fills the low 17 bits with ones, so the argument is never 0. Low 0x6000 and
    // high 0x8FFF give 2.
    return __builtin_clz(~(run << 17));
}

// The renormalisation loop in closed form: first the settled bits leave, then the underflow steps.
void Encoder::update_interval()
{
    ++symbol_count;
    const int n = Settled_Bits(low, high);
    if (n > 0) {
        const unsigned first = static_cast<unsigned>(low >> 15);
        const unsigned rest = Reversed_Bits(static_cast<unsigned>(low >> (16 - n)), n - 1);
        if (bits_to_follow + n <= MAX_PUT_BITS) {  // all in one go: the first bit, the bits owed, the rest
            // Bits owed from underflow are the opposite of the first settled bit: zeros after a 1,
            // ones after a 0.
            const unsigned owed = first ? 0u : (1u << bits_to_follow) - 1;
            put_bits(first | owed << 1 | rest << (1 + bits_to_follow), n + bits_to_follow);
            bits_to_follow = 0;
        } else {
            bit_plus_follow(static_cast<int>(first));
            put_bits(rest, n - 1);
        }
        low = (low << n) & TOP_VALUE;
        high = ((high << n) & TOP_VALUE) | ((1L << n) - 1);
    }
    // Now low starts with 0 and high with 1. Each underflow step drops the second bit and keeps
    // the first, and its bit is owed until the next one settles: 0x6000 and 0x8FFF with m = 2
    // become 0 and 0xBFFF.
    const int m = Underflow_Bits(low, high);
    bits_to_follow += m;
    low = (low << m) & 0x7FFF;
    high = ((high << m) & 0x7FFF) | HALF | ((1L << m) - 1);
}

// Appends `count` code bits (up to MAX_PUT_BITS), the first in bit 0 of `bits`; bit_buffer holds the
// 8 - bits_to_go bits not yet written in its low positions.
void Encoder::put_bits(unsigned bits, int count)
{
    int pending = BYTE_BITS - bits_to_go;
    bit_buffer |= bits << pending;
    for (pending += count; pending >= BYTE_BITS; pending -= BYTE_BITS) {
        ++bytes_used;
        put_byte(static_cast<int>(bit_buffer & 0xFF));
        bit_buffer >>= BYTE_BITS;
    }
    bits_to_go = BYTE_BITS - pending;
}

void Encoder::put_byte(int byte)
{
    out_bytes[out_count++] = static_cast<unsigned char>(byte);
    // Flushing as soon as the buffer is full leaves room for the next byte.
    if (out_count == int(sizeof out_bytes)) flush_bytes();
}

void Encoder::flush_bytes()
{
    if (file == nullptr)
        memory.insert(memory.end(), out_bytes, out_bytes + out_count);
    else if (std::fwrite(out_bytes, 1, out_count, file) != size_t(out_count))
        fail_write();
    out_count = 0;
}

// A failed write ends the coding: the file is let go, so that the coder can be opened again.
void Encoder::fail_write()
{
    std::fclose(file);
    file = nullptr;
    closed = 1;
    Error(W_MSG);
}

void Encoder::bit_plus_follow(int bit)
{
    put_bits(static_cast<unsigned>(bit), 1);
    while (bits_to_follow > 0) {
        // A long run of owed bits is sent in slices, since put_bits takes at most MAX_PUT_BITS at
        // once.
        const int count = std::min(bits_to_follow, MAX_PUT_BITS);
        put_bits(bit ? 0u : (1u << count) - 1, count);
        bits_to_follow -= count;
    }
}

void Encoder::stop()
{
    if (closed == 1) Error("< Encoder > file already closed");
    // Two different bits, more if some are owed, pick a quarter that lies wholly inside the
    // interval: 01 if low is below FIRST_QTR, else 10. The code then decodes properly whatever
    // bits come after it.
    ++bits_to_follow;
    bit_plus_follow(low >= FIRST_QTR ? 1 : 0);
    put_byte(static_cast<int>(bit_buffer));
    flush_bytes();
    ++bytes_used;
    closed = 1;
}

void Encoder::close_file()
{
    if (temporary == 1) Error("< Encoder > invalid command to close file");
    stop();
    if (file == nullptr) return;
    // Closing can still write buffered data, so its result counts too. file is cleared before the
    // error, or the destructor would close it a second time.
    const int closing = std::fclose(file);
    file = nullptr;
    if (closing != 0) Error(W_MSG);
}

void Encoder::close_file(const char* name)
{
    if (temporary == 0) Error("< Encoder > invalid close file function");
    stop();
    FILE* code = file;
    file = nullptr;
    FILE* out = std::fopen(name, "wb");
    bool written = out != nullptr;
    // The symbol count is stored with its highest byte first: 1000 symbols give 0, 0, 3, 232.
    unsigned char block[256] = {
        'S', static_cast<unsigned char>(symbol_count >> 24), static_cast<unsigned char>(symbol_count >> 16),
        static_cast<unsigned char>(symbol_count >> 8), static_cast<unsigned char>(symbol_count)};
    written = written && std::fwrite(block, 1, 5, out) == 5 && std::fflush(out) == 0;
    std::rewind(code);
    while (written) {
        const size_t got = std::fread(block, 1, sizeof block, code);
        if (got == 0) break;
        written = std::fwrite(block, 1, got, out) == got;
        if (got < sizeof block) break;
    }
    // fclose stands first in the condition so that it runs even after a failed write; the same
    // holds for the temporary file below.
    if (out != nullptr) written = std::fclose(out) == 0 && written;
    written = std::fclose(code) == 0 && written;
    if (!written) Error(W_MSG);
}

// ---------------------------------------------------------------------------------------------

Decoder::~Decoder()
{
    if (file != nullptr) std::fclose(file);
}

void Decoder::open_file(const char* name)
{
    if (closed == 0) Error("< Decoder > file already open");
    file = std::fopen(name, "rb");
    if (file == nullptr) Error(R_MSG);
    start();
}

void Decoder::open_memory(const unsigned char* data, size_t size)
{
    if (closed == 0) Error("< Decoder > file already open");
    // Only the pointer is kept, so the caller's bytes must outlive the decoding.
    memory = data;
    memory_left = size;
    start();
}

size_t Decoder::read_bytes(unsigned char* into, size_t count)
{
    if (file != nullptr) return std::fread(into, 1, count, file);
    count = std::min(count, memory_left);
    std::copy(memory, memory + count, into);
    memory += count;
    memory_left -= count;
    return count;
}

void Decoder::start()
{
    bytes_used = 1;
    symbol_count = 0;
    unsigned char marker = 0;
    const bool marked = read_bytes(&marker, 1) == 1;
    if (marked && marker == 'o') {
        open_ended = 1;
        // Open-ended data has no count, so this limit never ends the decoding.
        symbol_limit = INT64_MAX;
    } else if (marked && marker == 'S') {
        open_ended = 0;
        bytes_used += 4;
        unsigned char count[4];
        if (read_bytes(count, 4) != 4) {
            // closed is set to 0 only further down, so after a bad start the Decoder can be opened
            // again.
            close_input();
            Error(R_MSG);
        }
        symbol_limit = (int64_t(count[0]) << 24) | (count[1] << 16) | (count[2] << 8) | count[3];
    } else {
        close_input();
        Error("invalid < Decoder > file");
    }
    high = TOP_VALUE;
    closed = 0;
    in_count = in_next = 0;
    garbage_bytes = 0;
    bits_to_go = 0;
    low = 0;
    value = 0;
    // The window starts with the first 16 code bits, as wide as the interval.
    value = take_bits(16);
}

void Decoder::close_input()
{
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    memory = nullptr;
    memory_left = 0;
}

void Decoder::input_byte()
{
    if (in_next == in_count) {
        in_count = static_cast<int>(read_bytes(in_bytes, sizeof in_bytes));
        in_next = 0;
    }
    // Past the end the code reads on as 1 bits, for a bounded stretch.
    if (in_next < in_count) {
        bit_buffer = in_bytes[in_next++];
    } else {
        bit_buffer = -1;
        // 14 bytes beyond the end are allowed, as the window reads ahead of the symbols; the next
        // one is an error.
        if (++garbage_bytes > 14) Error("< Decoder > end of file reached");
    }
    bits_to_go = BYTE_BITS;
    // Bytes supplied past the end are counted as well.
    ++bytes_used;
}

long Decoder::take_bits(int count)
{
    long bits = 0;
    while (count > 0) {
        if (bits_to_go == 0) input_byte();
        const int t = std::min(count, bits_to_go);
        // The next t bits sit at the bottom of the buffer, first one lowest; the table turns them
        // round so that the first ends up highest.
        bits = (bits << t) | (REVERSED[bit_buffer & 0xFF] >> (8 - t));
        bit_buffer >>= t;  // a buffer of -1 past the end stays all ones
        bits_to_go -= t;
        count -= t;
    }
    return bits;
}

int Decoder::decode_symbol(Adaptive_Model& model)
{
    const int symbol = model.select_symbol(value, &low, &high);
    update_interval();
    return symbol;
}

int Decoder::decode_bits(int n)
{
    const long range = high - low + 1;
    // The part of the interval that holds value, the inverse of code_bits: 20000 on the full
    // interval with n = 2 gives 80003 / 65536 = 1.
    const long r = static_cast<int32_t>(((value - low + 1) << n) - 1) / static_cast<int32_t>(range);
    high = low - 1 + (((r + 1) * range) >> n);
    low = low + ((r * range) >> n);
    update_interval();
    return static_cast<int>(r);
}

void Decoder::update_interval()
{
    ++symbol_count;
    // After the last counted symbol no more code is needed, so the input is closed here without
    // reading on. The symbol just decoded is still returned.
    if (symbol_count >= symbol_limit) {
        close_file();
        return;
    }
    const int n = Settled_Bits(low, high);
    low = (low << n) & TOP_VALUE;
    high = ((high << n) & TOP_VALUE) | ((1L << n) - 1);
    value = (value << n) & TOP_VALUE;
    const int m = Underflow_Bits(low, high);
    low = (low << m) & 0x7FFF;
    high = ((high << m) & 0x7FFF) | HALF | ((1L << m) - 1);
    // Each underflow step takes a quarter off before doubling.
    value = (value << m) - FIRST_QTR * ((2L << m) - 2);
    // Both shifts left room at the low end, filled here in one read.
    value += take_bits(n + m);
}

int Decoder::decode_halving()
{
    const long range = high - low + 1;
    // The same outcome as decode_bits(1), without a division: the upper part is taken exactly when
    // that quotient would reach 1, and the ends come out equal.
    const int bit = 2 * (value - low) + 1 >= range;
    if (bit)
        low += range >> 1;
    else
        high = low + (range >> 1) - 1;
    update_interval();
    return bit;
}

void Decoder::close_file()
{
    if (closed == 1) Error("< Decoder > file already closed");
    // Memory input is only forgotten, not freed, as it belongs to the caller.
    close_input();
    closed = 1;
    symbol_limit = 0;
}
