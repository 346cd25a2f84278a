#include "aritcode.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "general3D.h"

static const char* const W_MSG = "< Encoder > cannot write to file";
static const char* const R_MSG = "< Encoder > cannot read from file";

using namespace Coder_Interval;

// Bit 0 of a code byte carries the first of its bits.
static constexpr int BYTE_BITS = 8;

Adaptive_Model::~Adaptive_Model()
{
    number_of_symbols = 0;
    std::free(cum_freq);
}

void Adaptive_Model::set_symbols(int n)
{
    if (n < 2 || n > 1024) Error("invalid number of < Adaptive_Model > symbols");
    if (n != number_of_symbols) {
        number_of_symbols = n;
        max_frequency = std::min(32 * n, MAX_TOTAL);
        const size_t places = size_t(std::max(n, SMALL) + 1);
        std::free(cum_freq);
        cum_freq = static_cast<int*>(std::calloc(3 * places + size_t(n), sizeof(int)));
        if (cum_freq == nullptr) Error("< Adaptive_Model > : insufficient memory", ZV3_OUT_OF_MEMORY);
        freq = cum_freq + places;
        index_to_symbol = freq + places;
        symbol_to_index = index_to_symbol + places;
    }
    reset();
}

void Adaptive_Model::reset()
{
    const int n = number_of_symbols;
    if (n == 0) return;
    for (int i = 0; i <= n; ++i) {
        freq[i] = 1;
        cum_freq[i] = n - i;
    }
    freq[0] = 0;
    for (int s = 0; s < n; ++s) {
        symbol_to_index[s] = s + 1;
        index_to_symbol[s + 1] = s;
    }
}

// The product of a numerator below 2^30 with 2^44 / total rounded up, shifted down 44 bits, is the
// numerator divided by the total, since the rounding error times the numerator stays below 2^44. A
// multiplication then takes the place of a division on the coding's critical path.
const std::array<uint64_t, MAX_TOTAL + 1> Coder_Interval::RECIPROCALS = [] {
    std::array<uint64_t, MAX_TOTAL + 1> table{};
    for (uint64_t total = 1; total <= MAX_TOTAL; ++total)
        table[total] = ((uint64_t(1) << RECIPROCAL_SHIFT) + total - 1) / total;
    return table;
}();

// The counts halved, rounded up, once the total has reached the most it may.
void Adaptive_Model::halve()
{
    int c = 0;
    for (int j = number_of_symbols; j >= 0; --j) {
        cum_freq[j] = c;
        freq[j] = (freq[j] + 1) / 2;
        c += freq[j];
    }
}

// ---------------------------------------------------------------------------------------------

Encoder::~Encoder()
{
    if (file != nullptr) std::fclose(file);
}

// `name` null: a temporary file for the counted form, or memory for the open-ended one.
// `marker_bytes` come before the code bytes: written at once, or by the counted form at its close.
void Encoder::reset(const char* name, long marker_bytes)
{
    if (closed == 0) Error("< Encoder > file already open");
    if (name != nullptr || temporary == 1) {
        file = temporary == 1 ? std::tmpfile() : std::fopen(name, "wb");
        if (file == nullptr) Error(W_MSG);
    }
    memory.clear();
    closed = 0;
    out_count = 0;
    pending = 0;
    pending_count = 0;
    bits_out = 0;
    bits_to_follow = 0;
    low = 0;
    symbol_count = 0;
    high = TOP_VALUE;
    this->marker_bytes = marker_bytes;
    bytes_used = marker_bytes;
}

void Encoder::open_file(const char* name)
{
    temporary = 0;
    reset(name, 1);
    put_byte('o');
    flush_bytes();
}

void Encoder::open_file()
{
    temporary = 1;
    reset(nullptr, 5);
}

void Encoder::open_memory()
{
    temporary = 0;
    reset(nullptr, 1);
    memory.push_back('o');
}

// Bit-reversed bytes: code bits come from bit 0 up, values take them from the top down.
static const auto REVERSED = [] {
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) table[b] |= static_cast<unsigned char>(0x80 >> k);
    return table;
}();

// Each byte's bits in reverse order, in every byte of `v`.
static uint64_t Reversed_In_Bytes(uint64_t v)
{
    v = ((v >> 1) & 0x5555555555555555) | ((v & 0x5555555555555555) << 1);
    v = ((v >> 2) & 0x3333333333333333) | ((v & 0x3333333333333333) << 2);
    return ((v >> 4) & 0x0F0F0F0F0F0F0F0F) | ((v & 0x0F0F0F0F0F0F0F0F) << 4);
}

// Four code bytes, the first from the top of `word`; the first bit of each goes to its bit 0.
void Encoder::put_word(uint32_t word)
{
    if (out_count > int(sizeof out_bytes) - 4) flush_bytes();
    const uint32_t bytes = static_cast<uint32_t>(Reversed_In_Bytes(word));
    for (int k = 0; k < 4; ++k) out_bytes[out_count++] = static_cast<unsigned char>(bytes >> (24 - 8 * k));
}

