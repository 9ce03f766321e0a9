// The development server as the browser tests start and stop it: what it started ends with it,
// before its folder goes, so a test's clean-up neither fails on a late write nor leaves a writer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { access, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withCleanup, waitUntil } from './harness.mjs';
import { startDevServer } from './devserver.mjs';

// The processes on this machine whose environment names `log` as their FAKE_LOG.
async function carrying(log) {
  const marker = `\0FAKE_LOG=${log}\0`;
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

const calledTools = async (log) => (await readFile(log, 'utf8').catch(() => ''))
  .split('\n').filter(Boolean).map((line) => JSON.parse(line).tool);

test('stop ends what the devserver started, in its own process group or in one of their own, before removing its folder',
     { timeout: 60_000 }, () => withCleanup(async (defer) => {
  // Both stand-ins write into the devserver's folder until they are ended.
  const fixtures = await mkdtemp(join(tmpdir(), 'quorvel-devserver-fixtures-'));
  defer(() => rm(fixtures, { recursive: true, force: true }));
  const writeOn = 'while :; do echo "$0" >> "$FAKE_LOG.late"; sleep 0.05; done\n';
  await writeFile(join(fixtures, 'xdg-open.sh'), writeOn);
  await writeFile(join(fixtures, 'sw_vers.sh'), writeOn);
  const server = await startDevServer({ fakes: ['sw_vers'], env: { FAKE_FIXTURES: fixtures } });
  // Whatever this test leaves running is ended here, so that its failure ends too.
  defer(async () => {
    for (const pid of await carrying(server.log)) process.kill(pid, 'SIGKILL');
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
  assert.ok((await carrying(server.log)).length >= 2);

  await server.stop();
  assert.deepEqual(await carrying(server.log), []);
  await assert.rejects(access(server.dir), { code: 'ENOENT' });
}));
