// The encoder's run: read the frames, then code the volume into one coded file.
#include <cstdio>

#include "encoder3D.h"

void Encode_Volume(const Encoder_Parameters& parameters)
{
    Image_BW image;
    Encoder data_file;
    // A local copy, so changes to settings during the coding stay out of the caller's parameters;
    // h refers into this copy.
    Encoding_Settings settings = parameters.settings;
    const Coded_Header& h = settings.header;
    Chronometer total_time;
    total_time.start();
    image.report = Console_Report();
    image.threads = settings.threads;
    image.Read_dim(h.first_frame, h.last_frame);
    image.read_sequence(parameters.seq_keyword, h.pel_bytes, h.temporal_levels, h.dimension.x, h.dimension.y);
    // The result tells whether every bit plane was coded. A budget that ends the coding earlier is
    // no error, and is worth a warning only when lossless coding was asked for.
    const bool every_plane = Encode_Image(image, data_file, settings, parameters.cod_file, image.report);
    if (parameters.lossless && !every_plane)
        std::fputs("\nWarning: the byte budget ends the coding before the last bit plane: the file is not lossless.\n",
                   stderr);

    // rate_mult turns the byte count into bits per pixel.
    std::printf("\n  Compressed file size = %ld bytes (%6.3f bits/pixel).\n", data_file.bytes_used,
                data_file.bytes_used * double(parameters.rate_mult));
    total_time.display("\n  Total execution time (I/O included) =");
    std::puts(" ");
}