// Each writer makes room before it writes: a block that a word filled exactly stays full until then.
void Encoder::put_byte(int byte)
{
    if (out_count == int(sizeof out_bytes)) flush_bytes();
    out_bytes[out_count++] = static_cast<unsigned char>(byte);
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

Coder_State Coder_State::Long_Run(Coder_State state, int settled)
{
    const unsigned bits = static_cast<unsigned>(state.low >> (16 - settled));
    state.bit_plus_follow(static_cast<int>(bits >> (settled - 1)));
    state.put_bits(bits & ((1u << (settled - 1)) - 1), settled - 1);
    return state;
}

void Coder_State::bit_plus_follow(int bit)
{
    put_bits(static_cast<unsigned>(bit), 1);
    while (bits_to_follow > 0) {
        const int count = std::min(bits_to_follow, MAX_PUT_BITS);
        put_bits(bit ? 0u : static_cast<unsigned>((uint64_t(1) << count) - 1), count);
        bits_to_follow -= count;
    }
}

// The last bits go out in whole bytes, then one more byte, zeros after them.
void Encoder::stop()
{
    if (closed == 1) Error("< Encoder > file already closed");
    ++bits_to_follow;
    bit_plus_follow(low >= FIRST_QTR ? 1 : 0);
    for (; pending_count >= BYTE_BITS; pending_count -= BYTE_BITS)
        put_byte(REVERSED[(pending >> (pending_count - BYTE_BITS)) & 0xFF]);
    put_byte(REVERSED[(pending << (BYTE_BITS - pending_count)) & 0xFF]);
    flush_bytes();
    ++bytes_used;
    closed = 1;
}

void Encoder::close_file()
{
    if (temporary == 1) Error("< Encoder > invalid command to close file");
    stop();
    if (file == nullptr) return;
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
        symbol_limit = INT64_MAX;
    } else if (marked && marker == 'S') {
        open_ended = 0;
        bytes_used += 4;
        unsigned char count[4];
        if (read_bytes(count, 4) != 4) {
            close_input();
            Error(R_MSG, ZV3_TRUNCATED_DATA);
        }
        symbol_limit = (int64_t(count[0]) << 24) | (count[1] << 16) | (count[2] << 8) | count[3];
    } else {
        close_input();
        Error("invalid < Decoder > file", ZV3_BAD_DATA);
    }
    high = TOP_VALUE;
    closed = 0;
    garbage_bytes = 0;
    low = 0;
    marker_bytes = bytes_used;
    bits_taken = 0;
    window = 0;
    window_bits = 0;
    garbage_start = LONG_MAX;
    if (file != nullptr) {
        next = end = in_bytes;
        source_bytes = 0;
    } else {
        next = memory;
        end = memory + memory_left;
        source_bytes = memory_left;
    }
    offset = take_bits(16);
}

void Decoder::close_input()
{
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    memory = nullptr;
    memory_left = 0;
    next = end = nullptr;
}

// The memory form has all of its code bytes from the start; a file gives them block by block.
bool Decoder::read_more()
{
    if (file == nullptr) return false;
    const size_t got = std::fread(in_bytes, 1, sizeof in_bytes, file);
    next = in_bytes;
    end = in_bytes + got;
    source_bytes += got;
    return got > 0;
}

// Fills the window to more than 56 bits: whole code bytes, then past the end of the code 1 bits.
// An 8-byte load also puts part of the byte after those it counts below the window's bits; the
// next fill ORs that same byte into the same place, so the extra bits do no harm.
void Decoder::refill()
{
    while (window_bits <= 56) {
        if (end - next >= 8) {
            uint64_t word = 0;
            for (int k = 0; k < 8; ++k) word = word << 8 | next[k];
            window |= Reversed_In_Bytes(word) >> window_bits;
            const int bytes = (64 - window_bits) / BYTE_BITS;
            next += bytes;
            window_bits += bytes * BYTE_BITS;
        } else if (next < end || read_more()) {
            window |= uint64_t(REVERSED[*next++]) << (56 - window_bits);
            window_bits += BYTE_BITS;
        } else {
            window |= ~uint64_t(0) >> window_bits;
            window_bits = 64;
            garbage_start = marker_bytes + static_cast<long>(source_bytes);
        }
    }
}

// A reader byte by byte stops at the fifteenth byte past the end, before counting it as used.
void Decoder::count_garbage()
{
    garbage_bytes = static_cast<int>(bytes_used - garbage_start);
    if (garbage_bytes > 14) {
        garbage_bytes = 15;
        bytes_used = garbage_start + 14;
        Error("< Decoder > end of file reached", ZV3_TRUNCATED_DATA);
    }
}

void Decoder::close_file()
{
    if (closed == 1) Error("< Decoder > file already closed");
    close_input();
    closed = 1;
    symbol_limit = 0;
}
