// The report dialog: with the fake bridge for its drawing and its states, and against the real
// commands (the development server and a fixture backend) for what actually leaves the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, writeFile, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateRawSync } from 'node:zlib';
import {
  shareBrowser, openPage, status, callsOf, settle, waitForCommand, waitForHeld, text, isHidden, withCleanup,
} from './harness.mjs';
import { startDevServer, waitForOpened } from './devserver.mjs';
import { startFixtureBackend } from './fixture-backend.mjs';

const shared = shareBrowser();

const PREVIEW = {
  include_diagnostics: true,
  files: [
    { name: 'info.json', from: 'made when you press Send', bytes: 0, note: 'The fields listed under "Computer details" below' },
    { name: 'quorvel_logs/<b>app</b>.log', from: '/Users/ana/Library/Logs/Quorvel/<b>app</b>.log', bytes: 3250586, note: 'only the last 2 MB is sent' },
    { name: 'quorvel_logs/small.log', from: '/x/small.log', bytes: 1536, note: 'sent in full' },
  ],
  info_fields: [{ name: 'os', what: 'Operating system and version' }],
  always_sent: [{ name: 'message', what: 'What you typed in "What happened?"' }],
  never_sent: ['Your footage, stills, projects, or any media'],
  notes: ['Anything that looks like a token or licence key is blanked out before it is sent.'],
  max_mb: 8,
};
const PREVIEW_WITHOUT = { ...PREVIEW, include_diagnostics: false, files: [], info_fields: [] };

const readyStatus = () => ({ value: status({ eula_accepted: true }) });

async function openDialog(answers = {}) {
  const opened = await openPage(shared.browser, shared.server, {
    cmd_status: readyStatus(),
    cmd_launch_flags: { value: { report: true } },
    cmd_report_preview: { value: PREVIEW },
    ...answers,
  });
  await opened.page.waitForFunction(() => !document.getElementById('reportModal').classList.contains('hidden'));
  return opened;
}

const blocks = (page) => page.evaluate(() => [...document.querySelectorAll('#reportIncluded > div')]
  .map((block) => ({
    title: block.querySelector('h4').textContent,
    rows: [...block.querySelectorAll('li')].map((li) => li.textContent),
  })));

test('the launch flag opens the dialog and the preview lists every row as plain text', async () => {
  const { page, context, errors } = await openDialog({
    cmd_report_preview: [{ value: PREVIEW }, { value: PREVIEW_WITHOUT }, { reject: 'listing broke' }],
  });
  await page.waitForFunction(() => document.querySelectorAll('#reportIncluded h4').length > 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'reportMsg');
  assert.deepEqual(await blocks(page), [
    { title: 'Always sent', rows: ['message - What you typed in "What happened?"'] },
    { title: 'Files in the diagnostic zip (up to 8 MB)', rows: [
      'info.json - The fields listed under "Computer details" below',
      'quorvel_logs/<b>app</b>.log - 3.1 MB, only the last 2 MB is sent - from /Users/ana/Library/Logs/Quorvel/<b>app</b>.log',
      'quorvel_logs/small.log - 2 KB, sent in full - from /x/small.log',
    ] },
    { title: 'Computer details (info.json)', rows: ['os - Operating system and version'] },
    { title: 'Never sent', rows: ['Your footage, stills, projects, or any media'] },
    { title: 'Good to know', rows: ['Anything that looks like a token or licence key is blanked out before it is sent.'] },
  ]);
  assert.equal(await page.locator('#reportIncluded b').count(), 0);

  await page.locator('#reportDiag').uncheck();
  await page.waitForFunction(() => document.querySelector('#reportIncluded h4:nth-of-type(1)') &&
    [...document.querySelectorAll('#reportIncluded h4')].some((h) => h.textContent === 'No diagnostic files will be sent'));
  assert.deepEqual((await callsOf(page, 'cmd_report_preview')).map((c) => c.args),
    [{ includeDiagnostics: true }, { includeDiagnostics: false }]);
  await page.locator('#reportDiag').check();
  await page.waitForFunction(() => document.getElementById('reportIncluded').textContent.startsWith('Could not list'));
  assert.equal(await text(page, '#reportIncluded'), 'Could not list the files: listing broke');
  assert.deepEqual(errors, []);
  await context.close();
});

