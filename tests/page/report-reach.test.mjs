// In a short window the report dialog's body scrolls: what a failed Send and a Save add at its end
// is brought into its visible part. Against the real commands (the development server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, withCleanup } from './harness.mjs';
import { startDevServer } from './devserver.mjs';
import { startFixtureBackend } from './fixture-backend.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The element's box and the dialog body's visible box.
const boxes = (page, selector) => page.locator(selector).evaluate((element) => {
  const body = element.closest('.modal-body');
  const r = element.getBoundingClientRect();
  const b = body.getBoundingClientRect();
  return {
    element: { top: r.top, bottom: r.bottom, height: r.height },
    body: { top: b.top, bottom: b.bottom },
    scrolls: body.scrollHeight > body.clientHeight,
  };
});

function assertVisible({ element, body, scrolls }, what) {
  assert.ok(scrolls, `${what}: the dialog body should need scrolling in this window`);
  assert.ok(element.height > 0, `${what} has no height`);
  assert.ok(element.top >= body.top - 0.5 && element.bottom <= body.bottom + 0.5,
            `${what} at ${element.top}..${element.bottom}, visible ${body.top}..${body.bottom}`);
}

test('a failed send shows the save button, and the save its path, inside the visible dialog',
     { timeout: 120_000 }, () => withCleanup(async (defer) => {
  const backend = await startFixtureBackend();
  defer(() => backend.close());
  backend.setFunction('report-problem', { status: 500, body: { ok: false } });
  const fixtures = await mkdtemp(join(tmpdir(), 'quorvel-report-reach-'));
  defer(() => rm(fixtures, { recursive: true, force: true }));
  await writeFile(join(fixtures, 'sw_vers.stdout'), 'ProductName:\tmacOS\nProductVersion:\t14.5\n');
  const server = await startDevServer({
    backend: backend.functionsUrl,
    fakes: ['sw_vers', 'system_profiler', 'defaults'],
    env: { FAKE_FIXTURES: fixtures },
    state: { eula_accepted_version: '1.0', eula_accepted_at: 1780000000 },
  });
  defer(() => server.stop());
  const context = await browser.newContext({ viewport: { width: 820, height: 420 } });
  defer(() => context.close());
  await mkdir(join(server.home, 'Desktop'));
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Check for updates');
  await page.click('#reportLink');
  await page.waitForFunction(() => document.getElementById('reportIncluded').textContent !== 'Loading…');
  await page.locator('#reportDiag').uncheck();
  await page.fill('#reportMsg', 'It froze');
  await page.click('#reportSend');
  await page.waitForFunction(() => !document.getElementById('reportFallback').classList.contains('hidden'),
                             null, { timeout: 60_000 });
  assertVisible(await boxes(page, '#reportSave'), 'the save button');

  await page.click('#reportSave');
  await page.waitForFunction(() => document.getElementById('reportSavedNote').textContent !== '',
                             null, { timeout: 60_000 });
  assert.match(await page.locator('#reportSavedNote').textContent(), /\/Desktop\/Quorvel-report-/);
  assertVisible(await boxes(page, '#reportSavedNote'), 'the saved path');
}));
