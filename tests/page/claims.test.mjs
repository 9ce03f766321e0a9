// What the page may claim beside the card (page/claims.js), whichever path draws it: the Ombrine
// panel's green, and the message line's "Ombrine is ready." and a failed check's red sentence, for
// answers the page got itself, for background checks and for what a page loaded again replays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, callsOf, setAnswer, settle, waitForCommand, waitForHeld, booted,
  text, classes, isHidden, READY,
} from './harness.mjs';

const shared = shareBrowser();

async function panel(page) {
  return [await classes(page, '#ombrineDot'), await text(page, '#ombrineTitle'),
          await text(page, '#ombrineDetail')];
}
const line = async (page) => [await text(page, '#message'), await classes(page, '#message')];

const GREEN = ['ok ombrine-dot', 'Ombrine ready', `Ombrine will use ${READY.python}.`];
const RECHECK = ['ombrine-dot', 'Check Ombrine again',
                 'Quorvel’s set-up has changed since Ombrine was last checked.'];
const NO_PLUGIN = status({ pro_version: null, state: 'update', pro_latest_version: '2.5.0',
                           message: 'Update available: Quorvel 2.5.0.' });

// Cards that deny a ready Ombrine, and what the panel says in its place; and one that does not.
const CARDS = [
  { name: 'the plug-in gone, offered again', status: NO_PLUGIN,
    panel: ['ombrine-dot warn', 'Ombrine needs setup',
            'Install Quorvel first - the Ombrine solver comes with it.'] },
  { name: 'a set-up to finish', status: status({ state: 'action_needed', runtime_version: null, runtime_needed: true }),
    panel: ['ombrine-dot warn', 'Ombrine needs setup',
            'Click Finish setup. Ombrine is checked again when it is done.'] },
  { name: 'an update, the runtime missing',
    status: status({ state: 'update', pro_latest_version: '2.5.0', runtime_version: null, runtime_needed: true }),
    panel: ['ombrine-dot warn', 'Ombrine runtime not installed',
            'Click Update to install it with Quorvel. Ombrine is checked again when it is done.'] },
  { name: 'an update, the runtime in place', status: status({ state: 'update', pro_latest_version: '2.5.0' }),
    panel: GREEN },
];
const CHECKS = [
  ['"Check for updates"', (page) => page.click('#checkLink')],
  ['the four-hourly check', (page) => page.evaluate(() => periodicUpdateCheck())],
];

for (const card of CARDS) {
  for (const [how, check] of CHECKS) {
    test(`a ready panel beside ${card.name}, found by ${how}`, { timeout: 60_000 }, async () => {
      const { page, context } = await openPage(shared.browser, shared.server);
      await booted(page);
      await page.click('#checkOmbrineLink');
      await page.waitForFunction(() => !ombrineRunning);
      assert.deepEqual(await panel(page), GREEN);

      const asked = (await callsOf(page, 'cmd_check_update')).length;
      await setAnswer(page, 'cmd_check_update', { value: card.status });
      await check(page);
      await waitForCommand(page, 'cmd_check_update', asked + 1);
      await page.waitForFunction(() => !busy);
      assert.deepEqual(await panel(page), card.panel);
      if (card.panel === GREEN) return context.close();
      assert.equal(await isHidden(page, '#ombrineFix'), true);

      // The card stands behind a ready Ombrine again; the old answer is not shown without a new
      // check, and a new check shows its own.
      await setAnswer(page, 'cmd_check_update', { value: status() });
      await page.click('#checkLink');
      await waitForCommand(page, 'cmd_check_update', asked + 2);
      await page.waitForFunction(() => !busy);
      assert.deepEqual(await panel(page), RECHECK);
      await page.click('#checkOmbrineLink');
      await waitForCommand(page, 'cmd_check_ombrine', 2);
      await page.waitForFunction(() => !ombrineRunning);
      assert.deepEqual(await panel(page), GREEN);
      await context.close();
    });
  }
}

// What a page loaded again replays: a fix's end that found Ombrine ready, with its "done" step, or
// the panel's kept ready answer, beside the card drawn from what holds now.
const FIX_ENDED_READY = {
  job: 7, command: 'cmd_fix_ombrine',
  steps: [{ name: 'runtime', status: 'running', message: 'Checking Ombrine…' },
          { name: 'done', status: 'ok', message: 'Ombrine is ready.' }],
  end: { number: 8, ok: true, answer: READY }, ombrine: null, message: null,
};
const KEPT_READY = { job: null, command: null, steps: [], end: null,
                     ombrine: { number: 3, ok: true, answer: READY }, message: null };
