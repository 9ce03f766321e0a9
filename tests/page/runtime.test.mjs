// "Finish setup" against the real native side: the devserver installs the runtime from a loopback
// fixture backend into a temporary HOME, reporting its steps over the event stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, writeFile, readFile, readdir, rm, access } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, text, classes, withCleanup, waitUntil } from './harness.mjs';
import { startDevServer, placeBundle } from './devserver.mjs';
import { startFixtureBackend } from './fixture-backend.mjs';
import { runtimePack, modelsPack, publishRelease, publishHeldRelease } from './runtime-packs.mjs';

const RUNTIME = 'quorvel-runtime-intel';
const MODELS = 'quorvel-ai-models-intel';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A home whose state has the plug-in installed and the agreement accepted, so the card offers
// "Finish setup" for the runtime (the plug-in's bundle is placed once the machine root is made).
async function preparedHome() {
  const home = await mkdtemp(join(tmpdir(), 'quorvel-home-'));
  const manager = join(home, 'Library', 'Application Support', 'QuorvelManager');
  await mkdir(manager, { recursive: true });
  await writeFile(join(manager, 'state.json'), JSON.stringify({
    installed_plugin_version: '2.0.0', installed_pro_version: '2.0.0',
    eula_accepted_version: '1.0', eula_accepted_at: 1_800_000_000,
  }));
  return home;
}

const withInstall = (backend, body) => withCleanup(async (defer) => {
  const home = await preparedHome();
  defer(() => rm(home, { recursive: true, force: true }));
  const server = await startDevServer({ backend, fakes: ['pgrep', 'osascript'], env: { HOME: home } });
  defer(() => server.stop());
  await placeBundle(server.root);
  await body(server, home);
});

// Collects the step events of the devserver's event stream until stopped. The devserver takes a
// listener in before it answers with the stream's head, so every step sent once `subscribed` has
// settled is collected.
function recordSteps(server) {
  const token = new URL(server.url).searchParams.get('token');
  const controller = new AbortController();
  const steps = [];
  const answered = fetch(`${server.origin}/events?token=${token}`, { signal: controller.signal });
  const subscribed = answered.then(() => {}, () => {});
  const done = (async () => {
    const response = await answered;
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of response.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (!frame.startsWith('data: ')) continue;
        const event = JSON.parse(frame.slice(6));
        if (event.event === 'step') steps.push(event.payload);
      }
    }
  })().catch(() => {});
  return { steps, subscribed, stop: async () => { controller.abort(); await done; } };
}

const exists = (path) => access(path).then(() => true, () => false);

// Records every text the message line takes from now on, in window.__messages.
const recordLine = (page) => page.evaluate(() => {
  window.__messages = [];
  const line = document.getElementById('message');
  new MutationObserver(() => window.__messages.push(line.textContent))
    .observe(line, { childList: true, characterData: true, subtree: true });
});

// The install ended "Ombrine is ready." (its "done" step, which lights the wedge to its end, may
// reach the page before the install's answer or after it); the panel's check that follows finds no
// plug-in bundle in these homes, and takes that line away, so that the line and the panel do not
// disagree.
async function readyThenChecked(page) {
  await page.waitForFunction(() => document.querySelectorAll('#wedge .step.on').length === 4 &&
                                   !busy && !ombrineRunning, null, { timeout: 60_000 });
  assert.notEqual(await text(page, '#ombrineTitle'), 'Ombrine ready');
  assert.equal(await text(page, '#message'), '');
}

test('cmd_install_runtime installs from the backend: runtime steps, then done', { timeout: 60_000 }, async () => {
  const fixture = await startFixtureBackend();
  try {
    publishRelease(fixture, RUNTIME, '1.2.0', runtimePack('1.2.0'), 2);
    await withInstall(fixture.functionsUrl, async (server, home) => {
      const events = recordSteps(server);
      await events.subscribed;
      const answer = await server.invoke('cmd_install_runtime');
      await waitUntil(() => events.steps.some((s) => s.name === 'done'), 'the done step');
      await new Promise((resolve) => setTimeout(resolve, 200));  // room for a wrong step behind it
      await events.stop();

      assert.equal(answer.ok, true);
      assert.equal(answer.value.runtime_version, '1.2.0');
      assert.equal(answer.value.runtime_message, null);
      const names = events.steps.map((s) => s.name);
      assert.ok(names.length > 2, JSON.stringify(events.steps));
      assert.deepEqual(names.slice(0, -1), names.slice(0, -1).map(() => 'runtime'));
      assert.deepEqual(events.steps.at(-1), { name: 'done', status: 'ok', message: 'Ombrine is ready.' });
      assert.deepEqual(events.steps.at(-2),
                       { name: 'runtime', status: 'ok', message: 'Quorvel runtime 1.2.0 installed (Ombrine is ready).' });
      const runtime = join(home, 'Library', 'Application Support', 'Quorvel', 'runtime');
      assert.ok(await exists(join(runtime, '1.2.0', 'bin', 'python3')));
      assert.ok(await exists(join(runtime, 'runtime.json')));
    });
  } finally {
    await fixture.close();
  }
});

