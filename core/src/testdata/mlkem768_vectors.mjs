// Prints ML-KEM-768 vectors computed by an independent implementation, for
// fixed seeds: key pairs, ciphertexts and shared secrets, the implicit
// rejection secret of a changed ciphertext, and how the encapsulation-key and
// decapsulation-key checks treat edited keys. The C++ tests hold our ML-KEM
// layer to the committed output, mlkem768_vectors.txt.
//
//   node mlkem768_vectors.mjs <path of ml-kem.js>                 print the vectors
//   node mlkem768_vectors.mjs <path of ml-kem.js> --check <file>  compare with a file
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const [modulePath, flag, fixture] = process.argv.slice(2);
if (!modulePath || (flag !== undefined && (flag !== '--check' || !fixture))) {
  console.error('usage: node mlkem768_vectors.mjs <ml-kem.js> [--check <file>]');
  process.exit(2);
}
const { ml_kem768 } = await import(pathToFileURL(modulePath).href);

const hex = (b) => Buffer.from(b).toString('hex');
const sha256 = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(p);
  return new Uint8Array(h.digest());
};
const bytes = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i));

// Sets twelve-bit coefficient j (0 to 767) of the encoded key vector.
const setCoefficient = (pk, j, v) => {
  const out = Uint8Array.from(pk);
  const o = (j >> 1) * 3;
  if (j % 2 === 0) {
    out[o] = v & 0xff;
    out[o + 1] = (out[o + 1] & 0xf0) | (v >> 8);
  } else {
    out[o + 1] = (out[o + 1] & 0x0f) | ((v & 0x0f) << 4);
    out[o + 2] = v >> 4;
  }
  return out;
};
const outcome = (f) => {
  try {
    return hex(f());
  } catch {
    return 'refused';
  }
};

const seeds = [
  ['zero', bytes(64, () => 0), bytes(32, () => 0)],
  ['ones', bytes(64, () => 0xff), bytes(32, () => 0xff)],
  ['counting', bytes(64, (i) => i), bytes(32, (i) => 255 - i)],
  ['hashed-1', Uint8Array.from([...sha256('wendlar mlkem d 1'), ...sha256('wendlar mlkem z 1')]), sha256('wendlar mlkem m 1')],
  ['hashed-2', Uint8Array.from([...sha256('wendlar mlkem d 2'), ...sha256('wendlar mlkem z 2')]), sha256('wendlar mlkem m 2')],
];

const lines = [];
for (const [name, seed, m] of seeds) {
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const back = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(back) !== hex(sharedSecret)) throw new Error(`${name}: decapsulation disagrees`);
  lines.push(`case ${name}`, `seed ${hex(seed)}`, `m ${hex(m)}`, `pk ${hex(publicKey)}`, `sk ${hex(secretKey)}`,
    `ct ${hex(cipherText)}`, `ss ${hex(sharedSecret)}`);
  // Implicit rejection: one changed ciphertext byte gives a secret derived from z.
  for (const at of [0, 1087]) {
    const bad = Uint8Array.from(cipherText);
    bad[at] ^= 0x01;
    lines.push(`reject ${at} ${hex(ml_kem768.decapsulate(bad, secretKey))}`);
  }
  // Encapsulation-key check at the edge of the modulus: coefficient, value, then
  // the shared secret for the same m, or "refused".
  for (const [j, v] of [[0, 3328], [0, 3329], [1, 4095], [767, 3329], [767, 3328]]) {
    lines.push(`pkcoef ${j} ${v} ${outcome(() => ml_kem768.encapsulate(setCoefficient(publicKey, j, v), m).sharedSecret)}`);
  }
  // Decapsulation-key check: one byte flipped at an offset, then the secret or "refused".
  // Offsets: the secret vector, the embedded public key, its stored hash, z.
  for (const at of [0, 1152, 2335, 2336, 2367, 2368]) {
    const sk = Uint8Array.from(secretKey);
    sk[at] ^= 0x01;
    lines.push(`skbyte ${at} ${outcome(() => ml_kem768.decapsulate(cipherText, sk))}`);
  }
}
const text = lines.join('\n') + '\n';

if (flag === undefined) {
  process.stdout.write(text);
} else {
  const want = readFileSync(fixture, 'utf8');
  if (want !== text) {
    const a = want.split('\n');
    const b = text.split('\n');
    const i = a.findIndex((l, k) => l !== b[k]);
    console.error(`${fixture} differs from the reference implementation at line ${i + 1}`);
    process.exit(1);
  }
  console.log(`${fixture}: ${lines.length} lines agree with the reference implementation`);
}
