import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, commands, callsOf, setAnswer, settle,
  waitForCommand, waitForHeld, booted, emitStep, text, classes, isHidden, READY,
} from './harness.mjs';

const shared = shareBrowser();

const result = (fields) => ({
  state: 'needs_setup', summary: '', detail: '', python: null, runtime: false, fix: 'none',
  note: null, ...fields,
});

async function panel(page) {
  return {
    dot: await classes(page, '#ombrineDot'),
    title: await text(page, '#ombrineTitle'),
    detail: await text(page, '#ombrineDetail'),
    fix: (await isHidden(page, '#ombrineFix')) ? null : await text(page, '#ombrineFix'),
    help: !(await isHidden(page, '#ombrineHelp')),
  };
}

const outcomes = [
  {
    name: 'ready with a note: the note wins over python',
    answer: { value: result({ state: 'ready', python: '/usr/bin/python3', note: 'Using the system copy.' }) },
    panel: { dot: 'ok ombrine-dot', title: 'Ombrine ready', detail: 'Using the system copy.', fix: null, help: false },
  },
  {
    name: 'ready with python only',
    answer: { value: result({ state: 'ready', python: '/opt/q/python3' }) },
    panel: { dot: 'ok ombrine-dot', title: 'Ombrine ready', detail: 'Ombrine will use /opt/q/python3.', fix: null, help: false },
  },
  {
    name: 'ready with neither',
    answer: { value: result({ state: 'ready' }) },
    panel: { dot: 'ok ombrine-dot', title: 'Ombrine ready', detail: '', fix: null, help: false },
  },
  {
    name: 'needs setup with a runtime fix',
    answer: { value: result({ summary: 'The Quorvel runtime is missing', detail: 'No python found.', fix: 'runtime' }) },
    panel: { dot: 'ombrine-dot warn', title: 'The Quorvel runtime is missing', detail: 'No python found.', fix: 'Fix setup', help: true },
  },
  {
    name: 'needs setup without a fix',
    answer: { value: result({ detail: 'Python answered nothing.' }) },
    panel: { dot: 'ombrine-dot warn', title: 'Ombrine needs setup', detail: 'Python answered nothing.', fix: null, help: true },
  },
  {
    name: 'reinstall',
    answer: { value: result({ state: 'reinstall', summary: 'The solver script is missing', fix: 'reinstall' }) },
    panel: { dot: 'ombrine-dot warn', title: 'The solver script is missing', detail: '', fix: 'Reinstall Quorvel', help: true },
  },
  {
    name: 'a rejected check',
    answer: { reject: 'The check could not start.' },
    panel: { dot: 'ombrine-dot warn', title: 'Ombrine needs setup', detail: 'The check could not start.', fix: null, help: true },
  },
];

for (const c of outcomes) {
  test(`Ombrine check: ${c.name}`, { timeout: 60_000 }, async () => {
    const { page, context } = await openPage(shared.browser, shared.server, { cmd_check_ombrine: c.answer });
    await booted(page);
    assert.equal(await isHidden(page, '#ombrineBox'), true);
    await page.click('#checkOmbrineLink');
    await page.waitForFunction(() => !ombrineRunning);
    assert.deepEqual(await panel(page), c.panel);
    await context.close();
  });
}

test('Ombrine check: the checking look, one check at a time, none without a plug-in', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, { cmd_check_ombrine: { hold: true } });
  await booted(page);
  await page.click('#checkOmbrineLink');
  await page.click('#checkOmbrineLink');
  await waitForHeld(page, 'cmd_check_ombrine');
  assert.deepEqual(await panel(page), {
    dot: 'busy ombrine-dot', title: 'Checking Ombrine…',
    detail: 'Starting its solver the way DaVinci Resolve will. The first check can take a minute.',
    fix: null, help: false,
  });
  assert.equal((await callsOf(page, 'cmd_check_ombrine')).length, 1);
  // The check is not a long action: the card stays usable and the message line untouched.
  assert.equal(await page.locator('#primaryBtn').isEnabled(), true);
  await settle(page, 'cmd_check_ombrine', { value: result({ state: 'ready' }) });

  await page.evaluate(() => render({ ...current, pro_version: null, plugin_version: null }));
  await page.waitForFunction(() => !ombrineRunning);
  await page.click('#checkOmbrineLink');
  assert.equal(await text(page, '#ombrineDetail'), 'Install Quorvel first - the Ombrine solver comes with it.');
  assert.equal(await text(page, '#ombrineTitle'), 'Ombrine needs setup');
  assert.equal((await callsOf(page, 'cmd_check_ombrine')).length, 1);
  await context.close();
});

test('Ombrine fix: set-up texts while it runs, then its result and a fresh status', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_ombrine: { value: result({ summary: 'Runtime missing', fix: 'runtime' }) },
    cmd_fix_ombrine: { hold: true },
  });
  await booted(page);
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => !document.getElementById('ombrineFix').classList.contains('hidden'));
  await page.click('#ombrineFix');
  await waitForHeld(page, 'cmd_fix_ombrine');
  assert.equal(await text(page, '#ombrineTitle'), 'Setting up Ombrine…');
  assert.equal(await text(page, '#ombrineDetail'),
               'Installing the Quorvel runtime (about 100 MB, no admin needed), then checking it.');
  assert.equal(await text(page, '#primaryBtn'), 'Working…');
  await page.click('#checkOmbrineLink');
  await emitStep(page, 'runtime', 'ok', 'Runtime installed.');
  assert.equal(await page.locator('#wedge .step.on').count(), 2);

  const statusCalls = (await callsOf(page, 'cmd_status')).length;
  await settle(page, 'cmd_fix_ombrine', { value: result({ state: 'ready', python: '/q/python3' }) });
  await waitForCommand(page, 'cmd_status', statusCalls + 1);
  await page.waitForFunction(() => !busy);
  assert.equal(await text(page, '#ombrineTitle'), 'Ombrine ready');
  assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
  assert.equal((await callsOf(page, 'cmd_check_ombrine')).length, 1);
  await context.close();
});

