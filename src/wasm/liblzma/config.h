// What liblzma's configure script would find for the WebAssembly build of its raw LZMA2 decoder:
// the C library's headers, 32-bit sizes, one thread, and no filter but LZMA2's decoder.
#pragma once

#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDBOOL_H 1
#define HAVE_VISIBILITY 1
#define HAVE___BUILTIN_BSWAPXX 1
#define SIZEOF_SIZE_T 4
#define HAVE_DECODER_LZMA2 1
