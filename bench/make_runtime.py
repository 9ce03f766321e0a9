#!/usr/bin/env python3
"""Makes a test runtime for the download benchmark: an incompressible payload and many small
files, its runtime_manifest.json, the ZIP, the ZIP cut into parts, the offer our side reads and
the checksum lists the shell side checks with.

    make_runtime.py OUT_DIR SIZE_MB BASE_URL VERSION [--stored]
"""
import hashlib
import json
import math
import os
import random
import sys
import zipfile

out, size_mb, base_url, version = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
stored = '--stored' in sys.argv[5:]
tree = os.path.join(out, 'tree')
www = os.path.join(out, 'www')
os.makedirs(tree)
os.makedirs(www)

total = size_mb * 1_000_000
small_count = max(20, min(2000, total // 50_000))
small_size = 2_000
payload = max(1, total - small_count * small_size)
files = {}

def put(rel, data):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    files[rel] = data if len(data) < 1_000_000 else None

put('bin/python3', b'#!/bin/sh\nexit 0\n')
piece = 16_000_000
for i in range(math.ceil(payload / piece)):
    put(f'lib/libpayload-{i:02}.so', os.urandom(min(piece, payload - i * piece)))
words = b'import os def class return self value None True False for in range print'.split()
rng = random.Random(1)
for i in range(small_count):
    text = b' '.join(rng.choice(words) for _ in range(small_size // 5))[:small_size]
    put(f'lib/python3.11/pkg{i // 50:02}/mod{i % 50:02}.py', text)

rows = []
for rel in sorted(files):
    h = hashlib.sha256()
    with open(os.path.join(tree, rel), 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    rows.append({'path': rel, 'size': os.path.getsize(os.path.join(tree, rel)), 'sha256': h.hexdigest()})
manifest = {'runtime_version': version, 'files': rows}
with open(os.path.join(tree, 'runtime_manifest.json'), 'w') as f:
    json.dump(manifest, f)
with open(os.path.join(out, 'manifest.sha256'), 'w') as f:
    for row in rows:
        f.write(f"{row['sha256']}  {row['path']}\n")

archive = os.path.join(out, 'runtime.zip')
method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(archive, 'w', method) as z:
    for rel in sorted(files) + ['runtime_manifest.json']:
        z.write(os.path.join(tree, rel), rel)

size = os.path.getsize(archive)
count = max(3, math.ceil(size / 45_000_000))
part_size = math.ceil(size / count)
parts = []
whole = hashlib.sha256()
with open(archive, 'rb') as src, open(os.path.join(out, 'parts.sha256'), 'w') as sums:
    for index in range(1, count + 1):
        data = src.read(part_size)
        whole.update(data)
        name = f'part-{index:03}'
        with open(os.path.join(www, name), 'wb') as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        sums.write(f'{digest}  {name}\n')
        parts.append({'index': index, 'url': f'{base_url}/{name}', 'size': len(data), 'sha256': digest})
with open(os.path.join(out, 'whole.sha256'), 'w') as f:
    f.write(f'{whole.hexdigest()}  runtime.zip\n')
with open(os.path.join(out, 'offer.json'), 'w') as f:
    json.dump({'sha256': whole.hexdigest(), 'file_size': size, 'parts': parts}, f)
os.remove(archive)
import shutil
shutil.rmtree(tree)
print(f'archive {size} bytes in {count} parts, {len(rows)} files')
