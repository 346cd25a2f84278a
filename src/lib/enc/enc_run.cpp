// An encoding: transform, maximum magnitudes, header, then the tree coder up to the budget.
#include "enc_coder.h"

// A 5-bit header field carries the number of bit planes.
static constexpr int MAX_BIT_PLANES = 31;

// Returns false when coding stopped at the byte budget. That is no failure: the output is closed
// as usual.
bool Encode_Image(Image_BW& image, Encoder& data_file, Encoding_Settings& settings, const char* cod_file,
                  const Report& report, const Progress& progress)
{
    Coded_Header& h = settings.header;
    image.transform(h.smoothing, h.pyramid_levels, h.temporal_levels);
    h.mean = image.mean;
    h.mean_shift = image.mean_shift;
    Report_Levels(report, h);

    Tree_Encoder coder(image, data_file);
    coder.Start_Run(h, settings.byte_budget, progress);
    coder.threads = settings.threads;
    // Must precede Calc_Max_Image(), which reads the narrow cells if there are any and image.coeff
    // otherwise.
    coder.narrow = image.narrow_cells();
    report.say("\n  Starting computation of maximum magnitudes...\n");
    const uint32_t max_start = Clock_Ticks();
    // The largest sum of bit count and weight in the tree: a magnitude of 100 needs 7 bits, so at
    // weight 3 it counts as 10.
    h.threshold_bits = coder.Calc_Max_Image();
    report.elapsed(" Maximum magnitudes computed in", Seconds_Since(max_start));
    // Five bits hold at most 31, so 32 planes would not fit the field. The test comes before any
    // output is opened.
    if (h.threshold_bits > MAX_BIT_PLANES)
        Error("coefficients of < Image_BW > need more than 31 bit planes", ZV3_LIMIT_EXCEEDED);
    coder.threshold_bits = h.threshold_bits;

    if (cod_file != nullptr)
        data_file.open_file(cod_file);
    else
        data_file.open_memory();
    Code_Header(data_file, h);
    report.say("\n  Starting image compression...\n");
    const uint32_t code_start = Clock_Ticks();
    coder.Code_Passes(settings.threads);
    report.elapsed(" Image compressed in", Seconds_Since(code_start));
    data_file.close_file();
    return !coder.budget_reached;
}
