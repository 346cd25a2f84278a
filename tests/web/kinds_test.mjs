// Drives headless Chromium against codec3D view on containers of each kind and a 4D one: each
// reaches lossless with the source's voxels (the CRC-32 of every volume's bytes), shown as its kind
// is (a label map with a colour for each of its labels, floats by a finite range), and a 4D file
// with a frame for each volume, the last one shown on asking. A screenshot of each to SHOT_DIR.
//   node kinds_test.mjs CODEC WEB_DIR SHOT_DIR (CONTAINER:SOURCE:DISPLAY:NAME)...
import path from 'node:path';
import { crc32, fail, launchBrowser, serve, sourceVoxels } from './view_support.mjs';

const [codec, webDir, shots, ...cases] = process.argv.slice(2);

// The distinct values of a label map of uint8 (2), int16 (4) or uint16 (512).
function labelCount(voxels, datatype) {
  const Type = { 2: Uint8Array, 4: Int16Array, 512: Uint16Array }[datatype];
  const copy = new Uint8Array(voxels); // aligned, and a copy: a Buffer's slice is a view
  return new Set(new Type(copy.buffer, 0, copy.length / Type.BYTES_PER_ELEMENT)).size;
}

const browser = await launchBrowser(webDir);
try {
  for (const entry of cases) {
    const [container, source, display, name] = entry.split(':');
    const server = await serve(codec, container);
    const page = await browser.newPage();
    try {
      await page.setViewport({ width: 1200, height: 800 });
      page.on('pageerror', (e) => fail(`${name}: page error: ${e.message}`));
      await page.goto(server.address);
      await page.waitForFunction(() => window.zv3View.error || window.zv3View.lossless, { timeout: 120000 });
      let view = await page.evaluate(() => window.zv3View);
      if (view.error) throw new Error(`${name}: ${view.error}`);
      const voxels = sourceVoxels(source);
      const expected = crc32(voxels);
      if (view.checksum !== expected) fail(`${name}: the page holds voxels of CRC-32 ${view.checksum}, the source's is ${expected}`);
      if (view.display !== display) fail(`${name}: shown as ${view.display}, not as ${display}`);
      if (display === 'labels') {
        const count = labelCount(voxels, view.datatype);
        if (view.labels !== count) fail(`${name}: ${view.labels} labels coloured, the source has ${count}`);
      }
      if (display === 'float' && !(view.range && Number.isFinite(view.range[0]) && view.range[1] > view.range[0]))
        fail(`${name}: floats shown in the range ${JSON.stringify(view.range)}`);
      if (view.volumes > 1) {
        if (view.frames !== view.volumes) fail(`${name}: ${view.frames} frames shown of ${view.volumes} volumes`);
        await page.evaluate((k) => window.zv3Frame(k), view.volumes);
        view = await page.evaluate(() => window.zv3View);
        if (view.frame !== view.volumes) fail(`${name}: volume ${view.frame} shown, not the last, ${view.volumes}`);
      }
      await new Promise((done) => setTimeout(done, 300)); // the draw after the volume's upload
      await page.screenshot({ path: path.join(shots, `viewer-${name}.png`) });
      console.log(`${name}: lossless in ${view.steps.length} steps, CRC-32 ${view.checksum}, shown as ${view.display}` +
        (view.volumes > 1 ? `, ${view.volumes} volumes` : ''));
    } finally {
      await page.close();
      server.stop();
    }
  }
} finally {
  await browser.close();
}
