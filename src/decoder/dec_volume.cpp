// One decoding of the coded file: header, tree decoder up to the budget, inverse transform.
#include <cstdio>

#include "decoder3D.h"

// Splits one decoding into two calls that share the program's open file and the parameters.
// Start_Decoding reads the header, then derives rate and byte budget from it; Recover_Volume hands
// both to Decode_Image, which fills the program's volume. The first must run before each of the
// second, as it opens the file.
void Start_Decoding(Decoder_Program& program, Decoder_Parameters& p, bool interactive)
{
    program.data_file.open_file(p.cod_file);
    p.header = Read_Header(program.data_file);
    const Coded_Header& h = p.header;
    p.rate_mult = Rate_Mult(h.dimension);
    std::printf("\n  Image size = %d x %d %d, %d byte(s)/pixel\n", h.dimension.x, h.dimension.y, h.dimension.z,
                h.pel_bytes);
    if (h.smoothing != 0) std::printf("  Coded with smoothing factor %d\n", h.smoothing);
    if (interactive) p.bit_rate = Input_Float("Code rate (bits/pixel, 0 = lossless)");
    // The default depends on the bytes per pixel, so the header must be read first.
    p.bit_rate = Default_Rate(p.bit_rate, h.pel_bytes);
    p.byte_budget = Byte_Budget(p.bit_rate, p.rate_mult);
}

void Recover_Volume(Decoder_Program& program, const Decoder_Parameters& p)
{
    program.total_time = Chronometer();
    program.total_time.start();
    program.image.report = Console_Report();
    Decode_Image(program.image, program.data_file, p.header, p.byte_budget, program.image.report);
    program.total_time.stop();
}
