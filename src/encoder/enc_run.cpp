// The encoder's run: read, transform, measure, then code the volume into one coded file.
#include <cstdio>

#include "coded_file.h"
#include "encoder3D.h"

// A 5-bit header field carries the number of bit planes.
static constexpr int MAX_BIT_PLANES = 31;

void Encode_Volume(int first_frame, int last_frame)
{
    total_time.start();
    image.Read_dim(first_frame, last_frame);
    image.read_sequence(seq_keyword, pel_bytes, temporal_levels, dimension.x, dimension.y);
    image.transform(smoothing, pyramid_levels, temporal_levels);
    // Taken only once reading and transform are both done; mean and mean_shift then go into the
    // header below.
    pyramid_dim = image.pyramid_dim;
    mean = image.mean;
    mean_shift = image.mean_shift;
    std::printf("\n\tSpatial pyramid_levels = %d", pyramid_levels);
    std::printf("\n\tTemporal pyramid_levels = %d", temporal_levels);

    Chronometer max_time;
    max_time.start("\n  Starting computation of maximum magnitudes...");
    // The number of bit planes is measured on the transformed coefficients and is also a header
    // field, so it must be known before Code_Header runs.
    threshold_bits = Calc_Max_Image();
    max_time.display(" Maximum magnitudes computed in");
    // Tested before open_file, so a volume that needs 32 planes or more is refused before the
    // coded file is opened for writing.
    if (threshold_bits > MAX_BIT_PLANES) Error("coefficients of < Image_BW > need more than 31 bit planes");

    data_file.open_file(cod_file);
    Code_Header(data_file, {dimension, threshold_bits, pel_bytes, smoothing, mean_shift, mean, pyramid_levels,
                            temporal_levels, first_frame, last_frame});
    code_time.start("\n  Starting image compression...");
    Process_Image();
    code_time.display(" Image compressed in");
    // Closing puts out the last byte and counts it, so bytes_used is final only after this call.
    data_file.close_file();

    std::printf("\n  Compressed file size = %ld bytes (%6.3f bits/pixel).\n", data_file.bytes_used,
                data_file.bytes_used * double(rate_mult));
    total_time.display("\n  Total execution time (I/O included) =");
    std::puts(" ");
}
