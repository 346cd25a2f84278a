// Damaged and crafted containers in the WebAssembly decoder in Node: each is refused with the
// decoder's own error, never a trap of the WebAssembly machine, and the decoder decodes a sound file
// after it. Cases: a wrong magic, a changed metadata byte, a changed stream byte (the CRCs catch
// them), each stream's coded bytes scrambled with their chunks' CRCs mended (the decoders must
// refuse them: a general-purpose coding, a mask, a core coder's header), and bytes of the metadata
// changed with its CRC mended, which must be refused or decode.
//   node --no-experimental-fetch node_damaged.mjs ZV3_WASM_JS WEB_SRC FILE.zv3...
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { crc32 } from '../web/view_support.mjs';

const [wasmJs, webSrc, ...files] = process.argv.slice(2);
const { Decoder, CHUNK_BYTES, PREFIX_BYTES, storedBytes } = await import(pathToFileURL(path.join(webSrc, 'container.js')));
const module = await createRequire(import.meta.url)(path.resolve(wasmJs))();
const decoder = new Decoder(module);
let refused = 0;
let failures = 0;

// Opens and decodes every stream of `file` whole; returns its metadata and where that lies.
function decodeAll(file) {
  const [begin, end] = decoder.open(file.subarray(0, PREFIX_BYTES), file.length);
  const info = decoder.readMetadata(file.subarray(begin, end));
  info.streams.forEach((s, k) => decoder.decode(k, file.subarray(s.offset, s.offset + storedBytes(s.length, s.length))));
  return [info, begin, end - 4];
}

// `damaged` must be refused by the decoder's error (or, where `mayDecode`, decode); the sound file
// must decode after it.
function expectRefused(name, damaged, sound, mayDecode = false) {
  try {
    decodeAll(damaged);
    if (!mayDecode) {
      console.error(`FAILED: ${name} was decoded`);
      ++failures;
    }
  } catch (error) {
    if (error instanceof WebAssembly.RuntimeError || !(error.message.length > 0)) {
      console.error(`FAILED: ${name} stopped the decoder: ${error}`);
      ++failures;
    }
    ++refused;
  }
  decodeAll(sound);
}

function putCrc(bytes, begin, end) {
  new DataView(bytes.buffer, bytes.byteOffset).setUint32(end, crc32(bytes.subarray(begin, end)), true);
}

for (const name of files) {
  const sound = new Uint8Array(fs.readFileSync(name));
  const [info, metadataBegin, metadataEnd] = decodeAll(sound);
  const damaged = (change) => {
    const copy = sound.slice();
    change(copy);
    return copy;
  };
  expectRefused(`${name} with a wrong magic`, damaged((b) => { b[1] ^= 1; }), sound);
  expectRefused(`${name} with a changed metadata byte`, damaged((b) => { b[metadataBegin + 9] ^= 0x10; }), sound);
  info.streams.forEach((s, k) => {
    expectRefused(`${name}, stream ${k} with a changed byte`, damaged((b) => { b[s.offset + (s.length >> 1)] ^= 4; }), sound);
    expectRefused(`${name}, stream ${k} scrambled`, damaged((b) => {
      for (let at = 0; at < s.length; at += CHUNK_BYTES) {
        const begin = s.offset + (at / CHUNK_BYTES) * (CHUNK_BYTES + 4);
        const end = begin + Math.min(CHUNK_BYTES, s.length - at);
        for (let i = begin; i < end; ++i) b[i] = (b[i] * 73 + 41 + i) & 0xff;
        putCrc(b, begin, end);
      }
    }), sound);
  });
  // Every 7th byte of the metadata in turn, its CRC mended: refused or decoded, never a trap.
  for (let at = metadataBegin; at < metadataEnd; at += 7) {
    expectRefused(`${name} with metadata byte ${at - metadataBegin} changed`, damaged((b) => {
      b[at] ^= 0xa5;
      putCrc(b, metadataBegin, metadataEnd);
    }), sound, true);
  }
}
console.log(`${refused} damaged containers refused`);
process.exitCode = failures > 0 ? 1 : 0;