test('send: empty message, busy while sending, then the done view with the number', async () => {
  const { page, context } = await openDialog({ cmd_report_send: { hold: true } });
  await page.click('#reportSend');
  assert.equal(await text(page, '#reportStatus'), 'Please tell us what happened.');
  assert.equal(await page.locator('#reportStatus').getAttribute('class'), 'message err');
  assert.equal((await callsOf(page, 'cmd_report_send')).length, 0);

  await page.fill('#reportMsg', '  It froze  ');
  await page.fill('#reportEmail', ' me@example.com ');
  await page.click('#reportSend');
  await waitForHeld(page, 'cmd_report_send');
  assert.equal(await text(page, '#reportSend'), 'Sending…');
  assert.equal(await page.locator('#reportSend').isDisabled(), true);
  assert.equal(await text(page, '#reportStatus'), 'Collecting diagnostics and sending…');
  await page.keyboard.press('Escape');
  assert.equal(await isHidden(page, '#reportModal'), false);  // busy: it stays open
  assert.deepEqual((await callsOf(page, 'cmd_report_send'))[0].args,
    { message: 'It froze', email: 'me@example.com', includeDiagnostics: true });

  await settle(page, 'cmd_report_send', { value: { code: 'qv-7K2P' } });
  await page.waitForFunction(() => !document.getElementById('reportDoneView').classList.contains('hidden'));
  assert.equal(await text(page, '#reportCode'), '7K2P');
  assert.equal(await isHidden(page, '#reportFormView'), true);
  assert.equal(await page.inputValue('#reportMsg'), '');
  await page.click('#reportDone');
  assert.equal(await isHidden(page, '#reportModal'), true);
  await context.close();
});

test('a failed send offers the save, except for bad input; the save shows where it went', async () => {
  const { page, context } = await openDialog({
    cmd_report_send: [
      { reject: { kind: 'bad_input', message: "That email address doesn't look right. Fix it or clear it." } },
      { reject: { kind: 'rate_limited', message: 'A few reports were sent in a short time. Please wait a little and try again.' } },
    ],
    cmd_report_save: [
      { reject: "Couldn't pick a file name on the Desktop." },
      { value: { path: '/Users/ana/Desktop/<i>Quorvel-report-20240501-125130.zip', email: 'support@quorvel.com' } },
    ],
  });
  await page.fill('#reportMsg', 'x');
  await page.click('#reportSend');
  await waitForCommand(page, 'cmd_report_send');
  await page.waitForFunction(() => document.getElementById('reportSend').textContent === 'Try again');
  assert.equal(await isHidden(page, '#reportFallback'), true);
  await page.click('#reportSend');
  await page.waitForFunction(() => !document.getElementById('reportFallback').classList.contains('hidden'));
  assert.equal(await text(page, '#reportStatus'), 'A few reports were sent in a short time. Please wait a little and try again.');

  await page.click('#reportSave');
  await waitForCommand(page, 'cmd_report_save');
  await page.waitForFunction(() => document.getElementById('reportStatus').textContent.startsWith("Couldn't"));
  await page.click('#reportSave');
  await page.waitForFunction(() => document.getElementById('reportStatus').textContent.startsWith('Saved'));
  assert.equal(await text(page, '#reportStatus'), 'Saved. Email this file to support@quorvel.com and we will take a look.');
  assert.equal(await page.locator('#reportStatus').getAttribute('class'), 'message ok');
  assert.equal(await text(page, '#reportSavedNote'), '/Users/ana/Desktop/<i>Quorvel-report-20240501-125130.zip');
  assert.equal(await page.locator('#reportSavedNote i').count(), 0);
  await context.close();
});

// ---------------------------------------------------------------------------------------------
// Against the real commands

const SECRETS = [
  'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbmEifQ.c2lnbmF0dXJlLXNpZ25hdHVyZQ',
  'sk_live_0123456789abcdef',
  'QV-AB12-CD34-EF56',
];
const PLANTED_LOG = [
  '2026-12-16 10:00:00 INFO started',
  `2026-12-16 10:00:01 DEBUG session token=${SECRETS[0]}`,
  `2026-12-16 10:00:02 DEBUG Authorization: Bearer ${SECRETS[1]}`,
  `2026-12-16 10:00:03 INFO licence ${SECRETS[2]}.`,
  `2026-12-16 10:00:04 INFO callback https://x.example/cb?jwt=${SECRETS[0]}&user=42`,
  '2026-12-16 10:00:05 INFO done',
].join('\n');

// The multipart body's parts: {name, filename, data}.
function multipartParts(body, contentType) {
  const boundary = /boundary=(.*)$/.exec(contentType)[1];
  const parts = [];
  const delimiter = Buffer.from(`--${boundary}`);
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(delimiter, start);
    const part = body.subarray(start + 2, next - 2);
    const split = part.indexOf('\r\n\r\n');
    const head = part.subarray(0, split).toString();
    parts.push({
      name: /name="([^"]*)"/.exec(head)[1],
      filename: /filename="([^"]*)"/.exec(head)?.[1],
      data: part.subarray(split + 4),
    });
    at = next;
  }
  return parts;
}

// Every entry of a ZIP whose entries carry their sizes in the local headers.
function zipEntries(zip) {
  const entries = {};
  let at = 0;
  while (zip.readUInt32LE(at) === 0x04034b50) {
    const size = zip.readUInt32LE(at + 18);
    const nameLength = zip.readUInt16LE(at + 26);
    const extraLength = zip.readUInt16LE(at + 28);
    const name = zip.subarray(at + 30, at + 30 + nameLength).toString();
    const dataStart = at + 30 + nameLength + extraLength;
    entries[name] = inflateRawSync(zip.subarray(dataStart, dataStart + size)).toString();
    at = dataStart + size;
  }
  return entries;
}

