// Drives headless Chromium against codec3D view on a container of ch2: the first picture comes after
// at most 2 % of the file's bytes, the page reaches lossless with the source's voxels (their CRC-32),
// and the server was asked for exactly the ranges that the progressive index gives. Screenshots of the
// first step, the last within 2 % of the file, a middle and the lossless one go to SHOT_DIR, with the bytes read at each in shots.json.
//   node view_test.mjs CODEC3D CONTAINER SOURCE_NII_GZ WEB_DIR SHOT_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { crc32, fail, launchBrowser, serve, sourceVoxels } from './view_support.mjs';

const [codec, container, source, webDir, shots] = process.argv.slice(2);
const { storedBytes } = await import(pathToFileURL(path.join(webDir, 'src', 'container.js')));

const sourceCrc = crc32(sourceVoxels(source));
const info = JSON.parse(execFileSync(codec, ['info', container, '--json'], { encoding: 'utf8' }));
const size = fs.statSync(container).size;

const server = await serve(codec, container);
const browser = await launchBrowser(webDir);
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 800 });
  page.on('pageerror', (e) => fail(`page error: ${e.message}`));
  const planes = info.streams[0].planes.length;
  // The last plane within 2 % of the file (the metadata ends it), and one about halfway to lossless.
  const metadataBytes = size - info.streams[0].bytes - 28 - 4 * Math.ceil(info.streams[0].bytes / 65536);
  const ends = info.streams[0].planes.map((p) => 28 + metadataBytes + storedBytes(p.end, info.streams[0].bytes));
  const twoPercent = Math.max(1, ends.filter((e) => e <= 0.02 * size).length);
  const middle = Math.max(twoPercent + 1, Math.ceil(planes / 2));
  await page.goto(`${server.address}&stop=1`);
  const taken = [];
  const shoot = async (step, name) => {
    await page.waitForFunction((s) => window.zv3View.error || window.zv3View.drawn >= s, { timeout: 60000 }, step);
    const view = await page.evaluate(() => window.zv3View);
    if (view.error) throw new Error(view.error);
    await new Promise((done) => setTimeout(done, 300)); // the draw after the volume's upload
    const file = path.join(shots, `viewer-${name}.png`);
    await page.screenshot({ path: file });
    const last = view.steps[view.steps.length - 1];
    // Times are what the page measured: reported by bench/viewer_bench.sh, not checked here.
    taken.push({ name, file: path.basename(file), ...last });
    return view;
  };
  const first = await shoot(1, 'first');
  if (first.steps[0].bytesRead > 0.02 * size) fail(`the first picture came after ${first.steps[0].bytesRead} of ${size} bytes`);
  await page.evaluate((at) => window.zv3Stop(at), twoPercent);
  await shoot(twoPercent, '2-percent');
  await page.evaluate((at) => window.zv3Stop(at), middle);
  await shoot(middle, 'middle');
  await page.evaluate(() => window.zv3Stop(0));
  await page.waitForFunction(() => window.zv3View.error || window.zv3View.lossless, { timeout: 120000 });
  const whole = await shoot(planes, 'lossless');
  if (whole.checksum !== sourceCrc) fail(`the page holds voxels of CRC-32 ${whole.checksum}, the source's is ${sourceCrc}`);
  fs.writeFileSync(path.join(shots, 'viewer-shots.json'), JSON.stringify(taken, null, 2) + '\n');

  // The ranges asked for: the prefix, the metadata, then each stream's next bytes up to a plane's end.
  const asked = [...server.log().matchAll(/GET \/container\.zv3 (\S*) ->/g)].map((m) => m[1]);
  const stream = info.streams[0];
  const metadataEnd = size - 1;
  const offset = 28;
  const expected = ['bytes=0-27'];
  let from = offset;
  for (const plane of stream.planes) {
    const to = offset + storedBytes(plane.end, stream.bytes);
    expected.push(`bytes=${from}-${to - 1}`);
    from = to;
  }
  const metadata = asked[1];
  if (!metadata || !metadata.endsWith(`-${metadataEnd}`)) fail(`the second request was ${metadata}, not the metadata`);
  const streams = [asked[0], ...asked.slice(2)];
  if (JSON.stringify(streams) !== JSON.stringify(expected))
    fail(`ranges asked:\n${streams.join('\n')}\nranges of the index:\n${expected.join('\n')}`);
  console.log(`first picture after ${first.steps[0].bytesRead} of ${size} bytes; ${asked.length} range requests; lossless CRC-32 ${whole.checksum}`);
} finally {
  await browser.close();
  server.stop();
}
