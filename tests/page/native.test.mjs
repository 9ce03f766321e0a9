// The page against the real native side: the devserver runs the program's own start-up and
// command table on a temporary HOME; the backend is not reachable from here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { launchBrowser, text, isHidden, waitUntil } from './harness.mjs';
import { startDevServer, waitForOpened, buildSetting } from './devserver.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const NETWORK_CHECKS = ['cmd_check_update', 'cmd_check_manager_update'];

// Opens the devserver's page and records, in order, every command that reaches the server and
// every command the server has answered.
async function openNative(server) {
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  const page = await context.newPage();
  const record = { sent: [], answered: [], warnings: [], errors: [] };
  const commandOf = (url) => {
    const path = new URL(url).pathname;
    return path.startsWith('/invoke/') ? decodeURIComponent(path.slice('/invoke/'.length)) : null;
  };
  page.on('request', (request) => {
    const command = commandOf(request.url());
    if (command) record.sent.push(command);
  });
  page.on('requestfinished', (request) => {
    const command = commandOf(request.url());
    if (command) record.answered.push(command);
  });
  page.on('console', (message) => {
    if (message.type() === 'warning') record.warnings.push(message.text());
  });
  page.on('pageerror', (error) => record.errors.push(String(error)));
  await page.goto(server.url);
  return { page, context, record };
}

async function showsGate(page) {
  await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Accept & Continue');
}

// Waits a bounded time for both network checks to be answered; true when they were.
async function networkChecksAnswered(record, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (NETWORK_CHECKS.every((c) => record.answered.includes(c))) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

async function withServer(body) {
  const server = await startDevServer();
  try {
    await body(server);
  } finally {
    await server.stop();
  }
}

test('boot: the calls reach the native side in order and the card shows the real status', { timeout: 60_000 }, () =>
  withServer(async (server) => {
    const { page, context, record } = await openNative(server);
    await showsGate(page);
    await page.waitForFunction(() => document.getElementById('legalMeta').textContent !== 'EULA v—');
    const start = Date.now();
    while (record.sent.length < 7 && Date.now() - start < 30_000) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }

    assert.deepEqual(record.sent.slice(0, 4),
                     ['cmd_legal', 'cmd_status', 'cmd_running_job', 'cmd_launch_flags']);
    assert.deepEqual(new Set(record.sent.slice(4)),
                     new Set(['cmd_check_manager_update', 'cmd_repair_bundle', 'cmd_check_update']));
    assert.equal(record.sent.length, 7);
    assert.ok(record.sent.indexOf('cmd_repair_bundle') < record.sent.indexOf('cmd_check_update'));

    // The card and the legal row come from the native side's own answers.
    const status = await server.invoke('cmd_status');
    const legal = await server.invoke('cmd_legal');
    assert.equal(status.ok, true);
    assert.equal(status.value.eula_accepted, false);
    assert.equal(await text(page, '#statusLabel'), status.value.message);
    assert.equal(await text(page, '#versionBadge'), `app v${status.value.app_version}`);
    assert.equal(await text(page, '#slate'), `v${status.value.app_version} · beta`);
    assert.equal(await text(page, '#legalMeta'),
                 `EULA v${legal.value.eula_version} · ${legal.value.eula_date}`);
    assert.equal(await text(page, '#eulaVersionBadge'), `EULA v${legal.value.eula_version}`);
    assert.equal(await isHidden(page, '#eulaGate'), false);
    assert.match(await text(page, '#eulaScroll'), /End-User Licence Agreement/);
    assert.equal(await page.locator('#eulaScroll h1').count(), 1);
    assert.equal(await isHidden(page, '#plugins'), true);

    // The backend cannot be reached: whatever the checks answer (or while they still wait),
    // nothing of it reaches the screen.
    const answered = await networkChecksAnswered(record, 5_000);
    assert.equal(await text(page, '#message'), '');
    assert.equal(await page.locator('#message.err').count(), 0);
    assert.equal(await isHidden(page, '#mgrUpdateBanner'), true);
    assert.equal(await isHidden(page, '#plugUpdateBanner'), true);
    assert.equal(await text(page, '#primaryBtn'), 'Accept & Continue');
    if (answered) {
      // The page's warning reaches this process on its own time after the answer.
      const warned = () => record.warnings.some((w) => w.startsWith('manager update check failed:'));
      await waitUntil(warned, 'the failed check\'s warning').catch(() => {});
      assert.ok(warned(), record.warnings.join('\n'));
    }
    assert.deepEqual(record.errors, []);
    await context.close();
  }));

