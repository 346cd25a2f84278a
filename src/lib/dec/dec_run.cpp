// A decoding: header, tree decoder up to the budget, inverse transform.
#include "dec_coder.h"

Coded_Header Read_Header(Decoder& data_file)
{
    const Coded_Header header = Decode_Header(data_file);
    Check_Header(header);
    return header;
}

void Decode_Image(Image_BW& image, Decoder& data_file, const Coded_Header& h, long byte_budget, const Report& report,
                  const Progress& progress)
{
    Prepare_Volume(image, h);
    Tree_Decoder coder(image, data_file);
    coder.Start_Run(h, byte_budget, progress);
    coder.threshold_bits = h.threshold_bits;
    // A member found significant at threshold t ends below 2t, so every decoded magnitude, of any
    // coded data, stays below 2^threshold_bits: with at most 15 planes they fit 16-bit cells.
    if (h.threshold_bits <= 15) coder.narrow = image.zero_narrow_cells();
    report.say("\n  Starting image recovery...\n");
    const uint32_t code_start = Clock_Ticks();
    coder.Process_Image();
    report.elapsed(" Image recovered in", Seconds_Since(code_start));
    Report_Levels(report, h);
    if (data_file.garbage_bytes > READ_AHEAD_BYTES)
        report.warn("the rate exceeds the coded data; decoded values beyond it are not reliable.");
    // A counted code closes itself at its last step.
    if (data_file.closed == 0) data_file.close_file();
    image.widen_cells();
    image.recover(h.pyramid_levels, h.temporal_levels);
}
