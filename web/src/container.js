// Where a reader finds a container's parts, and the stored bytes (chunks and their CRCs) that hold
// a stream's first coded bytes: shared by the page's worker and the Node test of the decoder.
export const PREFIX_BYTES = 28;
export const CHUNK_BYTES = 64 * 1024;
const CRC_BYTES = 4;

// Stored bytes from a stream's start that hold its first `coded` of `length` coded bytes: the whole
// chunks before, the part of the last one, and its CRC where that part ends the chunk or the stream.
export function storedBytes(coded, length) {
  const n = Math.min(coded, length);
  const whole = Math.floor(n / CHUNK_BYTES);
  const rest = n - whole * CHUNK_BYTES;
  return n + CRC_BYTES * whole + (rest > 0 && n === length ? CRC_BYTES : 0);
}

// The coded prefixes of a stream to read one after another: the ends of its bit planes where the
// index has them (each prefix the next whole plane), else doubling sizes from 1/256 of the stream
// beyond the bytes that a decoding takes whole (`lead`: a background's mask, a general-purpose coding).
export function qualitySteps(stream) {
  if (stream.planes.length > 0) return stream.planes.map((p) => p.end);
  const { lead, length } = stream;
  const steps = [];
  for (let n = Math.max(1024, Math.ceil((length - lead) / 256)); lead + n < length; n *= 2) steps.push(lead + n);
  steps.push(length);
  return steps;
}

// The wasm decoder behind the page: one container at a time (see zv3_wasm.cpp).
export class Decoder {
  constructor(module) {
    this.m = module;
  }
  check(status) {
    if (status !== 0) throw new Error(this.m.UTF8ToString(this.m._zv3w_error()));
  }
  withBytes(bytes, call) {
    const p = this.m._malloc(Math.max(1, bytes.length));
    try {
      this.m.HEAPU8.set(bytes, p);
      return call(p);
    } finally {
      this.m._free(p);
    }
  }
  // The first bytes of the file and its size; returns the metadata's range [offset, end).
  open(prefix, fileSize) {
    this.withBytes(prefix, (p) => this.check(this.m._zv3w_open(p, prefix.length, fileSize)));
    const offset = this.m._zv3w_metadata_offset();
    return [offset, offset + this.m._zv3w_metadata_length()];
  }
  readMetadata(bytes) {
    this.withBytes(bytes, (p) => this.check(this.m._zv3w_read_metadata(p, bytes.length)));
    const info = JSON.parse(this.m.UTF8ToString(this.m._zv3w_description()));
    const h = this.m._zv3w_header();
    info.header = this.m.HEAPU8.slice(h, h + this.m._zv3w_header_size());
    return info;
  }
  // Decodes a stream from its first stored bytes into the voxels of its volume.
  decode(stream, stored) {
    this.withBytes(stored, (p) => this.check(this.m._zv3w_decode(stream, p, stored.length)));
  }
  voxels() {
    const p = this.m._zv3w_volume();
    return this.m.HEAPU8.slice(p, p + this.m._zv3w_volume_size());
  }
  // CRC-32 of the voxels held, after bytes of CRC-32 `previous`.
  checksum(previous = 0) {
    return this.m._zv3w_checksum(previous) >>> 0;
  }
}
