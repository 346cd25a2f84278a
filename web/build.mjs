// Bundles the page into dist/: the page, its script with niivue, the worker with the WebAssembly
// decoder's loader, and the decoder itself from the wasm preset's build (ZV3_WASM_DIR overrides).
import * as esbuild from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wasmDir = process.env.ZV3_WASM_DIR ?? path.join(here, '..', 'build-wasm', 'src', 'wasm');
const dist = path.join(here, 'dist');
fs.mkdirSync(dist, { recursive: true });
await esbuild.build({
  entryPoints: [path.join(here, 'src', 'main.js'), path.join(here, 'src', 'worker.js')],
  bundle: true,
  minify: true,
  format: 'esm',
  outdir: dist,
  // The loader's Node branch, never run in a browser.
  external: ['fs', 'path', 'crypto'],
  alias: { zv3_wasm: path.join(wasmDir, 'zv3_wasm.js') },
  logLevel: 'warning',
});
fs.copyFileSync(path.join(wasmDir, 'zv3_wasm.wasm'), path.join(dist, 'zv3_wasm.wasm'));
fs.copyFileSync(path.join(here, 'src', 'index.html'), path.join(dist, 'index.html'));