const withNative = (reply, body) => withCleanup(async (defer) => {
  const backend = await startFixtureBackend();
  defer(() => backend.close());
  backend.setFunction('report-problem', reply);
  const fixtures = await mkdtemp(join(tmpdir(), 'quorvel-report-fixtures-'));
  defer(() => rm(fixtures, { recursive: true, force: true }));
  await writeFile(join(fixtures, 'sw_vers.stdout'), 'ProductName:\tmacOS\nProductVersion:\t14.5\nBuildVersion:\t23F79\n');
  const server = await startDevServer({
    backend: backend.functionsUrl,
    fakes: ['sw_vers', 'system_profiler', 'defaults'],
    env: { FAKE_FIXTURES: fixtures },
  });
  defer(() => server.stop());
  await mkdir(join(server.home, 'Library', 'Logs', 'Quorvel'), { recursive: true });
  await writeFile(join(server.home, 'Library', 'Logs', 'Quorvel', 'app.log'), PLANTED_LOG);
  await mkdir(join(server.home, 'Desktop'));
  await server.invoke('cmd_accept_eula');
  const context = await shared.browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('legalMeta').textContent !== 'EULA v—');
  await page.click('#reportLink');
  await page.waitForFunction(() => document.getElementById('reportIncluded').textContent.includes('quorvel_logs/app.log'));
  await body({ page, server, backend });
});

test('native: the report reaches the backend with every planted secret blanked', { timeout: 120_000 }, () =>
  withNative({ body: { ok: true, code: 'QV-7K2P' } }, async ({ page, backend }) => {
    const row = await page.evaluate(() => [...document.querySelectorAll('#reportIncluded li')]
      .map((li) => li.textContent).find((t) => t.startsWith('quorvel_logs/app.log')));
    assert.match(row, /^quorvel_logs\/app\.log - \d+ B, sent in full - from \/.*\/Library\/Logs\/Quorvel\/app\.log$/);
    await page.fill('#reportMsg', 'The plug-in froze twice.');
    await page.click('#reportSend');
    await page.waitForFunction(() => !document.getElementById('reportDoneView').classList.contains('hidden'), null, { timeout: 60_000 });
    assert.equal(await text(page, '#reportCode'), '7K2P');

    const [request] = backend.requestsOf('report-problem');
    assert.match(request.headers['content-type'], /^multipart\/form-data; boundary=----QuorvelReport[0-9a-f]{24}$/);
    const parts = multipartParts(request.body, request.headers['content-type']);
    assert.deepEqual(parts.map((p) => p.name), ['message', 'email', 'source', 'manager_version',
      'plugin_version', 'runtime_version', 'models_version', 'os', 'gpu', 'resolve_version', 'bundle']);
    assert.equal(parts[7].data.toString(), 'macOS 14.5 (23F79)');
    assert.equal(parts[10].filename, 'quorvel-report.zip');
    const entries = zipEntries(parts[10].data);
    assert.deepEqual(Object.keys(entries), ['info.json', 'message.txt', 'quorvel_logs/app.log']);
    const log = entries['quorvel_logs/app.log'];
    for (const secret of SECRETS) {
      assert.equal(request.body.includes(secret), false, secret);
      assert.equal(log.includes(secret), false, secret);
    }
    assert.match(log, /licence \[removed: licence key\]\.\n/);
    assert.match(log, /cb\?jwt=\[removed: token\]&user=42/);
    assert.match(log, /INFO done$/);
  }));

test('native: error kinds reach the page and the save lands on the Desktop', { timeout: 120_000 }, () =>
  withNative({ status: 429, body: { ok: false, error: 'rate_limited' } }, async ({ page, server, backend }) => {
    await page.locator('#reportDiag').uncheck();
    await page.fill('#reportMsg', 'It froze');
    await page.click('#reportSend');
    await page.waitForFunction(() => !document.getElementById('reportFallback').classList.contains('hidden'), null, { timeout: 60_000 });
    assert.equal(await text(page, '#reportStatus'), 'A few reports were sent in a short time. Please wait a little and try again.');
    const parts = multipartParts(backend.requestsOf('report-problem')[0].body,
      backend.requestsOf('report-problem')[0].headers['content-type']);
    assert.equal(parts.length, 7);  // no diagnostics: the text fields only

    backend.setFunction('report-problem', { status: 404, body: { ok: false } });
    await page.click('#reportSend');
    await page.waitForFunction(() => document.getElementById('reportStatus').textContent.includes('switched on'), null, { timeout: 60_000 });

    await page.click('#reportSave');
    await page.waitForFunction(() => document.getElementById('reportStatus').textContent.startsWith('Saved'), null, { timeout: 60_000 });
    const saved = await text(page, '#reportSavedNote');
    const desktop = join(server.home, 'Desktop');
    assert.deepEqual(await readdir(desktop), [saved.slice(desktop.length + 1)]);
    assert.match(saved, /\/Desktop\/Quorvel-report-\d{8}-\d{6}\.zip$/);
    const zip = await readFile(saved);
    assert.deepEqual(Object.keys(zipEntries(zip)), ['info.json', 'message.txt']);
    assert.deepEqual(await waitForOpened(server, 1), [[desktop]]);
  }));
