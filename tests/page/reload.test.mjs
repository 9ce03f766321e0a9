// A page loaded again (the window loads its page again when the page's process dies, or the user
// reloads it) draws what the page before it showed, from what the real native side kept: the
// status line and rows of the last update check, the Ombrine panel's last result, the running
// install's progress, and the outcome of an install that ended while no page was there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, text, classes, isHidden, withCleanup, waitUntil } from './harness.mjs';
import { startDevServer } from './devserver.mjs';
import { startFixtureBackend } from './fixture-backend.mjs';
import { runtimePack, publishHeldRelease } from './runtime-packs.mjs';

const RUNTIME = 'quorvel-runtime-intel';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The plug-in installed with its solver and the agreement accepted; `pro` is its version.
const withHome = (backend, pro, body) => withCleanup(async (defer) => {
  const server = await startDevServer({
    backend,
    fakes: ['pgrep', 'osascript'],
    state: { installed_pro_version: pro, eula_accepted_version: '1.0', eula_accepted_at: 1_800_000_000 },
  });
  defer(() => server.stop());
  const tools = join(server.root, 'Library', 'OFX', 'Plugins', 'QuorvelPro.ofx.bundle', 'Contents',
                     'Resources', 'tools');
  await mkdir(tools, { recursive: true });
  await writeFile(join(tools, 'cp_match_helper.py'), '# solver\n');
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  await body(server, context);
});

// A runtime release whose download address is held back until `letGo`.
const heldRuntime = (fixture) => publishHeldRelease(fixture, RUNTIME, '1.2.0', runtimePack('1.2.0'), 2);

const primaryIs = (page, label, ms = 30_000) => page.waitForFunction(
  (l) => document.getElementById('primaryBtn').textContent === l && !document.getElementById('primaryBtn').disabled,
  label, { timeout: ms });
const panelSettled = (page) => page.waitForFunction(
  () => !ombrineRunning && !document.getElementById('ombrineBox').classList.contains('hidden'),
  null, { timeout: 60_000 });

// What a user sees of the card, the panel and the message line.
async function seen(page) {
  return {
    status: await text(page, '#statusLabel'),
    dot: await classes(page, '#dot'),
    rows: await page.locator('#plugins').innerText(),
    panel: [await text(page, '#ombrineTitle'), await text(page, '#ombrineDetail')],
    message: [await text(page, '#message'), await classes(page, '#message')],
  };
}

test('a page loaded again during Finish setup shows the card, the rows, the panel and the progress it showed', { timeout: 120_000 }, async () => {
  const fixture = await startFixtureBackend();
  const letGo = heldRuntime(fixture);
  try {
    await withHome(fixture.functionsUrl, '2.0.0', async (server, context) => {
      const page = await context.newPage();
      await page.goto(server.url);
      await primaryIs(page, 'Finish setup');
      await page.click('#checkOmbrineLink');
      await panelSettled(page);
      await page.click('#primaryBtn');
      await waitUntil(() => fixture.requestsOf('get-download').length > 0, 'the runtime\'s download to be asked for');
      const before = await seen(page);
      assert.match(before.status, /^Finish setup: Ombrine needs the Quorvel runtime/);
      assert.match(before.rows, /Ombrine runtime\s+not installed/);

      await page.reload();
      await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Working…',
                                 null, { timeout: 20_000 });
      await panelSettled(page);
      assert.deepEqual(await seen(page), before);

      await page.evaluate(() => {
        window.__lines = [];
        const line = document.getElementById('message');
        new MutationObserver(() => window.__lines.push(line.textContent))
          .observe(line, { childList: true, characterData: true, subtree: true });
      });
      letGo();
      await page.waitForFunction(() => window.__lines.includes('Ombrine is ready.'), null, { timeout: 60_000 });
      await primaryIs(page, 'Check for updates');
      // The panel's check after the install finds what it found before, and the line does not
      // stand against it.
      await panelSettled(page);
      assert.deepEqual([await text(page, '#ombrineTitle'), await text(page, '#message')],
                       [before.panel[0], '']);
    });
  } finally {
    letGo();
    await fixture.close();
  }
});

test('a page loaded again with no job running keeps the last check\'s card and the Ombrine result, offline too', { timeout: 120_000 }, async () => {
  const fixture = await startFixtureBackend();
  fixture.setFunction('check-update', (body) => (body?.product === 'quorvel-pro'
    ? { body: { update_available: true, latest_version: '2.5.0' } }
    : { status: 404, body: { ok: false, error: 'not_found' } }));
  try {
    await withHome(fixture.functionsUrl, '2.0.0', async (server, context) => {
      const page = await context.newPage();
      await page.goto(server.url);
      await primaryIs(page, 'Update');
      await page.click('#checkOmbrineLink');
      await panelSettled(page);
      const before = await seen(page);
      assert.equal(before.status, 'Update available: Quorvel 2.5.0.');
      assert.equal(await isHidden(page, '#ombrineBox'), false);

      // The backend is gone: the start's own check finds nothing this time.
      fixture.setFunction('check-update', { status: 500, body: { ok: false } });
      const checks = fixture.requestsOf('check-update').length;
      await page.reload();
      await primaryIs(page, 'Update');
      await waitUntil(() => fixture.requestsOf('check-update').length > checks, 'the start\'s update check');
      await page.waitForFunction(() => !busy);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(await seen(page), before);
      assert.equal(await text(page, '#versionBadge'), 'update → v2.5.0');
    });
  } finally {
    await fixture.close();
  }
});

