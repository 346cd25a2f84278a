// zivovavo3D: codes a sequence of raw frames into one coded file, losslessly or at a rate.
#include <cstdio>

#include "encoder3D.h"

int main(int argc, char** argv)
{
    if (argc == 2) {
        std::printf("\n* Usage:\n\n%s keyword  coded_file  pixels/line  number_lines  first_f last_f "
                    "pel_bytes(usually = 1) bpp_rate  t_level a_level [smoothing]",
                    argv[0]);
        std::printf("\n\nFor lossless compression use bpp_rate = 0");
        std::puts(" \n");
        return 0;
    }
    std::printf("\n\t* Please read the file `README' file for instructions.\n\n\t* Use `%s -u' for command-line "
                "usage information\n\n",
                argv[0]);
    return Guarded_Main([&] {
        Encode_Volume(Read_Parameters(argc, argv));
        return 0;
    });
}
