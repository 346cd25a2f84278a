// zv3's exception in C++: what the C++ layer (zv3.hpp) throws for a status code, and what the
// codec's core throws inside the library.
#pragma once

#include <stdexcept>
#include <string>

#include "zv3/zv3_codes.h"

namespace zv3 {

// The one exception of the library: bad input, a failed allocation, a cancelled coding, told apart
// by its code. The message is the text the codec's programs print.
class Codec_Error : public std::runtime_error {
  public:
    explicit Codec_Error(const std::string& message, zv3_status code = ZV3_BAD_ARGUMENT)
        : std::runtime_error(message), out_of_memory(code == ZV3_OUT_OF_MEMORY), status(code)
    {
    }
    static Codec_Error memory(const char* origin)
    {
        Codec_Error error("insufficient memory.", ZV3_OUT_OF_MEMORY);
        if (origin != nullptr) error.origin = origin;
        return error;
    }
    zv3_status code() const { return status; }

    bool out_of_memory = false;
    std::string origin;  // what could not be allocated, when known

  private:
    zv3_status status;
};

}  // namespace zv3
