import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, commands, callsOf, setAnswer, settle,
  waitForCommand, waitForHeld, booted, text, classes, isHidden, waitUntil,
} from './harness.mjs';

const shared = shareBrowser();

const PERIODIC_CHECK_MS = 4 * 60 * 60 * 1000;

test('the card is drawn from the local status before either network check answers', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_update: { hold: true },
    cmd_check_manager_update: { hold: true },
  });
  await waitForHeld(page, 'cmd_check_update');
  await waitForHeld(page, 'cmd_check_manager_update');

  assert.equal(await text(page, '#statusLabel'), 'Quorvel is set up and ready.');
  assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
  assert.equal(await page.locator('#primaryBtn').isEnabled(), true);
  assert.equal(await text(page, '#slate'), 'v0.1.24 · beta');
  assert.equal(await text(page, '#legalMeta'), 'EULA v1.0 · 2026-06-03');

  const order = await commands(page);
  assert.deepEqual(order.slice(0, 4),
                   ['cmd_legal', 'cmd_status', 'cmd_running_job', 'cmd_launch_flags']);
  assert.deepEqual(new Set(order.slice(4)),
                   new Set(['cmd_check_manager_update', 'cmd_repair_bundle', 'cmd_check_update']));
  assert.ok(order.indexOf('cmd_repair_bundle') < order.indexOf('cmd_check_update'));
  for (const call of await page.evaluate(() => window.__fake.calls)) {
    assert.deepEqual(call.args, call.command === 'cmd_open_external' ? call.args : {});
  }

  // The boot check's answer is drawn when it comes.
  await settle(page, 'cmd_check_update',
               { value: status({ state: 'update', message: 'An update is ready.', pro_latest_version: '2.5.0' }) });
  await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Update');
  assert.equal(await text(page, '#versionBadge'), 'update → v2.5.0');
  await context.close();
});

test('the page builds 24 patches in chart order and 4 wedge steps', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server);
  await booted(page);
  const colours = await page.$$eval('#chart .patch',
    (els) => els.map((e) => getComputedStyle(e, '::before').backgroundColor));
  assert.equal(colours.length, 24);
  assert.equal(colours[0], 'rgb(115, 82, 68)');
  assert.equal(colours[6], 'rgb(214, 126, 44)');
  assert.equal(colours[23], 'rgb(52, 52, 52)');
  assert.equal(await page.locator('#wedge .step').count(), 4);
  assert.equal(await page.locator('#wedge .step.on').count(), 0);
  await context.close();
});

const bootFailures = [
  {
    name: 'a rejected legal record leaves the badges and the legal links inert',
    answers: { cmd_legal: { reject: 'legal texts missing' } },
    check: async (page) => {
      assert.equal(await text(page, '#legalMeta'), 'EULA v—');
      await page.click('#viewEulaLink');
      assert.equal(await isHidden(page, '#legalModal'), true);
      assert.equal(await text(page, '#message'), '');
      assert.equal(page.url().endsWith('#'), false);
    },
  },
  {
    name: 'a rejected status puts its text on the message line and keeps the initial look',
    answers: { cmd_status: { reject: 'state unreadable' }, cmd_check_update: { hold: true } },
    check: async (page) => {
      assert.equal(await text(page, '#message'), 'state unreadable');
      assert.equal(await classes(page, '#message'), 'err message');
      assert.equal(await text(page, '#statusLabel'), 'Loading…');
      assert.equal(await text(page, '#primaryBtn'), 'Please wait…');
      assert.equal(await page.locator('#primaryBtn').isDisabled(), true);
    },
  },
  {
    name: 'failed background checks only warn in the console',
    answers: {
      cmd_repair_bundle: { reject: 'repair refused' },
      cmd_check_update: { reject: 'offline' },
      cmd_check_manager_update: { reject: 'offline too' },
      cmd_launch_flags: { reject: 'no flags' },
    },
    check: async (page, warnings) => {
      const expected = ['bundle repair skipped:', 'boot plugin-update check failed:',
                        'manager update check failed:'];
      // The console's lines reach this process on their own time.
      const warned = () => expected.every((prefix) => warnings.some((w) => w.startsWith(prefix)));
      await waitUntil(warned, 'the three warnings').catch(() => {});
      assert.equal(await text(page, '#message'), '');
      assert.equal(await isHidden(page, '#mgrUpdateBanner'), true);
      assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
      for (const prefix of expected) {
        assert.ok(warnings.some((w) => w.startsWith(prefix)), `${prefix} in ${warnings}`);
      }
    },
  },
];

