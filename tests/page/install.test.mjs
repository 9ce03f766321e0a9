import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, commands, callsOf, setAnswer, settle,
  waitForCommand, waitForHeld, booted, emitStep, text, classes,
} from './harness.mjs';

const shared = shareBrowser();

const update = status({ state: 'update', message: 'An update is ready.', pro_latest_version: '2.5.0' });

// The looks of the chart: one class list per row (all six patches of a row share it).
async function chartRows(page) {
  return page.$$eval('#chart .patch', (patches) => {
    const rows = [];
    for (let r = 0; r < 4; r++) {
      const looks = new Set(patches.slice(r * 6, r * 6 + 6)
        .map((p) => [...p.classList].filter((c) => c !== 'patch').sort().join('+') || '-'));
      rows.push([...looks].join('|'));
    }
    return rows;
  });
}
const wedgeLit = (page) => page.locator('#wedge .step.on').count();
const messageLine = async (page) => [await text(page, '#message'), await classes(page, '#message')];

async function startInstall(page) {
  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_install_or_update');
}

test('an install: steps develop the chart, light the wedge and write the message line', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: update },
    cmd_check_update: { value: update },
    cmd_install_or_update: { hold: true },
  });
  await booted(page);
  await startInstall(page);
  assert.equal(await text(page, '#primaryBtn'), 'Working…');
  assert.equal(await page.locator('#primaryBtn').isDisabled(), true);
  assert.equal(await page.locator('#pubNow').isDisabled(), true);

  // Each row: after the step, the chart's rows, the lit wedge steps and the message line.
  const sequence = [
    [['runtime', 'running', 'Downloading runtime 10%'],
     ['-', 'developing', '-', '-'], 0, ['Downloading runtime 10%', 'message']],
    [['runtime', 'running', ''], ['-', 'developing', '-', '-'], 0, ['', 'message']],
    [['runtime', 'error', ''], ['-', 'errored', '-', '-'], 0, ['Something went wrong.', 'err message']],
    [['install_pro', 'running', 'Copying the plug-in'],
     ['-', 'developing+errored', '-', '-'], 0, ['Copying the plug-in', 'message']],
    [['runtime', 'error', 'checksum mismatch'], ['-', 'errored', '-', '-'], 0,
     ['checksum mismatch', 'err message']],
    [['install_pro', 'ok', ''], ['-', 'developed+errored', '-', '-'], 2, ['', 'message']],
    [['nonsense', 'ok', 'ignored'], ['-', 'developed+errored', '-', '-'], 2, ['', 'message']],
    [['constructor', 'error', 'ignored'], ['-', 'developed+errored', '-', '-'], 2, ['', 'message']],
    [['install', 'skip', 'No Pro release published.'], ['-', 'developed+errored', '-', '-'], 2,
     ['No Pro release published.', 'message']],
    [['done', 'weird', 'ignored'], ['-', 'developed+errored', '-', '-'], 2,
     ['No Pro release published.', 'message']],
    [['done', 'ok', 'All set.'], ['-', 'developed+errored', '-', 'developed'], 4, ['All set.', 'message ok']],
    [['install_pro', 'ok', ''], ['-', 'developed+errored', '-', 'developed'], 4, ['All set.', 'message ok']],
  ];
  for (const [[name, stat, msg], rows, lit, line] of sequence) {
    await emitStep(page, name, stat, msg);
    const where = `after ${name}/${stat}`;
    assert.deepEqual(await chartRows(page), rows, where);
    assert.equal(await wedgeLit(page), lit, where);
    assert.deepEqual(await messageLine(page), line, where);
  }

  await setAnswer(page, 'cmd_status', { value: status() });
  const before = (await commands(page)).length;
  await settle(page, 'cmd_install_or_update', { value: status({ message: 'Installed.' }) });
  await waitForCommand(page, 'cmd_check_ombrine');
  assert.deepEqual((await commands(page)).slice(before), ['cmd_status', 'cmd_check_ombrine']);
  assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
  assert.equal(await page.locator('#primaryBtn').isEnabled(), true);

  // The next action starts from an undeveloped chart.
  await setAnswer(page, 'cmd_install_runtime', { hold: true });
  await page.evaluate(() => { doInstallRuntime(); });
  await waitForHeld(page, 'cmd_install_runtime');
  assert.deepEqual(await chartRows(page), ['-', '-', '-', '-']);
  assert.equal(await wedgeLit(page), 0);
  await context.close();
});