test('an install that ends while no page is there shows its outcome on the page loaded next', { timeout: 120_000 }, async () => {
  const fixture = await startFixtureBackend();
  const letGo = heldRuntime(fixture);
  try {
    await withHome(fixture.functionsUrl, '2.0.0', async (server, context) => {
      const first = await context.newPage();
      await first.goto(server.url);
      await primaryIs(first, 'Finish setup');
      await first.click('#primaryBtn');
      await waitUntil(() => fixture.requestsOf('get-download').length > 0, 'the runtime\'s download to be asked for');
      await first.close();
      letGo();
      await waitUntil(async () => (await server.invoke('cmd_running_job')).value?.end, 'the install\'s end');

      const page = await context.newPage();
      // Every text and look the message line takes, in order.
      await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
        window.__lines = [];
        const line = document.getElementById('message');
        new MutationObserver(() => window.__lines.push([line.textContent, line.className]))
          .observe(line, { attributes: true, childList: true, characterData: true, subtree: true });
      }));
      await page.goto(server.url);
      // The card's first drawing, from before the page has asked what ran, already offers the
      // check: the page has shown the ended install once the check that its end runs is done.
      // That check, which no page ran, runs now; what it finds takes the install's "Ombrine is
      // ready." off the line.
      await panelSettled(page);
      await primaryIs(page, 'Check for updates');
      const rows = await page.$$eval('#chart .patch', (patches) =>
        [1, 3].map((r) => patches.slice(r * 6, r * 6 + 6).every((p) => p.classList.contains('developed'))));
      assert.deepEqual(rows, [true, true]);
      assert.match(await text(page, '#plugins'), /Ombrine runtime\s*v1\.2\.0/);
      assert.equal(await text(page, '#ombrineTitle'), 'Ombrine needs setup');
      const lines = await page.evaluate(() => window.__lines);
      assert.ok(lines.some(([t, c]) => t === 'Ombrine is ready.' && c === 'message ok'), JSON.stringify(lines));
      assert.deepEqual([await text(page, '#message'), await classes(page, '#message')], ['', 'message']);
    });
  } finally {
    letGo();
    await fixture.close();
  }
});

// Plug-in 1.0.0 installed, 2.0.0 offered, its ZIP answering 500: "Update" fails red, and a page
// loaded again shows that failure while nothing came after it. An update check the user makes
// afterwards replaces it on the line; a page loaded after that shows what the check left, on every
// load, and not the failure.
const AFTER_FAILURE = [
  { name: 'a check that finds 2.0.0 again', withdraw: false, line: ['', 'message'], button: 'Update' },
  { name: 'a check that finds 1.0.0 the latest', withdraw: true,
    line: ['You’re on the latest version.', 'message ok'], button: 'Check for updates' },
];
for (const after of AFTER_FAILURE) {
  test(`a failed update's red line stays replaced on a page loaded again after ${after.name}`, { timeout: 120_000 }, async () => {
    const fixture = await startFixtureBackend();
    const offer = { latest: '2.0.0' };
    fixture.setFunction('zip-500', { status: 500, body: 'oops', contentType: 'text/plain' });
    fixture.setFunction('check-update', (body) => ({ body: body?.product === 'quorvel-pro'
      ? { update_available: offer.latest !== '1.0.0', latest_version: offer.latest }
      : { update_available: false, latest_version: null } }));
    fixture.setFunction('get-download', (body) => (body?.product === 'quorvel-pro'
      ? { body: { download_url: `${fixture.functionsUrl}/zip-500`, version: '2.0.0', sha256: '0'.repeat(64) } }
      : { status: 404, body: { ok: false, error: 'release_not_found' } }));
    try {
      await withHome(fixture.functionsUrl, '1.0.0', async (server, context) => {
        const page = await context.newPage();
        await page.goto(server.url);
        await primaryIs(page, 'Update');
        await page.click('#primaryBtn');
        await primaryIs(page, 'Update');
        await panelSettled(page);
        const failed = await seen(page);
        assert.match(failed.message[0], /^Download failed: the server answered with status 500/);
        assert.equal(failed.message[1], 'err message');

        // Nothing came after the failure: a page loaded again shows it.
        await page.reload();
        await primaryIs(page, 'Update');
        await panelSettled(page);
        await page.waitForFunction(() => !busy);
        assert.deepEqual(await seen(page), failed);

        if (after.withdraw) offer.latest = '1.0.0';
        await page.click('#checkLink');
        await primaryIs(page, after.button);
        const checked = await seen(page);
        assert.deepEqual(checked.message, after.line);
        const row = () => page.$$eval('#chart .patch', (patches) => patches.slice(6, 12)
          .map((p) => p.classList.contains('errored')));

        for (let load = 1; load <= 2; load++) {
          const asked = fixture.requestsOf('check-update').length;
          await page.reload();
          await primaryIs(page, after.button);
          await waitUntil(() => fixture.requestsOf('check-update').length > asked, 'the start\'s update check');
          await page.waitForFunction(() => !busy && !ombrineRunning);
          await new Promise((resolve) => setTimeout(resolve, 300));
          assert.deepEqual(await seen(page), checked, `load ${load}`);
          // The ended row stays as the page showed it: a check does not clear the chart.
          assert.deepEqual(await row(), Array(6).fill(true), `load ${load}`);
        }

        if (after.withdraw) {
          // 2.0.0 is offered again: the check of a page loaded again finds it, and the line that
          // said the plug-in is up to date does not stand under the update it shows, then or on
          // the next load.
          offer.latest = '2.0.0';
          for (let load = 1; load <= 2; load++) {
            await page.reload();
            await primaryIs(page, 'Update');
            await page.waitForFunction(() => !busy && !ombrineRunning);
            await new Promise((resolve) => setTimeout(resolve, 300));
            assert.deepEqual((await seen(page)).message, ['', 'message'], `load ${load}`);
          }
        }
      });
    } finally {
      await fixture.close();
    }
  });
}