for (const { name, answers, check } of bootFailures) {
  test(name, { timeout: 60_000 }, async () => {
    const { page, context, warnings, errors } = await openPage(shared.browser, shared.server, answers);
    await waitForCommand(page, 'cmd_check_update');
    await page.waitForTimeout(50);
    await check(page, warnings);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('a repaired bundle is announced in green', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, { cmd_repair_bundle: { value: true } });
  await booted(page);
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.equal(await text(page, '#message'),
               'Cleaned up an old plugin file. Restart DaVinci Resolve to load the current version.');
  assert.equal(await classes(page, '#message'), 'message ok');
  await context.close();
});

const periodicCases = [
  { name: 'installed', status: status(), checks: true },
  { name: 'update', status: status({ state: 'update', pro_latest_version: '2.5.0' }), checks: true },
  { name: 'action_needed', status: status({ state: 'action_needed', runtime_needed: true }), checks: false },
  { name: 'agreement not accepted', status: status({ eula_accepted: false }), checks: false },
];

for (const c of periodicCases) {
  test(`the four-hourly check with the card ${c.name}: ${c.checks ? 'runs' : 'stays quiet'}`, { timeout: 60_000 }, async () => {
    const { page, context } = await openPage(
      shared.browser, shared.server, { cmd_status: { value: c.status }, cmd_check_update: { value: c.status } },
      { clock: true });
    await booted(page);
    const before = await commands(page);
    // The page's clock also runs on its own: a minute of margin keeps a slow machine from
    // reaching the tick early.
    await page.clock.runFor(PERIODIC_CHECK_MS - 60_000);
    assert.deepEqual(await commands(page), before);
    await page.clock.runFor(60_000);
    // A check that runs is waited for; one that must not run gets a moment to show itself.
    if (c.checks) await waitForCommand(page, 'cmd_check_manager_update', 2);
    else await page.waitForTimeout(50);
    const added = (await commands(page)).slice(before.length);
    assert.deepEqual(added, c.checks ? ['cmd_check_update', 'cmd_check_manager_update'] : []);
    await context.close();
  });
}

test('during an install a periodic tick asks nothing and a late check answer is not drawn', { timeout: 60_000 }, async () => {
  const update = status({ state: 'update', message: 'An update is ready.', pro_latest_version: '2.5.0' });
  const { page, context } = await openPage(
    shared.browser, shared.server,
    { cmd_status: { value: update },
      cmd_check_update: [{ value: update }, { hold: true }],
      cmd_install_or_update: { hold: true } },
    { clock: true });
  await booted(page);
  await page.clock.runFor(PERIODIC_CHECK_MS);
  await waitForHeld(page, 'cmd_check_update');

  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_install_or_update');
  await settle(page, 'cmd_check_update', { value: status({ message: 'stale answer' }) });
  await page.waitForTimeout(50);
  assert.equal(await text(page, '#statusLabel'), 'An update is ready.');
  assert.equal(await text(page, '#primaryBtn'), 'Working…');

  const before = await commands(page);
  await page.clock.runFor(PERIODIC_CHECK_MS);
  await page.waitForTimeout(50);
  assert.deepEqual(await commands(page), before);
  await context.close();
});
