// An image volume of signed 32-bit cells (16-bit ones while it is coded, where they fit), its integer
// S+P pyramid transform, frame files and comparison.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "general3D.h"

struct Image_Coord {
    int32_t x;  // pixels per line, or column
    int32_t y;  // lines per frame, or row
    int32_t z;  // frames, or frame
};

// Forward and inverse line transforms of 2n samples (n >= 2): low values first, then high values.
void SP_Transform(int n, const int* x, int* low, int* high);
void SP_Recover(int n, const int* low, int* high, int* x);

class Image_BW {
  public:
    Image_BW() = default;
    Image_BW(const Image_BW&) = delete;
    Image_BW& operator=(const Image_BW&) = delete;
    ~Image_BW() { free_mem(); }

    // Returns whether it took new storage, which is zero; storage of the same size is kept as it is.
    bool assign_mem(Image_Coord size, int pel_bytes);
    void free_mem();
    void tmp_reset(Image_Coord size);
    void reset(Image_Coord size, int levels, int temporal_levels);
    void Read_dim(int first, int last);
    static int max_levels(int n);
    void extend(int z);

    void read_sequence(const char* keyword, int pel_bytes, int temporal_levels, int columns, int lines);
    void write_sequence(const char* keyword);
    // The same from and to memory: samples frame after frame, line after line, pixel after pixel.
    void read_samples(const uint16_t* samples, int pel_bytes, int temporal_levels, int columns, int lines);
    void write_samples(uint16_t* samples);
    void transform(int smoothing, int levels, int temporal_levels);
    void recover(int levels, int temporal_levels);
    // Prints MSE and PSNR per frame; returns the PSNR of the whole volume (infinite without difference).
    double compare(const char* keyword, float squared_peak);
    // For a coding after the transform: when every cell fits 16 bits, rewrites them as 16-bit cells in
    // place, in the order of Narrow_Index, and gives the rest of the block back, which halves the
    // memory of the passes. The image then holds no volume until it is assigned again. Returns the
    // 16-bit cells, or null when some value does not fit.
    int16_t* narrow_cells();
    // For a decoding that starts from the zero volume and whose values fit 16 bits: the cells as
    // 16-bit zeros in the first half of the block, the rest given back, which halves the memory of
    // the passes. widen_cells() makes them the image's own cells again, in place.
    int16_t* zero_narrow_cells();
    void widen_cells();

    Image_Coord dimension = {0, 0, 0};
    Image_Coord pyramid_dim = {0, 0, 0};
    int32_t pyramid_levels = -1;
    int32_t temporal_levels = 0;
    int32_t pel_bytes = 0;
    int32_t mean = 0;
    int32_t mean_shift = 0;
    int32_t smoothing = 0;
    int32_t first_frame = 0;
    int32_t last_frame = 0;
    int32_t frames = 0;
    int32_t*** coeff = nullptr;
    Report report;    // progress of the transforms and of the frame files
    int threads = 1;  // threads of the transforms and of the frames' moves, which give the same cells for any number

  private:
    size_t pair_cells() const;  // cells of a pair of columns, which the grouped order keeps together
    void regroup_pair(size_t pair, std::vector<int16_t>& copy);
    void widen_pair(size_t pair, std::vector<int16_t>& copy);
    void check_frame_names(const char* format, const char* keyword) const;
    void read_frame(FILE* file, unsigned char* bytes) const;
    template <class Source>
    void load_frames(int pel_bytes, int temporal_levels, int columns, int lines, Source source);
    template <class Sink>
    void store_frames(Sink sink);
    void for_lowest_band(int32_t offset);
    void spatial_levels(int levels, bool forward);
    void temporal_pass(int levels, bool forward);

    int32_t* cells = nullptr;  // the one block of all cells
    size_t cell_bytes = 0;
    bool narrowed = false;     // the cells are 16-bit: the block holds no volume of this image until widened
    int32_t** rows = nullptr;  // pyramid_dim.x * pyramid_dim.y pointers into `cells`
};

// Where cell (x, y, z) of a volume of size `dim` lies when its cells are kept by groups, as the 16-bit
// cells are: the four members of a group (anchored at even x and y) side by side in member order,
// frame after frame, so that a group's members share one cache line.
inline size_t Narrow_Index(const Image_Coord& dim, int x, int y, int z)
{
    const size_t group = (size_t(x >> 1) * size_t((dim.y + 1) >> 1) + size_t(y >> 1)) * size_t(dim.z) + size_t(z);
    return group * 4 + size_t(x & 1) * 2 + size_t(y & 1);
}

// Allocated length of a side of `size` pixels.
int Pyramid_Size(int size);
// Whether the allocated sizes split into the levels: each split halves an even length, and the
// lowest band stays even and at least 2 wide (so the last split works on at least 4 samples).
bool Spatial_Levels_Fit(const Image_Coord& allocated, int levels);
// Whether the frames split into the temporal levels, the last split working on at least 4 frames.
bool Temporal_Levels_Fit(int frames, int temporal_levels);
