import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { repoRoot } from './harness.mjs';

// The help page's address is a build setting of the native side and a constant of the page;
// both must name the same page.
test('the page links to the same Ombrine help page as the native build setting', { timeout: 60_000 }, async () => {
  const cmake = await readFile(join(repoRoot, 'cmake', 'settings.cmake'), 'utf8');
  const js = await readFile(join(repoRoot, 'page', 'app.js'), 'utf8');
  const native = /^set\(OMBRINE_HELP_URL\s+"([^"]*)"/m.exec(cmake);
  const page = /^const OMBRINE_HELP_URL = '([^']*)';$/m.exec(js);
  assert.ok(native, 'OMBRINE_HELP_URL default in cmake/settings.cmake');
  assert.ok(page, 'OMBRINE_HELP_URL constant in page/app.js');
  assert.equal(page[1], native[1]);
  assert.match(page[1], /^https:\/\/[^/]+\/help\/ombrine$/);
  assert.equal(js.match(/help\/ombrine/g).length, 1, 'the address stands in one place only');
});