// "Check for updates" while Quorvel's server cannot be reached says so in red. The network comes
// back: a check that completes replaces that sentence, the start's check of a page loaded again as
// much as the four-hourly one of a page left open, and a page loaded after that is not given it.
test('a check that completes replaces the red line of one that could not reach the server', { timeout: 120_000 }, async () => {
  const fixture = await startFixtureBackend();
  const network = { down: false };
  fixture.setFunction('check-update', (body) => {
    if (network.down) return { drop: true };
    return body?.product === 'quorvel-pro'
      ? { body: { update_available: false, latest_version: '2.0.0' } }
      : { status: 404, body: { ok: false, error: 'release_not_found' } };
  });
  const unreachable = 'Couldn\'t check for updates: Quorvel\'s server can\'t be reached. '
    + 'Check your internet connection and try again.';
  const line = async (page) => [await text(page, '#message'), await classes(page, '#message')];
  // Loads the page again and waits until the start's own check has been drawn.
  const reloaded = async (page) => {
    const asked = fixture.requestsOf('check-update').length;
    await page.reload();
    await primaryIs(page, 'Check for updates');
    await waitUntil(() => fixture.requestsOf('check-update').length > asked, 'the start\'s update check');
    await page.waitForFunction(() => lastCheck !== null && !busy);
  };
  try {
    await withHome(fixture.functionsUrl, '2.0.0', async (server, context) => {
      const page = await context.newPage();
      // Every text the line shows on each load.
      await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
        window.__lines = [];
        const element = document.getElementById('message');
        new MutationObserver(() => window.__lines.push(element.textContent))
          .observe(element, { childList: true, characterData: true, subtree: true });
      }));
      const neverRed = async (what) => {
        const lines = await page.evaluate(() => window.__lines);
        assert.ok(!lines.includes(unreachable), `${what}: ${JSON.stringify(lines)}`);
      };
      await page.goto(server.url);
      await primaryIs(page, 'Check for updates');
      await page.waitForFunction(() => lastCheck !== null && !busy);

      network.down = true;
      await page.click('#checkLink');
      await primaryIs(page, 'Check for updates');
      assert.deepEqual(await line(page), [unreachable, 'err message']);
      // Still out of reach: a page loaded again shows the same, also once its own check failed.
      const asked = fixture.requestsOf('check-update').length;
      await page.reload();
      await primaryIs(page, 'Check for updates');
      await waitUntil(() => fixture.requestsOf('check-update').length > asked, 'the start\'s update check');
      await page.waitForFunction(() => !busy);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(await line(page), [unreachable, 'err message']);

      // Back: the start's check of the next load completes and replaces it; the load after that is
      // not given it at all.
      network.down = false;
      await reloaded(page);
      assert.deepEqual(await line(page), ['', 'message']);
      await reloaded(page);
      assert.deepEqual(await line(page), ['', 'message']);
      await neverRed('the second load after the network came back');

      // The same on a page left open, with the four-hourly check.
      network.down = true;
      await page.click('#checkLink');
      await primaryIs(page, 'Check for updates');
      assert.deepEqual(await line(page), [unreachable, 'err message']);
      network.down = false;
      await page.evaluate(() => periodicUpdateCheck());
      assert.deepEqual(await line(page), ['', 'message']);
      await reloaded(page);
      assert.deepEqual(await line(page), ['', 'message']);
      await neverRed('the load after the four-hourly check');
    });
  } finally {
    await fixture.close();
  }
});
