// Times the reference RaptorQ decoder (npm raptorq 1.7.24 under node) on the
// symbol sets of a vector file, for raptorq_decode_bench.
//
//   node raptorq_reference_decode.mjs <module dir> <vector file> <seconds per case>
//
// Prints one line per case: "<case> <decoded 0|1> <nanoseconds per decode>".
import fs from 'fs';
import path from 'path';

const [moduleDir, file, secondsArg] = process.argv.slice(2);
const pkgDir = path.join(moduleDir, 'node_modules', 'raptorq');
const rq = await import(path.join(pkgDir, 'raptorq.js'));
rq.initSync(fs.readFileSync(path.join(pkgDir, 'raptorq_bg.wasm')));

const b = fs.readFileSync(file);
let off = 8;
const count = b.readUInt32LE(4);
const u32 = () => { const v = b.readUInt32LE(off); off += 4; return v; };
for (let c = 0; c < count; ++c) {
  const K = u32(), T = u32();
  u32();
  const n = u32();
  off += K * T;
  const packets = [];
  for (let i = 0; i < n; ++i) {
    const id = u32();
    // Packet: source block number (1 byte), encoding symbol id (3 bytes,
    // big-endian), then the symbol.
    const p = new Uint8Array(4 + T);
    p[0] = 0; p[1] = (id >> 16) & 0xff; p[2] = (id >> 8) & 0xff; p[3] = id & 0xff;
    p.set(b.subarray(off, off + T), 4);
    off += T;
    packets.push(p);
  }
  const once = () => {
    const dec = rq.Decoder.with_defaults(BigInt(K * T), T);
    let ok = false;
    for (const p of packets) if (dec.decode(p) !== undefined) { ok = true; break; }
    dec.free();
    return ok;
  };
  const ok = once();
  const budget = Number(secondsArg) * 1e9;
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < budget || runs < 3) {
    once();
    ++runs;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  console.log(`${c} ${ok ? 1 : 0} ${Math.round(elapsed / runs)}`);
}
