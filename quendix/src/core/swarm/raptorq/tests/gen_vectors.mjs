// Writes RaptorQ test vectors made by an independent RFC 6330 codec: the npm
// package "raptorq" at the pinned version below (a WebAssembly build of a
// public Rust implementation). The decoder under test never makes the
// symbols it is checked against.
//
//   node gen_vectors.mjs <module dir> <out file> <small|large|bench> [seed]
//
// <module dir> holds node_modules/raptorq (npm install raptorq@1.7.24).
//
// File layout (little-endian): "RQV1", u32 case count; per case: u32 K,
// u32 T, u32 flags (bit 0: the reference decoder decodes this symbol set),
// u32 symbol count, K*T source bytes, then per symbol u32 id and T bytes.
//
// Ids are the encoder's encoding symbol ids: source symbols 0..K-1, repair
// symbols from K' upward. That is the internal symbol id the decoder takes,
// so no K' - K offset is added here.
import fs from 'fs';
import path from 'path';
import {createRequire} from 'module';

export const PINNED_VERSION = '1.7.24';
const [moduleDir, outFile, mode, seedArg] = process.argv.slice(2);
const pkgDir = path.join(moduleDir, 'node_modules', 'raptorq');
const pkg = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
if (pkg.version !== PINNED_VERSION) {
  console.error(`raptorq ${pkg.version} found, ${PINNED_VERSION} needed`);
  process.exit(2);
}
const rq = await import(path.join(pkgDir, 'raptorq.js'));
rq.initSync(fs.readFileSync(path.join(pkgDir, 'raptorq_bg.wasm')));

let state = (Number(seedArg ?? 25) >>> 0) || 1;
function rand() {  // mulberry32
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
function shuffle(a) {
  for (let i = a.length - 1; i > 0; --i) {
    const j = Math.floor(rand() * (i + 1));
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a;
}

const out = [];
function u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); out.push(b); }

// One encoding of K symbols of encT bytes; cases cut each symbol to T bytes
// (every byte column is coded on its own, so a cut case is a valid one).
function encode(K, encT, repairs) {
  const data = new Uint8Array(K * encT);
  for (let i = 0; i < data.length; ++i) data[i] = Math.floor(rand() * 256);
  const enc = rq.Encoder.with_defaults(data, encT);
  const packets = enc.encode(repairs);
  enc.free();
  const symbols = packets.map((p) => {
    const e = rq.EncodingPacket.deserialize(p);
    const s = {id: e.encoding_symbol_id(), data: e.data(), packet: p};
    if (e.source_block_number() !== 0) throw new Error('one source block expected');
    e.free();
    return s;
  });
  return {data, symbols};
}

function referenceDecodes(K, encT, set) {
  const dec = rq.Decoder.with_defaults(BigInt(K * encT), encT);
  let ok = false;
  for (const s of set) {
    if (dec.decode(s.packet) !== undefined) { ok = true; break; }
  }
  dec.free();
  return ok;
}

let cases = 0;
function writeCase(K, encT, T, enc, set) {
  const ok = referenceDecodes(K, encT, set);
  u32(K); u32(T); u32(ok ? 1 : 0); u32(set.length);
  const src = Buffer.alloc(K * T);
  for (let i = 0; i < K; ++i) Buffer.from(enc.data.subarray(i * encT, i * encT + T)).copy(src, i * T);
  out.push(src);
  for (const s of set) { u32(s.id); out.push(Buffer.from(s.data.subarray(0, T))); }
  ++cases;
}

// The symbol sets of one block: sources lost and replaced by repairs, only
// repairs, exactly K, K + 1 and K + 2 symbols, all in shuffled order.
function blockCases(K, encT, T) {
  const enc = encode(K, encT, K + 12);
  const src = enc.symbols.filter((s) => s.id < K);
  const rep = enc.symbols.filter((s) => s.id >= K);
  const lost = Math.max(1, Math.round(K / 10));
  const kept = shuffle(src.slice()).slice(lost);
  const reps = shuffle(rep.slice());
  writeCase(K, encT, T, enc, shuffle(src.slice()));                           // all sources
  writeCase(K, encT, T, enc, shuffle(kept.concat(reps.slice(0, lost))));       // K, 10 % lost
  writeCase(K, encT, T, enc, shuffle(reps.slice(0, K)));                      // K repairs only
  writeCase(K, encT, T, enc, shuffle(kept.concat(reps.slice(0, lost + 1))));   // K + 1
  writeCase(K, encT, T, enc, shuffle(reps.slice(0, K + 2)));                  // K + 2 repairs
}

const ks = [1, 9, 10, 11, 26, 48, 49, 100, 159, 160];
if (mode === 'small') {
  for (const K of ks) blockCases(K, 64, 8);
  for (const K of [1, 10]) blockCases(K, 1280, 1280);
  blockCases(9, 1288, 1281);
  blockCases(5, 1288, 1283);
  // The failure-rate case: K = 20 with 200 repair symbols.
  const enc = encode(20, 64, 200);
  u32(20); u32(8); u32(0); u32(enc.symbols.length);
  const src = Buffer.alloc(20 * 8);
  for (let i = 0; i < 20; ++i) Buffer.from(enc.data.subarray(i * 64, i * 64 + 8)).copy(src, i * 8);
  out.push(src);
  for (const s of enc.symbols) { u32(s.id); out.push(Buffer.from(s.data.subarray(0, 8))); }
  ++cases;
} else if (mode === 'bench') {
  // Per block size: 10 % of the sources replaced by repairs (exactly K),
  // and the same with two more repairs (K + 2).
  for (const K of [10, 48, 49, 160]) {
    const enc = encode(K, 1280, K + 12);
    const src = enc.symbols.filter((s) => s.id < K);
    const rep = enc.symbols.filter((s) => s.id >= K);
    const lost = Math.max(1, Math.round(K / 10));
    const kept = shuffle(src.slice()).slice(lost);
    writeCase(K, 1280, 1280, enc, shuffle(kept.concat(rep.slice(0, lost))));
    writeCase(K, 1280, 1280, enc, shuffle(kept.concat(rep.slice(0, lost + 2))));
  }
} else {
  for (let round = 0; round < 2; ++round) {
    for (const K of ks) {
      blockCases(K, 1280, 1280);
      blockCases(K, 1288, round === 0 ? 1281 : 1283);
    }
    for (let n = 0; n < 20; ++n) {
      const K = 1 + Math.floor(rand() * 160);
      blockCases(K, 64, 1 + Math.floor(rand() * 64));
    }
  }
}
const header = Buffer.alloc(8);
header.write('RQV1', 0, 'latin1');
header.writeUInt32LE(cases, 4);
fs.writeFileSync(outFile, Buffer.concat([header, ...out]));
console.log(`${cases} cases written to ${outFile}`);
