// What the tests of the page share: the source's voxels, codec3D view serving a container, and
// headless Chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';

export function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return ~c >>> 0;
}

// The voxel bytes of every volume of a NIfTI-1 .nii or .nii.gz file (a vox_offset below the
// header's end means 352, as readers take it).
export function sourceVoxels(file) {
  const bytes = fs.readFileSync(file);
  const nii = file.endsWith('.gz') ? zlib.gunzipSync(bytes) : bytes;
  const view = new DataView(nii.buffer, nii.byteOffset, nii.byteLength);
  const start = Math.max(352, view.getFloat32(108, true));
  let voxels = 1;
  for (let k = 1; k <= view.getInt16(40, true); ++k) voxels *= view.getInt16(40 + 2 * k, true);
  return nii.subarray(start, start + (voxels * view.getInt16(72, true)) / 8);
}

// codec3D view of `container` on a free port of the loopback; `log()` is what it printed so far.
export async function serve(codec, container) {
  const server = spawn(codec, ['view', container, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let log = '';
  const address = await new Promise((resolve, reject) => {
    server.stdout.on('data', (chunk) => {
      log += chunk;
      const found = /(http:\/\/127\.0\.0\.1:\d+\/\?file=\S+)/.exec(log);
      if (found) resolve(found[1]);
    });
    server.on('exit', (code) => reject(new Error(`codec3D view ended with status ${code}`)));
  });
  return { address, log: () => log, stop: () => server.kill() };
}

export async function launchBrowser(webDir) {
  const puppeteer = createRequire(path.resolve(webDir, 'package.json'))('puppeteer-core');
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: 'new',
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--window-size=1200,800'],
  });
}

export function fail(message) {
  console.error(`FAILED: ${message}`);
  process.exitCode = 1;
}