test('a step without a payload or with an unknown name changes nothing', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server);
  await booted(page);
  await page.evaluate(() => setMessage('keep me', 'err'));
  await page.evaluate(() => {
    window.__fake.emit('step', undefined);
    window.__fake.emit('step', { name: '__proto__', status: 'running', message: 'x' });
    window.__fake.emit('step', { name: 'toString', status: 'ok', message: 'x' });
  });
  assert.deepEqual(await chartRows(page), ['-', '-', '-', '-']);
  assert.deepEqual(await messageLine(page), ['keep me', 'err message']);
  await context.close();
});

// A refusal that sent no error step still ends the step it showed running: red, not amber.
test('a refused install ends its running row red, keeps its text, then redraws the status', { timeout: 60_000 }, async () => {
  const { page, context, errors } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: update },
    cmd_check_update: { value: update },
    cmd_install_or_update: { hold: true },
  });
  await booted(page);
  await startInstall(page);
  await emitStep(page, 'install_pro', 'running', 'Checking that DaVinci Resolve is closed');
  await settle(page, 'cmd_install_or_update',
               { reject: 'DaVinci Resolve is running. Quit it and try again.' });
  await waitForCommand(page, 'cmd_status', 2);
  await page.waitForFunction(() => !document.getElementById('primaryBtn').disabled);
  assert.deepEqual(await chartRows(page), ['-', 'errored', '-', '-']);
  assert.deepEqual(await messageLine(page),
                   ['DaVinci Resolve is running. Quit it and try again.', 'err message']);
  assert.equal(await text(page, '#primaryBtn'), 'Update');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a runtime install that left a message shows it in red; a refusal restores the button', { timeout: 60_000 }, async () => {
  const needs = status({ state: 'action_needed', runtime_needed: true, runtime_version: null });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: needs },
    cmd_check_update: { value: needs },
    cmd_install_runtime: [
      { value: { ...needs, runtime_message: 'Runtime install failed: disk full' } },
      { reject: 'runtime refused' },
    ],
  });
  await booted(page);
  await page.click('#primaryBtn');
  await waitForCommand(page, 'cmd_check_ombrine');
  assert.deepEqual(await messageLine(page), ['Runtime install failed: disk full', 'err message']);

  assert.equal(await text(page, '#primaryBtn'), 'Finish setup');
  await page.click('#primaryBtn');
  await waitForCommand(page, 'cmd_install_runtime', 2);
  await page.waitForFunction(() => !document.getElementById('primaryBtn').disabled);
  assert.deepEqual(await messageLine(page), ['runtime refused', 'err message']);
  assert.equal(await text(page, '#primaryBtn'), 'Finish setup');
  await context.close();
});

test('one long action at a time; the Ombrine check may run beside it', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: update },
    cmd_check_update: { value: update },
    cmd_install_or_update: { hold: true },
    cmd_check_ombrine: {
      value: { state: 'needs_setup', summary: 'The runtime is missing', detail: '', python: null,
               runtime: false, fix: 'runtime', note: null },
    },
  });
  await booted(page);
  await startInstall(page);
  const before = await commands(page);
  await page.click('#checkLink');
  await page.click('#pubNow', { force: true });
  await page.evaluate(() => {
    doCheckUpdate();
    doInstallOrUpdate();
    doInstallRuntime();
    doFixOmbrine();
    document.getElementById('primaryBtn').click();
  });
  await page.click('#checkOmbrineLink');
  await waitForCommand(page, 'cmd_check_ombrine');
  assert.deepEqual((await commands(page)).slice(before.length), ['cmd_check_ombrine']);
  // The fix offered by that check cannot start while the install runs.
  assert.equal(await page.locator('#ombrineFix').isDisabled(), true);
  await page.evaluate(() => document.getElementById('ombrineFix').click());
  assert.equal((await callsOf(page, 'cmd_fix_ombrine')).length, 0);
  await context.close();
});