const REPLAYS = [
  { name: 'a fix\'s ready end', kept: FIX_ENDED_READY },
  { name: 'the panel\'s kept ready answer', kept: KEPT_READY },
];
for (const replay of REPLAYS) {
  for (const card of CARDS) {
    test(`a page loaded again replays ${replay.name} beside ${card.name}`, { timeout: 60_000 }, async () => {
      const { page, context } = await openPage(shared.browser, shared.server, {
        cmd_status: { value: card.status },
        cmd_check_update: { hold: true },
        cmd_running_job: { value: replay.kept },
      });
      // Before the start's own check answers: what the replay drew, against the first card.
      await waitForHeld(page, 'cmd_check_update');
      await page.waitForFunction(() => !busy && !ombrineRunning);
      assert.deepEqual(await panel(page), card.panel);
      const ready = card.panel === GREEN;
      assert.deepEqual(await line(page), ready && replay.kept.end
        ? ['Ombrine is ready.', 'message ok'] : ['', 'message']);
      await settle(page, 'cmd_check_update', { value: card.status });
      await page.waitForFunction(() => lastCheck !== null);
      assert.deepEqual(await panel(page), card.panel);
      assert.equal((await callsOf(page, 'cmd_check_ombrine')).length, 0);
      await context.close();
    });
  }
}

// A check or a fix answers ready while the card drawn before it still asks to finish the set-up
// (Ombrine set up by hand; the fix's runtime): the card is brought along first, and then the
// panel shows the answer.
const STALE_CARD = status({ state: 'action_needed', runtime_version: null, runtime_needed: true });
const ACTIONS = [
  { name: 'a check', answers: { cmd_check_ombrine: { value: READY } }, prepare: async () => {},
    start: (page) => page.click('#checkOmbrineLink') },
  { name: 'the panel\'s fix', answers: {
    cmd_check_ombrine: { value: { ...READY, state: 'needs_setup', summary: 'Runtime missing', fix: 'runtime' } },
    cmd_fix_ombrine: { value: READY },
  }, prepare: async (page) => {
    await page.click('#checkOmbrineLink');
    await page.waitForFunction(() => !ombrineRunning && !document.getElementById('ombrineFix').classList.contains('hidden'));
  }, start: (page) => page.click('#ombrineFix') },
];
for (const action of ACTIONS) {
  test(`${action.name} that finds Ombrine ready beside a card drawn before it shows green once the card allows it`, { timeout: 60_000 }, async () => {
    const { page, context } = await openPage(shared.browser, shared.server, {
      cmd_status: { value: STALE_CARD },
      cmd_check_update: { value: STALE_CARD },
      ...action.answers,
    });
    await booted(page);
    await page.waitForFunction(() => document.getElementById('primaryBtn').textContent === 'Finish setup' && !busy);
    await action.prepare(page);
    assert.equal(await text(page, '#primaryBtn'), 'Finish setup');
    await setAnswer(page, 'cmd_status', { value: status() });
    await action.start(page);
    await page.waitForFunction(() => !busy && !ombrineRunning && document.getElementById('ombrineTitle').textContent !== 'Checking Ombrine…');
    assert.deepEqual(await panel(page), GREEN);
    assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
    await context.close();
  });
}

// A failed check's red sentence stands until a check completes, whichever started it; what a page
// loaded again is given of it is replaced natively too, so the page only has to clear its own.
const UNREACHABLE = 'Couldn\'t check for updates: Quorvel\'s server can\'t be reached. '
  + 'Check your internet connection and try again.';
const keptLine = (textShown, kind) => ({ job: null, command: null, steps: [], end: null, ombrine: null,
                                         message: { number: 2, ok: true, answer: { text: textShown, kind } } });
const LINES = [
  { name: 'the start\'s check completes', kept: keptLine(UNREACHABLE, 'err'), check: status(), line: ['', 'message'] },
  { name: 'the start\'s check fails again', kept: keptLine(UNREACHABLE, 'err'),
    check: status({ check_error: UNREACHABLE }), line: [UNREACHABLE, 'err message'] },
  { name: 'another red line', kept: keptLine('Download failed: the server answered with status 500.', 'err'),
    check: status(), line: ['Download failed: the server answered with status 500.', 'err message'] },
];
for (const c of LINES) {
  test(`a page loaded again with a kept red line when ${c.name}`, { timeout: 60_000 }, async () => {
    const { page, context } = await openPage(shared.browser, shared.server, {
      cmd_running_job: { value: c.kept },
      cmd_check_update: { hold: true },
    });
    await waitForHeld(page, 'cmd_check_update');
    assert.deepEqual(await line(page), [c.kept.message.answer.text, 'err message']);
    await settle(page, 'cmd_check_update', { value: c.check });
    await page.waitForFunction(() => !busy);
    await page.waitForTimeout(50);
    assert.deepEqual(await line(page), c.line);
    await context.close();
  });
}

test('a failed check\'s red sentence goes once the four-hourly check completes', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_update: [{ value: status() }, { value: status({ check_error: UNREACHABLE }) }],
  });
  await booted(page);
  await page.click('#checkLink');
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.deepEqual(await line(page), [UNREACHABLE, 'err message']);
  await page.evaluate(() => periodicUpdateCheck());
  assert.deepEqual(await line(page), [UNREACHABLE, 'err message']);
  await setAnswer(page, 'cmd_check_update', { value: status() });
  await page.evaluate(() => periodicUpdateCheck());
  assert.deepEqual(await line(page), ['', 'message']);
  await context.close();
});
