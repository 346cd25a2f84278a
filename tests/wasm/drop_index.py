#!/usr/bin/env python3
"""Writes a copy of a one-stream container without its progressive index, as a reader meets a file
coded before the index was recorded: the index is the last field of the last stream record."""
import struct
import sys
import zlib

source, target = sys.argv[1], sys.argv[2]
data = bytearray(open(source, 'rb').read())
length, offset = struct.unpack_from('<IQ', data, 12)
metadata = data[offset:offset + length]
marks = next(n for n in range(256) if struct.unpack_from('<Q', metadata, length - 8 - 24 * n)[0] == n)
metadata = metadata[:length - 24 * marks - 8] + struct.pack('<Q', 0)
prefix = data[:28]
struct.pack_into('<I', prefix, 12, len(metadata))
struct.pack_into('<I', prefix, 24, zlib.crc32(bytes(prefix[:24])))
out = prefix + data[28:offset] + metadata + struct.pack('<I', zlib.crc32(bytes(metadata)))
open(target, 'wb').write(out)