test('Ombrine fix: a refusal shows in the panel with Help', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_ombrine: { value: result({ fix: 'runtime' }) },
    cmd_fix_ombrine: { reject: 'Another install is running.' },
  });
  await booted(page);
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => !document.getElementById('ombrineFix').classList.contains('hidden'));
  await page.click('#ombrineFix');
  await page.waitForFunction(() => !busy && !ombrineRunning);
  const p = await panel(page);
  assert.deepEqual([p.title, p.detail, p.help], ['Ombrine needs setup', 'Another install is running.', true]);
  await context.close();
});

test('Ombrine fix for a reinstall runs the full install and checks again', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_ombrine: [{ value: result({ state: 'reinstall', fix: 'reinstall' }) },
                        { value: result({ state: 'ready' }) }],
    cmd_install_or_update: { value: status() },
  });
  await booted(page);
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => document.getElementById('ombrineFix').textContent === 'Reinstall Quorvel');
  const before = (await commands(page)).length;
  await page.click('#ombrineFix');
  await waitForCommand(page, 'cmd_check_ombrine', 2);
  assert.deepEqual((await commands(page)).slice(before),
                   ['cmd_install_or_update', 'cmd_status', 'cmd_check_ombrine']);
  assert.equal((await callsOf(page, 'cmd_fix_ombrine')).length, 0);
  await page.waitForFunction(() => document.getElementById('ombrineTitle').textContent === 'Ombrine ready');
  await context.close();
});

test('the help link opens the help page; a refusal goes to the message line', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_ombrine: { value: result({}) },
    cmd_open_external: [{ value: null }, { reject: 'Could not open the link.' }],
  });
  await booted(page);
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => !document.getElementById('ombrineHelp').classList.contains('hidden'));
  await page.click('#ombrineHelp');
  await waitForCommand(page, 'cmd_open_external');
  const url = await page.evaluate(() => OMBRINE_HELP_URL);
  assert.deepEqual((await callsOf(page, 'cmd_open_external')).map((c) => c.args), [{ url }]);
  assert.equal(await text(page, '#message'), '');
  await page.click('#ombrineHelp');
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.equal(await text(page, '#message'), 'Could not open the link.');
  assert.equal(await classes(page, '#message'), 'err message');
  assert.equal(page.url().endsWith('#'), false);
  await context.close();
});

// "Finish setup" ends with a "done" step ("Ombrine is ready.") and its answer, which reach the page
// apart and in either order, and with the panel's check that the page then runs. Whatever the
// order, the line says the set-up is ready while the panel agrees, and no longer once a check finds
// Ombrine not ready.
const READY_LINE = ['Ombrine is ready.', 'message ok'];
const NO_LINE = ['', 'message'];
const SETUP_ORDERS = [
  { events: ['done', 'answer', 'ready'], line: READY_LINE },
  { events: ['answer', 'done', 'ready'], line: READY_LINE },
  { events: ['answer', 'ready', 'done'], line: READY_LINE },
  { events: ['done', 'answer', 'ready', 'check', 'problem'], line: NO_LINE },
  { events: ['answer', 'done', 'ready', 'check', 'problem'], line: NO_LINE },
  { events: ['answer', 'ready', 'done', 'check', 'problem'], line: NO_LINE },
  { events: ['answer', 'done', 'problem'], line: NO_LINE },
  { events: ['answer', 'problem', 'done'], line: NO_LINE },
];
const PROBLEM = result({ summary: 'The solver script is missing', fix: 'reinstall' });

for (const c of SETUP_ORDERS) {
  test(`Finish setup's ready line, in the order ${c.events.join(', ')}`, { timeout: 60_000 }, async () => {
    const unfinished = status({ state: 'action_needed', runtime_version: null, runtime_needed: true });
    const { page, context } = await openPage(shared.browser, shared.server, {
      cmd_status: { value: unfinished },
      cmd_check_update: { value: unfinished },
      cmd_install_runtime: { hold: true },
      cmd_check_ombrine: { hold: true },
    });
    await booted(page);
    await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Finish setup' && !busy);
    await page.click('#primaryBtn');
    await waitForHeld(page, 'cmd_install_runtime');
    const checks = async (found) => {
      await waitForHeld(page, 'cmd_check_ombrine');
      await settle(page, 'cmd_check_ombrine', { value: found });
      await page.waitForFunction(() => !ombrineRunning);
    };
    const EVENTS = {
      done: () => emitStep(page, 'done', 'ok', 'Ombrine is ready.'),
      answer: async () => {
        await settle(page, 'cmd_install_runtime', { value: status({ runtime_version: '1.2.0' }) });
        await page.waitForFunction(() => !busy);
      },
      ready: () => checks(READY),
      problem: () => checks(PROBLEM),
      check: () => page.click('#checkOmbrineLink'),
    };
    for (const event of c.events) await EVENTS[event]();
    assert.deepEqual([await text(page, '#message'), await classes(page, '#message')], c.line);
    await context.close();
  });
}
