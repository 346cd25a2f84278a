// Adaptive frequency models and the 16-bit arithmetic coder of the coded file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

class Adaptive_Model {
  public:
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
    void narrow(int index, long* low, long* high);
};

class Encoder {
  public:
    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    void open_file(const char* name);
    void open_file();
    // The open-ended form into `memory` instead of a file.
    void open_memory();
    void code_symbol(int symbol, Adaptive_Model& model);
    void code_bits(int n, int value);
    void update_interval();
    void close_file();
    void close_file(const char* name);

    FILE* file = nullptr;
    int closed = 1;
    int temporary = 0;
    long bytes_used = 0;
    uint32_t symbol_count = 0;          // written as 4 bytes by the counted form
    std::vector<unsigned char> memory;  // the coded data of the memory form
    long low = 0;
    long high = 0;
    int bits_to_follow = 0;

  private:
    void reset(const char* name, long marker_bytes);
    void put_bits(unsigned bits, int count);
    void put_word(uint32_t word);
    void put_byte(int byte);
    void flush_bytes();
    [[noreturn]] void fail_write();
    void bit_plus_follow(int bit);
    void stop();

    unsigned char out_bytes[4096];  // code bytes not yet handed to the stream
    int out_count = 0;
    uint64_t pending = 0;  // code bits not yet in whole words: the last pending_count, the first on top
    int pending_count = 0;
    int64_t bits_out = 0;   // code bits put so far
    long marker_bytes = 0;  // bytes_used before the first code byte
};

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
    void update_interval();
    void close_file();

    FILE* file = nullptr;
    int garbage_bytes = 0;
    int open_ended = 0;
    int closed = 1;
    long low = 0;
    long high = 0;
    long value = 0;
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