test('accepting the agreement writes the state file and a reload shows no gate', { timeout: 60_000 }, () =>
  withServer(async (server) => {
    const { page, context } = await openNative(server);
    await showsGate(page);
    assert.equal(existsSync(server.statePath), false);
    assert.equal(await page.locator('#primaryBtn').isEnabled(), false);

    await page.check('#agreeChk');
    const before = Math.floor(Date.now() / 1000);
    await page.click('#primaryBtn');
    await page.waitForFunction(() => document.getElementById('eulaGate').classList.contains('hidden'));
    const after = Math.ceil(Date.now() / 1000);

    const state = JSON.parse(await readFile(server.statePath, 'utf8'));
    assert.equal(state.eula_accepted_version, '1.0');
    assert.equal(typeof state.eula_accepted_at, 'number');
    assert.ok(Number.isInteger(state.eula_accepted_at));
    assert.ok(state.eula_accepted_at >= before - 1 && state.eula_accepted_at <= after + 1,
              `accepted at ${state.eula_accepted_at}, clicked between ${before} and ${after}`);
    assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
    assert.equal(await text(page, '#message'), '');

    await page.reload();
    await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Check for updates');
    assert.equal(await isHidden(page, '#eulaGate'), true);
    assert.equal(await page.locator('.links').isVisible(), true);
    await context.close();
  }));

test('links of the page reach the desktop opener; a non-web link is refused', { timeout: 60_000 }, () =>
  withServer(async (server) => {
    const { page, context } = await openNative(server);
    await showsGate(page);
    const legal = (await server.invoke('cmd_legal')).value;

    // The gate's privacy link opens the reader; its hosted-version link goes to the opener.
    await page.click('#gatePrivacyLink');
    assert.equal(await text(page, '#modalTitle'), 'Privacy Policy');
    await page.click('#modalOpenWeb');
    assert.deepEqual(await waitForOpened(server, 1), [[legal.privacy_url]]);
    await page.click('#modalClose');

    // Once accepted, the Ombrine check (no plug-in here) offers the help page.
    await page.check('#agreeChk');
    await page.click('#primaryBtn');
    await page.waitForFunction(() => document.getElementById('eulaGate').classList.contains('hidden'));
    await page.click('#checkOmbrineLink');
    assert.equal(await text(page, '#ombrineDetail'), 'Install Quorvel first - the Ombrine solver comes with it.');
    await page.click('#ombrineHelp');
    const helpUrl = await buildSetting('OMBRINE_HELP_URL');
    assert.deepEqual(await waitForOpened(server, 2), [[legal.privacy_url], [helpUrl]]);
    assert.equal(await text(page, '#message'), '');
    assert.equal(new URL(page.url()).pathname, '/');

    // Through the page's own bridge: refused with the raw text, nothing started. A web link
    // afterwards shows that a refused one would have been logged before it.
    for (const url of ['file:///etc/passwd', 'mailto:support@quorvel.com', 'HTTPS://quorvel.com', ' https://quorvel.com']) {
      const outcome = await page.evaluate(
        (u) => window.quorvelBridge.invoke('cmd_open_external', { url: u }).then(
          (value) => ({ value }), (rejected) => ({ rejected })),
        url);
      assert.deepEqual(outcome, { rejected: 'Refusing to open a non-web link.' }, url);
    }
    await page.evaluate(() => window.quorvelBridge.invoke('cmd_open_external', { url: 'http://example.invalid/x?a=1&b="2"' }));
    assert.deepEqual(await waitForOpened(server, 3),
                     [[legal.privacy_url], [helpUrl], ['http://example.invalid/x?a=1&b="2"']]);
    await context.close();
  }));
