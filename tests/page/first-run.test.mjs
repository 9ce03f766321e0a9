// What the card tells a user against the real commands (the development server): after the
// agreement on a fresh home, with nothing installed, and when the update check reaches nobody or
// its plug-in question fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, text, classes, isHidden, withCleanup } from './harness.mjs';
import { startDevServer } from './devserver.mjs';
import { startFixtureBackend } from './fixture-backend.mjs';

const NOT_INSTALLED = 'Quorvel isn\'t installed yet. Click "Check for updates" to get it.';
const UNREACHABLE = 'Couldn\'t check for updates: Quorvel\'s server can\'t be reached. ' +
  'Check your internet connection and try again.';
const ACCEPTED = { eula_accepted_version: '1.0', eula_accepted_at: 1780000000 };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// `prepare` (optional) runs once the devserver is up, before the page loads.
const withServer = (options, body, prepare) => withCleanup(async (defer) => {
  const server = await startDevServer(options);
  defer(() => server.stop());
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  await prepare?.(server);
  const page = await context.newPage();
  const warnings = [];
  page.on('console', (message) => {
    if (message.type() === 'warning') warnings.push(message.text());
  });
  await page.goto(server.url);
  await body({ page, server, warnings });
});

const waitForLabel = (page, label) => page.waitForFunction(
  (l) => document.getElementById('statusLabel').textContent === l, label, { timeout: 30_000 });

async function accept(page) {
  await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Accept & Continue');
  await page.check('#agreeChk');
  await page.click('#primaryBtn');
  await page.waitForFunction(() => document.getElementById('eulaGate').classList.contains('hidden'));
}

// The Pro plug-in is offered to a computer without it; the runtime and the models are not.
function offering(backend, version) {
  backend.setFunction('check-update', (request) => (request?.product === 'quorvel-pro'
    ? { body: { update_available: true, latest_version: version } }
    : { body: { update_available: false } }));
}

test('accepting the agreement keeps the offer that the start-up check found', { timeout: 90_000 }, async () => {
  const backend = await startFixtureBackend();
  offering(backend, '2.0.0');
  try {
    await withServer({ backend: backend.functionsUrl }, async ({ page, server }) => {
      await waitForLabel(page, 'Update available: Quorvel 2.0.0.');
      assert.equal(await isHidden(page, '#eulaGate'), false);
      const asked = backend.requestsOf('check-update').length;

      await accept(page);
      assert.equal(JSON.parse(await readFile(server.statePath, 'utf8')).eula_accepted_version, '1.0');
      assert.equal(await text(page, '#statusLabel'), 'Update available: Quorvel 2.0.0.');
      assert.equal(await classes(page, '#dot'), 'dot warn');
      assert.equal(await text(page, '#primaryBtn'), 'Update');
      assert.equal(await text(page, '#versionBadge'), 'update → v2.0.0');
      assert.equal(await isHidden(page, '#plugUpdateBanner'), false);
      assert.equal(await text(page, '#pubTitle'), 'Quorvel v2.0.0 is available');
      assert.equal(await text(page, '#message'), '');
      // Drawn from what was found, without asking the backend again.
      assert.equal(backend.requestsOf('check-update').length, asked);
    });
  } finally {
    await backend.close();
  }
});