test('cmd_install_runtime with the backend down and nothing installed sends no done', { timeout: 60_000 }, async () => {
  await withInstall('http://127.0.0.1:9/functions/v1', async (server) => {
    const events = recordSteps(server);
    await events.subscribed;
    const answer = await server.invoke('cmd_install_runtime');
    await waitUntil(() => events.steps.some((s) => s.status === 'error'), 'the error step');
    await new Promise((resolve) => setTimeout(resolve, 200));  // room for a wrong step behind it
    await events.stop();

    assert.equal(answer.ok, true);
    assert.equal(answer.value.runtime_version, null);
    assert.match(answer.value.runtime_message, /^Ombrine's runtime could not be installed: the runtime release could not be fetched/);
    assert.ok(!events.steps.some((s) => s.name === 'done'), JSON.stringify(events.steps));
    assert.deepEqual(events.steps.map((s) => s.status), ['error']);
  });
});

test('the card\'s Finish setup runs to "Ombrine is ready." with the percent line moving', { timeout: 90_000 }, async () => {
  const fixture = await startFixtureBackend();
  try {
    publishRelease(fixture, RUNTIME, '1.2.0', runtimePack('1.2.0', { payloadSize: 3_000_000 }), 3);
    await withInstall(fixture.functionsUrl, async (server) => {
      const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
      try {
        const page = await context.newPage();
        await page.goto(server.url);
        await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Finish setup',
                                   null, { timeout: 20_000 });
        // Every text the message line shows, in order.
        await recordLine(page);
        await page.click('#primaryBtn');
        await readyThenChecked(page);
        const messages = await page.evaluate(() => window.__messages);
        const percents = messages.map((m) => /Ombrine… (\d+)% of 3 MB \(part \d of 3\)$/.exec(m))
          .filter(Boolean).map((m) => Number(m[1]));
        assert.ok(new Set(percents).size >= 3, JSON.stringify(messages));
        assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
        await page.waitForFunction(() => document.getElementById('primaryBtn').disabled === false);
        assert.match(await text(page, '#plugins'), /Ombrine runtime\s*v1\.2\.0/);
      } finally {
        await context.close();
      }
    });
  } finally {
    await fixture.close();
  }
});

// The window loads its page again when the page's process dies. A runtime install started before
// runs on in the native side; the new page shows it as running and ends it as "Finish setup"
// would, with the answer of the install that the old page's call lost.
test('a page loaded during Finish setup shows the install running and ends it as the action would', { timeout: 90_000 }, async () => {
  const fixture = await startFixtureBackend();
  try {
    const letGo = publishHeldRelease(fixture, RUNTIME, '1.2.0', runtimePack('1.2.0'), 2);
    await withInstall(fixture.functionsUrl, async (server) => {
      const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
      try {
        const page = await context.newPage();
        await page.goto(server.url);
        await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Finish setup',
                                   null, { timeout: 20_000 });
        // The card offers it before the start's check has answered; the install starts once the
        // page has settled, as a user's click would come.
        await page.waitForFunction(() => lastCheck !== null, null, { timeout: 20_000 });
        await page.click('#primaryBtn');
        await waitUntil(() => fixture.requestsOf('get-download').length > 0, 'the runtime\'s download to be asked for');
        // The step that says so may reach the page after the request reaches the backend.
        await page.waitForFunction(() => document.getElementById('message').textContent !== '',
                                   null, { timeout: 20_000 });
        const running = await text(page, '#message');

        await page.reload();
        await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Working…',
                                   null, { timeout: 20_000 });
        assert.equal(await page.evaluate(() => document.getElementById('primaryBtn').disabled), true);
        assert.equal(await text(page, '#message'), running);
        const row = await page.evaluate(() => [...document.querySelectorAll('.patch')].slice(6, 12)
          .every((patch) => patch.classList.contains('developing')));
        assert.equal(row, true);
        // A click on the card's other actions starts nothing beside it.
        await page.click('#checkLink');
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal(await text(page, '#primaryBtn'), 'Working…');

        await recordLine(page);
        letGo();
        await readyThenChecked(page);
        await page.waitForFunction(() => document.getElementById('primaryBtn').disabled === false);
        assert.match(await text(page, '#plugins'), /Ombrine runtime\s*v1\.2\.0/);
        assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
        assert.equal(fixture.requestsOf('get-download').length, 1);
      } finally {
        letGo();
        await context.close();
      }
    });
  } finally {
    await fixture.close();
  }
});

