// Reads a .zv3 container by ranges and decodes it step by step: the prefix and the metadata first,
// then, for each quality step, the next bytes of every stream of every volume. Posts after each
// step a NIfTI file of the container's own header and the voxels of all volumes decoded so far.
import createModule from 'zv3_wasm';
import { Decoder, PREFIX_BYTES, qualitySteps, storedBytes } from './container.js';

const ready = createModule({ locateFile: (file) => new URL(file, self.location.href).href }).then((m) => new Decoder(m));
const LABELS = 2; // the stream kind of label maps
let stopAt = Infinity; // the last step to read; Infinity: lossless
let resume = null; // wakes a reading held at its stop

// Bytes [begin, end) of the source: a file dropped on the page, or a URL read with a range request.
function rangeReader(source) {
  let read = 0;
  const reader = async (begin, end) => {
    read += end - begin;
    if (source instanceof Blob) return new Uint8Array(await source.slice(begin, end).arrayBuffer());
    const response = await fetch(source, { headers: { Range: `bytes=${begin}-${end - 1}` } });
    if (response.status !== 206) throw new Error(`${source}: the server did not answer a range request (status ${response.status})`);
    const range = /\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
    if (range) reader.size = Number(range[1]);
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length !== end - begin) throw new Error(`${source}: ${bytes.length} bytes came for a range of ${end - begin}`);
    return bytes;
  };
  reader.size = source instanceof Blob ? source.size : undefined;
  reader.bytesRead = () => read;
  return reader;
}

// A .hdr of a pair becomes the header of one .nii file: the voxels follow at byte 352.
function niftiHeader(info) {
  const header = info.header.slice();
  if (info.pair && info.nifti_version === 1) {
    const view = new DataView(header.buffer);
    view.setFloat32(108, 352, view.getInt32(0, true) === 348);
    header.set([0x6e, 0x2b, 0x31, 0], 344); // "n+1"
    const padded = new Uint8Array(352);
    padded.set(header.subarray(0, 348));
    return padded;
  }
  return header;
}

function psnrText(marks) {
  if (marks.some((m) => m === undefined || m.max_error === null)) return '';
  if (marks.every((m) => m.exact)) return 'exact';
  return `${Math.min(...marks.filter((m) => !m.exact).map((m) => m.psnr)).toFixed(2)} dB`;
}

// How niivue is to show the values: a label map's by a colour per label, floats by a range of their
// finite values, other images by their whole range.
function display(info) {
  if (info.streams.every((s) => s.kind === LABELS)) return 'labels';
  return info.datatype === 16 || info.datatype === 64 ? 'float' : 'image';
}

async function view(source) {
  const decoder = await ready;
  const read = rangeReader(source);
  const prefix = await read(0, PREFIX_BYTES);
  if (read.size === undefined) throw new Error('the server did not give the file\'s size');
  const [begin, end] = decoder.open(prefix, read.size);
  const info = decoder.readMetadata(await read(begin, end));
  const streams = info.streams.map((s, k) => ({ ...s, k, steps: qualitySteps(s), stored: new Uint8Array(0) }));
  const header = niftiHeader(info);
  const volumeVoxels = info.dimensions.reduce((a, b) => a * b, 1);
  const volumeBytes = volumeVoxels * info.bytes_per_voxel;
  const total = Math.max(...streams.map((s) => s.steps.length));
  postMessage({
    type: 'opened', steps: total, indexed: streams.every((s) => s.planes.length > 0), size: read.size,
    volumes: info.volumes, datatype: info.datatype, display: display(info),
  });
  for (let step = 0; step < total; ++step) {
    while (step >= stopAt) await new Promise((wake) => { resume = wake; });
    let coded = 0;
    let decodeMs = 0;
    let checksum = 0;
    const marks = [];
    const nifti = new Uint8Array(header.length + info.volumes * volumeBytes);
    nifti.set(header);
    // Streams come volume after volume: each volume's voxels are whole after its last stream.
    for (const [n, s] of streams.entries()) {
      const i = Math.min(step, s.steps.length - 1);
      const want = storedBytes(s.steps[i], s.length);
      if (want > s.stored.length) {
        const more = await read(s.offset + s.stored.length, s.offset + want);
        const all = new Uint8Array(want);
        all.set(s.stored);
        all.set(more, s.stored.length);
        s.stored = all;
      }
      const start = performance.now();
      decoder.decode(s.k, s.stored);
      decodeMs += performance.now() - start;
      coded += Math.min(s.steps[i], s.length);
      marks.push(s.planes[i]);
      if (streams[n + 1]?.volume !== s.volume) {
        nifti.set(decoder.voxels(), header.length + s.volume * volumeBytes);
        checksum = decoder.checksum(checksum);
      }
    }
    postMessage({
      type: 'step', step: step + 1, steps: total, nifti: nifti.buffer, bytesRead: read.bytesRead(), size: read.size,
      bitsPerVoxel: (8 * coded) / (volumeVoxels * info.volumes), psnr: psnrText(marks),
      lossless: step + 1 === total && streams.every((s) => s.exact), checksum, decodeMs,
    }, [nifti.buffer]);
  }
}

onmessage = (e) => {
  if (e.data.type === 'stop') {
    stopAt = e.data.at > 0 ? e.data.at : Infinity;
    if (resume) { const wake = resume; resume = null; wake(); }
  } else if (e.data.type === 'open') {
    view(e.data.source).catch((error) => postMessage({ type: 'error', message: String(error.message ?? error) }));
  }
};