test('offline on a fresh home: not installed, not green, and a manual check says it reached nobody',
     { timeout: 90_000 }, () =>
  withServer({}, async ({ page, server, warnings }) => {
    await waitForLabel(page, NOT_INSTALLED);
    // The start-up check reached nobody too, and stays off the screen.
    const bootCheck = (w) => w.startsWith('boot plugin-update check failed:');
    for (let i = 0; i < 600 && !warnings.some(bootCheck); i++) await page.waitForTimeout(50);
    assert.ok(warnings.some(bootCheck), warnings.join('\n'));
    assert.equal(await text(page, '#message'), '');
    assert.equal(await text(page, '#statusLabel'), NOT_INSTALLED);
    await accept(page);
    assert.equal(await text(page, '#statusLabel'), NOT_INSTALLED);
    assert.equal((await server.invoke('cmd_status')).value.message, NOT_INSTALLED);
    assert.equal(await classes(page, '#dot'), 'dot warn');
    assert.equal(await text(page, '#primaryBtn'), 'Check for updates');

    await page.click('#primaryBtn');
    await page.waitForFunction(() => document.getElementById('message').textContent !== '', null, { timeout: 30_000 });
    assert.equal(await text(page, '#message'), UNREACHABLE);
    assert.equal(await classes(page, '#message'), 'err message');
    assert.equal(await text(page, '#statusLabel'), NOT_INSTALLED);
    assert.equal(await classes(page, '#dot'), 'dot warn');
    assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
    assert.equal(await page.locator('#primaryBtn').isEnabled(), true);
  }));

test('a manual check that reaches nobody keeps the offer on the card',
     { timeout: 90_000 }, async () => {
  const backend = await startFixtureBackend();
  offering(backend, '2.5.0');
  const state = { installed_pro_version: '2.4.0', ...ACCEPTED };
  try {
    await withServer({ backend: backend.functionsUrl, state }, async ({ page }) => {
      await waitForLabel(page, 'Update available: Quorvel 2.5.0.');
      assert.equal(await text(page, '#message'), '');
      await backend.close();

      await page.click('#checkLink');
      await page.waitForFunction(() => document.getElementById('message').textContent !== '', null, { timeout: 30_000 });
      assert.equal(await text(page, '#message'), UNREACHABLE);
      assert.equal(await classes(page, '#message'), 'err message');
      assert.equal(await text(page, '#statusLabel'), 'Update available: Quorvel 2.5.0.');
      assert.equal(await text(page, '#primaryBtn'), 'Update');
      assert.equal(await isHidden(page, '#plugUpdateBanner'), false);
    });
  } finally {
    await backend.close();
  }
});

// What one manual check put on the message line never stays under the status of the next one.
const LINE_CASES = [
  { name: 'the latest version, then an update',
    first: (request) => (request?.product === 'quorvel-pro'
      ? { body: { update_available: false, latest_version: '1.0.0' } }
      : { body: { update_available: false } }),
    // The backend said that no runtime is published: the set-up is complete.
    before: 'Check for updates',
    firstLine: ['You’re on the latest version.', 'message ok'],
    then: (request) => (request?.product === 'quorvel-pro'
      ? { body: { update_available: true, latest_version: '2.0.0' } }
      : { body: { update_available: false } }),
    label: 'Update available: Quorvel 2.0.0.', button: 'Update' },
  { name: 'a failed check, then the runtime to set up',
    first: () => ({ status: 500, body: { ok: false } }),
    // No runtime, and nothing heard to say none is needed: the set-up is still to finish.
    before: 'Finish setup',
    firstLine: ['Couldn\'t check for updates: Quorvel\'s server had a problem. Try again in a few minutes.',
                'err message'],
    then: (request) => {
      if (request?.product === 'quorvel-pro') return { body: { update_available: false, latest_version: '1.0.0' } };
      if (request?.product === 'quorvel-runtime-intel') return { body: { latest_version: 'r1' } };
      if (request?.product === 'quorvel-ai-models-intel') return { body: { latest_version: 'm1' } };
      return { status: 404, body: { ok: false, error: 'not_found' } };
    },
    label: 'Finish setup: Ombrine needs the Quorvel runtime (a one-time download of about 100 MB, no admin needed).',
    button: 'Finish setup' },
];