// Waits until the card's button offers `label` and can be clicked.
const offers = (page, label) => page.waitForFunction(
  (l) => document.getElementById('primaryBtn').textContent === l && !document.getElementById('primaryBtn').disabled,
  label, { timeout: 60_000 });

// After a failed runtime install the message line says to click Finish setup again, so the card
// keeps that button; the second click installs and ends on the plain status.
const RUNTIME_FAILURES = [
  {
    name: 'a failing self-check',
    publish: (fixture) => publishRelease(fixture, RUNTIME, '1.2.0',
                                         runtimePack('1.2.0', { script: '#!/bin/sh\necho broken\nexit 3\n' })),
    cause: /the runtime self-check failed: broken\./,
  },
  {
    name: 'a part server answering 500',
    publish: (fixture) => {
      publishRelease(fixture, RUNTIME, '1.2.0', runtimePack('1.2.0'), 2);
      fixture.setFunction('broken-part', { status: 500, body: 'oops', contentType: 'text/plain' });
      fixture.releases.get(RUNTIME).download.parts[1].url = `${fixture.functionsUrl}/broken-part`;
    },
    cause: /answered 500/,
  },
];

for (const failure of RUNTIME_FAILURES) {
  test(`after ${failure.name} the card still offers Finish setup, which installs again`, { timeout: 120_000 }, async () => {
    const fixture = await startFixtureBackend();
    try {
      failure.publish(fixture);
      await withInstall(fixture.functionsUrl, async (server) => {
        const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
        try {
          const page = await context.newPage();
          await page.goto(server.url);
          const primaryIs = (label) => offers(page, label);
          await primaryIs('Finish setup');
          await page.click('#primaryBtn');
          await page.waitForFunction(() => !busy, null, { timeout: 60_000 });
          const line = await text(page, '#message');
          assert.match(line, /^Ombrine's runtime could not be installed: .* click Finish setup to try again\.$/);
          assert.match(line, failure.cause);
          assert.equal(await classes(page, '#message'), 'err message');
          assert.equal(await text(page, '#primaryBtn'), 'Finish setup');
          assert.equal(await page.locator('#primaryBtn').isEnabled(), true);
          assert.equal(await text(page, '#statusLabel'),
                       'Finish setup: Ombrine needs the Quorvel runtime (a one-time download of about 100 MB, no admin needed).');
          assert.equal(await classes(page, '#dot'), 'dot warn');
          assert.match(await text(page, '#plugins'), /Ombrine runtime\s*not installed/);

          publishRelease(fixture, RUNTIME, '1.2.1', runtimePack('1.2.1'));
          const installs = fixture.requestsOf('get-download').length;
          await recordLine(page);
          await page.click('#primaryBtn');
          await readyThenChecked(page);
          assert.ok(fixture.requestsOf('get-download').length > installs);
          await primaryIs('Check for updates');
          assert.match(await text(page, '#plugins'), /Ombrine runtime\s*v1\.2\.1/);
        } finally {
          await context.close();
        }
      });
    } finally {
      await fixture.close();
    }
  });
}

// "Finish setup" failed while the backend could not answer; then it answers that no runtime is
// published for this computer. The failure does not outlive its cause: whether the next click
// is a check for updates or Finish setup again, the card and the line answer as a fresh start
// would, with the set-up by hand for Finish setup.
for (const heardBy of ['Check for updates', 'Finish setup']) {
  test(`a failure from when the backend did not answer gives way once none is published: ${heardBy}`, { timeout: 120_000 }, async () => {
    const fixture = await startFixtureBackend();
    let runtimeAnswer = { status: 500, body: { ok: false, error: 'server_error' } };
    fixture.setFunction('check-update', (body) => (body?.product === RUNTIME
      ? runtimeAnswer
      : { status: 404, body: { ok: false, error: 'release_not_found' } }));
    try {
      await withInstall(fixture.functionsUrl, async (server) => {
        const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
        try {
          const page = await context.newPage();
          await page.goto(server.url);
          const primaryIs = (label) => offers(page, label);
          await primaryIs('Finish setup');
          await page.click('#primaryBtn');
          await primaryIs('Finish setup');
          assert.match(await text(page, '#message'), /the runtime release could not be fetched from the server/);

          runtimeAnswer = { status: 404, body: { ok: false, error: 'release_not_found' } };
          const checks = fixture.requestsOf('check-update').length;
          await page.click(heardBy === 'Finish setup' ? '#primaryBtn' : '#checkLink');
          await primaryIs('Check for updates');
          assert.ok(fixture.requestsOf('check-update').length > checks);
          const line = await text(page, '#message');
          assert.doesNotMatch(line, /could not be fetched/);
          if (heardBy === 'Finish setup') {
            assert.match(line, /^The Quorvel runtime is not available for this computer yet\. Install Python 3\.12/);
          } else {
            assert.equal(line, 'You’re on the latest version.');
          }
          assert.equal(await text(page, '#statusLabel'), 'The plug-in is installed and ready to use.');

          // And so it stays on a page loaded again, once it has replayed what ran and checked.
          await page.reload();
          await primaryIs('Check for updates');
          await page.waitForFunction(() => lastCheck !== null && !busy, null, { timeout: 60_000 });
          assert.doesNotMatch(await text(page, '#message'), /could not be fetched/);
          assert.equal(await text(page, '#statusLabel'), 'The plug-in is installed and ready to use.');
        } finally {
          await context.close();
        }
      });
    } finally {
      await fixture.close();
    }
  });
}

// Runtime 1.4.0 with AI models 2.0.0 installed; the backend offers runtime 1.5.0 and answers the
// models question with no update and no latest version. Finish setup installs 1.5.0 with the models
// brought along, and the card, a check for updates after it, and the disk all say so: the models
// are in the new runtime, recorded, and asked about as installed.
test('a runtime update that brings no models keeps the installed ones', { timeout: 120_000 }, async () => {
  const fixture = await startFixtureBackend();
  try {
    publishRelease(fixture, RUNTIME, '1.4.0', runtimePack('1.4.0'));
    publishRelease(fixture, MODELS, '2.0.0', modelsPack('2.0.0'));
    await withInstall(fixture.functionsUrl, async (server, home) => {
      const runtime = join(home, 'Library', 'Application Support', 'Quorvel', 'runtime');
      const installed = await server.invoke('cmd_install_runtime');
      assert.equal(installed.value.runtime_version, '1.4.0');
      assert.ok(await exists(join(runtime, '1.4.0', 'models', 'manifest.json')));

      publishRelease(fixture, RUNTIME, '1.5.0', runtimePack('1.5.0'));
      fixture.releases.get(MODELS).check = { update_available: false };
      const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
      try {
        const page = await context.newPage();
        await page.goto(server.url);
        await offers(page, 'Finish setup');
        await page.click('#primaryBtn');
        await readyThenChecked(page);
        await offers(page, 'Check for updates');
        assert.match(await text(page, '#plugins'), /Ombrine runtime\s*v1\.5\.0/);

        assert.deepEqual((await readdir(runtime)).sort(), ['1.5.0', 'runtime.json']);
        assert.equal(await readFile(join(runtime, '1.5.0', 'models', 'weights', 'model.bin'), 'utf8'),
                     'weights 2.0.0');
        const record = JSON.parse(await readFile(join(runtime, 'runtime.json'), 'utf8'));
        assert.equal(record.version, '1.5.0');
        assert.equal(record.models_version, '2.0.0');

        const asked = fixture.requestsOf('check-update').length;
        await page.click('#checkLink');
        await page.waitForFunction(() => document.getElementById('message').textContent === 'You’re on the latest version.',
                                   null, { timeout: 30_000 });
        await offers(page, 'Check for updates');
        assert.equal(await text(page, '#statusLabel'), 'The plug-in is installed and ready to use.');
        const modelsAsked = fixture.requestsOf('check-update').slice(asked)
          .map((r) => JSON.parse(r.body.toString('utf8'))).filter((b) => b.product === MODELS);
        assert.ok(modelsAsked.length > 0);
        assert.ok(modelsAsked.every((b) => b.current_version === '2.0.0'), JSON.stringify(modelsAsked));
      } finally {
        await context.close();
      }
    });
  } finally {
    await fixture.close();
  }
});
