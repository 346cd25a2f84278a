// What codec3D prints of the container's records: the progress bar, the summaries, info as text or
// JSON, the sweep's table.
#pragma once

#include <cstddef>
#include <string>

#include "zv3_files.h"

// A progress bar on standard error, only where a person watches it; wiped, where drawn, when it goes.
class Progress_Bar {
  public:
    Progress_Bar(const char* what, bool quiet);
    ~Progress_Bar();
    Progress_Bar(const Progress_Bar&) = delete;
    Progress_Bar& operator=(const Progress_Bar&) = delete;
    void draw(size_t done, size_t total) const;

  private:
    const char* what;
    bool shown;
    mutable bool drawn = false;
};

// "IN -> OUT: sizes, bits per voxel, share of the input, time", on standard error.
void Print_Summary(const std::string& in, const std::string& out, const File_Result& result, double seconds);
// Label maps and float bits that a rate left lossless, where there are any, on standard error.
void Print_Lossless_Streams(const File_Result& result);

void Print_Info(const std::string& in, const Container_Info& info, bool json);

void Print_Sweep_Heading();
void Print_Sweep_Point(const Sweep_Point& point);

// A string as a JSON string, quotes included, in ASCII: each byte from 0x7f as \u00XX, so that any
// file name, UTF-8 or not, gives valid JSON and comes back byte for byte as its code points.
std::string Json_String(const std::string& text);
