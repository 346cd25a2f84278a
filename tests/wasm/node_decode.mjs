// Decodes in Node with the WebAssembly decoder what native_decode decodes natively, into files of
// the same names: every bare coded file at the rates given, and every container's streams at every
// prefix the page reads (qualitySteps); prints the stream kinds that it decoded.
//   node --no-experimental-fetch node_decode.mjs ZV3_WASM_JS WEB_SRC OUT_DIR (FILE.cod:RATE | FILE.zv3)...
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [wasmJs, webSrc, out, ...inputs] = process.argv.slice(2);
const { Decoder, PREFIX_BYTES, qualitySteps, storedBytes } = await import(pathToFileURL(path.join(webSrc, 'container.js')));
const module = await createRequire(import.meta.url)(path.resolve(wasmJs))();
const decoder = new Decoder(module);

function decodeCoded(file, rate) {
  const coded = fs.readFileSync(file);
  const p = module._malloc(coded.length);
  module.HEAPU8.set(coded, p);
  const status = module._zv3w_decode_coded(p, coded.length, rate);
  module._free(p);
  decoder.check(status);
  const s = module._zv3w_samples();
  return module.HEAPU8.slice(s, s + 2 * module._zv3w_sample_count());
}

const kinds = new Set();
for (const input of inputs) {
  if (input.endsWith('.zv3')) {
    const file = fs.readFileSync(input);
    const [begin, end] = decoder.open(file.subarray(0, PREFIX_BYTES), file.length);
    const info = decoder.readMetadata(file.subarray(begin, end));
    info.streams.forEach((stream, k) => {
      kinds.add(stream.kind);
      qualitySteps(stream).forEach((coded, step) => {
        decoder.decode(k, file.subarray(stream.offset, stream.offset + storedBytes(coded, stream.length)));
        fs.writeFileSync(path.join(out, `${path.basename(input)}_${k}_${step}.voxels`), decoder.voxels());
      });
    });
  } else {
    const [file, rate] = input.split(':');
    fs.writeFileSync(path.join(out, `${path.basename(file)}_${rate}.samples`), decodeCoded(file, Number(rate)));
  }
}
console.log(`stream kinds decoded: ${[...kinds].sort().join(' ')}`);
