// Runtime and models archives for the tests that install through the real native side, built
// like the maker's (a manifest at the root lists every other file with its size and SHA-256), and
// their publication on the fixture backend, part by part.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';

const BUILD_PACK = `
import hashlib, io, json, random, sys, zipfile
version, script, payload_size = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = [
    ("bin/python3", script.encode(), 0o755),
    ("qv_runtime_check.py", b"print('ok')\\n", 0o644),
    ("lib/payload.bin", random.Random(version).randbytes(payload_size), 0o644),
]
manifest = {"runtime_version": version, "files": [
    {"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest()} for p, b, _ in files]}
files.append(("runtime_manifest.json", json.dumps(manifest).encode(), 0o644))
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
    for path, data, mode in files:
        info = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = (0o100000 | mode) << 16
        archive.writestr(info, data)
sys.stdout.buffer.write(out.getvalue())
`;

export const PASSING_SELF_CHECK = '#!/bin/sh\necho runtime fine\n';

// A runtime archive of `version` whose bin/python3 is the shell script `script`, with an
// incompressible payload of `payloadSize` bytes.
export function runtimePack(version, { script = PASSING_SELF_CHECK, payloadSize = 1000 } = {}) {
  return execFileSync('python3', ['-c', BUILD_PACK, version, script, String(payloadSize)],
                      { maxBuffer: 64 << 20 });
}

const BUILD_MODELS = `
import hashlib, io, json, sys, zipfile
version = sys.argv[1]
files = [("weights/model.bin", ("weights " + version).encode())]
manifest = {"models_version": version, "files": [
    {"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest()} for p, b in files]}
files.append(("manifest.json", json.dumps(manifest).encode()))
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
    for path, data in files:
        archive.writestr(zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0)), data)
sys.stdout.buffer.write(out.getvalue())
`;

// An AI models archive of `version`: one model file, "weights {version}", and its manifest.
export function modelsPack(version) {
  return execFileSync('python3', ['-c', BUILD_MODELS, version]);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// check-update names `version` for `product`; get-download hands out `parts` parts; the other
// products are answered as the plug-ins would be on an up-to-date machine.
export function publishRelease(fixture, product, version, bytes, parts = 1) {
  const size = Math.ceil(bytes.length / parts);
  const list = [];
  for (let n = 1; n <= parts; n++) {
    const piece = bytes.subarray((n - 1) * size, n * size);
    const url = fixture.serveFile(`/files/${product}/${version}/part-${n}`, piece);
    list.push({ index: n, name: `part-${n}`, url, size: piece.length, sha256: sha256(piece) });
  }
  const releases = fixture.releases ?? (fixture.releases = new Map());
  releases.set(product, {
    check: { update_available: true, latest_version: version },
    download: { version, sha256: sha256(bytes), file_size: bytes.length, parts: list },
  });
  const answer = (which) => (body) => {
    const release = releases.get(body?.product);
    if (release) return { body: release[which] };
    if (which === 'check') return { body: { update_available: false, latest_version: null } };
    return { status: 404, body: { ok: false, error: 'release_not_found' } };
  };
  fixture.setFunction('check-update', answer('check'));
  fixture.setFunction('get-download', answer('download'));
}

// Publishes `bytes` as `version` of `product` like publishRelease, but get-download's answer for
// it is held back until the returned function is called; the other products have no download.
export function publishHeldRelease(fixture, product, version, bytes, parts = 1) {
  publishRelease(fixture, product, version, bytes, parts);
  const release = fixture.releases.get(product);
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  fixture.setFunction('get-download', async (body) => {
    if (body?.product !== product) return { status: 404, body: { ok: false, error: 'release_not_found' } };
    await held;
    return { body: release.download };
  });
  return letGo;
}
