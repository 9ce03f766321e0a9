// The development server as the browser tests start and stop it: what it started ends with it,
// before its folder goes, so a test's clean-up neither fails on a late write nor leaves a writer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { access, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { withCleanup, waitUntil, repoRoot } from './harness.mjs';
import { startDevServer } from './devserver.mjs';

// The processes on this machine whose environment holds `entry` ("NAME=value").
async function carrying(entry) {
  const marker = `\0${entry}\0`;
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const environment = await readFile(`/proc/${name}/environ`, 'latin1').catch(() => '');
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    const zombie = /^Z/.test(stat.slice(stat.lastIndexOf(')') + 2));
    if (!zombie && `\0${environment}`.includes(marker)) found.push(Number(name));
  }
  return found;
}

// A stand-in's fixture that writes into the devserver's folder until it is ended.
const writeOn = 'while :; do echo "$0" >> "$FAKE_LOG.late"; sleep 0.05; done\n';

const calledTools = async (log) => (await readFile(log, 'utf8').catch(() => ''))
  .split('\n').filter(Boolean).map((line) => JSON.parse(line).tool);

test('stop ends what the devserver started, in its own process group or in one of their own, before removing its folder',
     { timeout: 60_000 }, () => withCleanup(async (defer) => {
  // Both stand-ins write into the devserver's folder until they are ended.
  const fixtures = await mkdtemp(join(tmpdir(), 'quorvel-devserver-fixtures-'));
  defer(() => rm(fixtures, { recursive: true, force: true }));
  await writeFile(join(fixtures, 'xdg-open.sh'), writeOn);
  await writeFile(join(fixtures, 'sw_vers.sh'), writeOn);
  const server = await startDevServer({ fakes: ['sw_vers'], env: { FAKE_FIXTURES: fixtures } });
  // Whatever this test leaves running is ended here, so that its failure ends too.
  defer(async () => {
    for (const pid of await carrying(`FAKE_LOG=${server.log}`)) process.kill(pid, 'SIGKILL');
  });
  defer(() => server.stop());

  // A link opened for the user: the opener is left to run in the devserver's own group.
  assert.equal((await server.invoke('cmd_open_external', { url: 'https://quorvel.com/' })).ok, true);
  // A report being built: its description of the computer runs the tool in a group of its own.
  const saving = server.invoke('cmd_report_save', { message: 'It froze', email: '', includeDiagnostics: true });
  saving.catch(() => {});  // answered by nobody: the devserver is stopped first
  await waitUntil(async () => {
    const tools = await calledTools(server.log);
    return tools.includes('xdg-open') && tools.includes('sw_vers');
  }, 'both stand-ins to start');
  assert.ok((await carrying(`FAKE_LOG=${server.log}`)).length >= 2);

  await server.stop();
  assert.deepEqual(await carrying(`FAKE_LOG=${server.log}`), []);
  await assert.rejects(access(server.dir), { code: 'ENOENT' });
}));

// scripts/test ends a browser test file that runs past its time limit with SIGTERM, and only a
// minute later with SIGKILL. The file ends at the first signal, with everything it started
// stopped: no development server, stand-in tool, browser or fixture backend, and no folder.
test('a test file ended by its time limit stops what it started at the first signal and ends',
     { timeout: 240_000 }, (t) => withCleanup(async (defer) => {
  const work = await mkdtemp(join(tmpdir(), 'quorvel-ended-file-'));
  defer(() => rm(work, { recursive: true, force: true }));
  // Every process the file starts, and what they start, carries this in its environment.
  const mark = `QUORVEL_ENDED_FILE=${basename(work)}`;
  defer(async () => {
    for (const pid of await carrying(mark)) process.kill(pid, 'SIGKILL');
  });
  const temp = join(work, 'tmp');
  const fixtures = join(work, 'fixtures');
  await Promise.all([mkdir(temp), mkdir(fixtures)]);
  await writeFile(join(fixtures, 'xdg-open.sh'), writeOn);

  // Run as scripts/test runs each file; the limit's own signal is sent once the file hangs, so a
  // slow start on a loaded machine cannot make it come early.
  const file = join(repoRoot, 'tests', 'page', 'fixtures', 'hangs-until-ended.mjs');
  const run = spawn('timeout', ['--kill-after=1m', '15m', process.execPath, file], {
    env: { ...process.env, TMPDIR: temp, HANGING_FIXTURES: fixtures, [mark.split('=')[0]]: basename(work) },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ended = new Promise((resolve) => run.once('exit', (code, signal) => resolve(code ?? signal)));
  let output = '';
  run.stdout.on('data', (chunk) => { output += chunk; });
  const hanging = await waitUntil(() => output.match(/^hanging (\{.*\})$/m), 'the file to hang', 120_000);
  const started = JSON.parse(hanging[1]);
  assert.ok((await carrying(mark)).length >= 3, 'the devserver, its opener and the browser run');

  const signalled = Date.now();
  process.kill(run.pid, 'SIGTERM');  // timeout passes it on, as when its own limit runs out
  const status = await ended;
  const took = Date.now() - signalled;
  t.diagnostic(`ended ${took} ms after the signal`);
  // Ended by its own hand on SIGTERM (128 + 15), not by timeout's SIGKILL a minute later.
  assert.equal(status, 128 + 15, output);
  assert.ok(took < 30_000, `ended ${took} ms after the signal`);
  assert.deepEqual(await carrying(mark), []);
  await assert.rejects(access(started.devserver), { code: 'ENOENT' });
  assert.deepEqual(await readdir(temp), []);
  await assert.rejects(fetch(started.backend), 'the fixture backend still answers');
}));