for (const c of LINE_CASES) {
  test(`a manual check clears what the one before said: ${c.name}`, { timeout: 90_000 }, async () => {
    const backend = await startFixtureBackend();
    let answer = c.first;
    backend.setFunction('check-update', (request) => answer(request));
    const state = { installed_pro_version: '1.0.0', ...ACCEPTED };
    const check = async (page) => {
      await page.click('#checkLink');
      await page.waitForFunction(() => !busy && document.getElementById('primaryBtn').textContent !== 'Checking…',
                                 null, { timeout: 30_000 });
    };
    try {
      await withServer({ backend: backend.functionsUrl, state }, async ({ page }) => {
        await page.waitForFunction((label) => document.getElementById('primaryBtn').textContent === label, c.before);
        await check(page);
        assert.deepEqual([await text(page, '#message'), await classes(page, '#message')], c.firstLine);

        answer = c.then;
        await check(page);
        assert.equal(await text(page, '#statusLabel'), c.label);
        assert.equal(await text(page, '#primaryBtn'), c.button);
        assert.equal(await text(page, '#message'), '');
        assert.equal(await classes(page, '#message'), 'message');
      });
    } finally {
      await backend.close();
    }
  });
}

// Runtime r1 with models m1, as the backend below calls current.
async function installRuntime(server) {
  const runtime = join(server.home, 'Library', 'Application Support', 'Quorvel', 'runtime');
  await mkdir(join(runtime, 'r1', 'bin'), { recursive: true });
  await mkdir(join(runtime, 'r1', 'models'), { recursive: true });
  await writeFile(join(runtime, 'r1', 'bin', 'python3'), '');
  await writeFile(join(runtime, 'r1', 'models', 'manifest.json'), '{}');
  await writeFile(join(runtime, 'runtime.json'), JSON.stringify({ version: 'r1', models_version: 'm1' }));
}

const PLUGIN_FAILURES = [
  { name: 'a server error', reply: { status: 500, body: { ok: false } },
    reason: 'Quorvel\'s server had a problem. Try again in a few minutes.' },
  { name: 'ok false', reply: { body: { ok: false, error: 'db_error' } },
    reason: 'A server-side issue with the current release (db_error). Please try again in a minute; ' +
      'if it persists, contact support.' },
  { name: 'text that is not JSON', reply: { body: '<html>maintenance</html>', contentType: 'text/html' },
    reason: 'The server returned an unexpected response.' },
];

for (const failure of PLUGIN_FAILURES) {
  for (const installed of [true, false]) {
    test(`the plug-in question failing with ${failure.name}, ${installed ? 'installed' : 'nothing installed'}: ` +
         'a manual check says it could not be completed and keeps the offer', { timeout: 90_000 }, async () => {
      const backend = await startFixtureBackend();
      let failing = false;
      backend.setFunction('check-update', (request) => {
        if (request?.product === 'quorvel-pro') {
          return failing ? failure.reply : { body: { update_available: true, latest_version: '2.5.0' } };
        }
        if (request?.product === 'quorvel-runtime-intel') return { body: { latest_version: 'r1' } };
        if (request?.product === 'quorvel-ai-models-intel') return { body: { latest_version: 'm1' } };
        return { status: 404, body: { ok: false, error: 'not_found' } };
      });
      const state = installed ? { installed_pro_version: '2.4.0', ...ACCEPTED } : ACCEPTED;
      try {
        await withServer({ backend: backend.functionsUrl, state }, async ({ page }) => {
          await waitForLabel(page, 'Update available: Quorvel 2.5.0.');
          failing = true;
          const asked = backend.requestsOf('check-update').length;

          await page.click('#checkLink');
          await page.waitForFunction(() => document.getElementById('message').textContent !== '', null,
                                     { timeout: 30_000 });
          // The runtime and the models were asked and answered as well.
          assert.equal(backend.requestsOf('check-update').length, asked + 3);
          assert.equal(await text(page, '#message'), `Couldn't check for updates: ${failure.reason}`);
          assert.equal(await classes(page, '#message'), 'err message');
          assert.equal(await text(page, '#statusLabel'), 'Update available: Quorvel 2.5.0.');
          assert.equal(await classes(page, '#dot'), 'dot warn');
          assert.equal(await text(page, '#primaryBtn'), 'Update');
          assert.equal(await page.locator('#primaryBtn').isEnabled(), true);
          assert.equal(await isHidden(page, '#plugUpdateBanner'), false);
        }, installRuntime);
      } finally {
        await backend.close();
      }
    });
  }
}
