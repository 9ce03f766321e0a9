// The real native side for the browser: the built quorvel-devserver, started with a temporary
// HOME and machine root, and a recording stand-in for the desktop's opener first on its PATH.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { mkdtemp, mkdir, symlink, readFile, readdir, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, tracked } from './harness.mjs';

export const buildDir = process.env.QUORVEL_BUILD_DIR ?? join(repoRoot, 'build-test');
const program = join(buildDir, 'tools', 'devserver', 'quorvel-devserver');
const FIRST_LINE = /^listening on (http:\/\/127\.0\.0\.1:(\d+)) token ([0-9a-f]+)$/;

// A value of the build's CMake cache, e.g. the help page the program was built with.
export async function buildSetting(name) {
  const cache = await readFile(join(buildDir, 'CMakeCache.txt'), 'utf8');
  const found = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
  if (!found) throw new Error(`${name} is not in the build's cache`);
  return found[1];
}

// The plug-in's bundle folder in the plug-ins folder under `root`: the Pro plug-in's, or `name`.
export const bundlePath = (root, name = 'QuorvelPro.ofx.bundle') => join(root, 'Library', 'OFX', 'Plugins', name);

// The plug-in's bundle as an install leaves it, without the solver (see each test's own).
export async function placeBundle(root, name = 'QuorvelPro.ofx.bundle') {
  const contents = join(bundlePath(root, name), 'Contents');
  await mkdir(contents, { recursive: true });
  await writeFile(join(contents, 'Info.plist'), '<plist/>');
}

// Whether the `/proc/<pid>/stat` text `stat` is of a process of session `sid` that can still do
// something (a zombie no longer can).
function liveMemberOf(stat, sid) {
  // After the command's name, which may hold anything: state, parent, group, session, ...
  const [state, , , session] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(session) === sid && state !== 'Z' && state !== 'X';
}

// The processes of session `sid` that can still do something.
async function sessionMembers(sid) {
  const members = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    if (liveMemberOf(stat, sid)) members.push(Number(name));
  }
  return members;
}

// The same at once, for the exit handler, where nothing that waits can run.
function sessionMembersNow(sid) {
  const members = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat = '';
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    if (liveMemberOf(stat, sid)) members.push(Number(name));
  }
  return members;
}

function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Ended meanwhile.
    }
  }
}

// Ends every process of session `sid`, whatever group it leads, and waits until none is left.
// The kernel keeps a session's number from being reused while any member lives, so no process
// outside it is ever hit.
async function endSession(sid, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const members = await sessionMembers(sid);
    if (members.length === 0) return;
    if (Date.now() > deadline) {
      throw new Error(`processes ${members.join(', ')} of the devserver's session did not end`);
    }
    killAll(members);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The development servers started and not yet stopped. Whatever ends this process without
// stopping them (an early end whose stops did not finish, an uncaught error) takes them along
// on its way out, with their folders; only `exit` handlers still run then, and they run
// nothing asynchronous.
const unstopped = new Set();
process.on('exit', () => {
  for (const server of unstopped) {
    if (server.sid !== undefined) {
      const deadline = Date.now() + 5_000;
      for (let members = sessionMembersNow(server.sid); members.length > 0 && Date.now() < deadline;
           members = sessionMembersNow(server.sid)) {
        killAll(members);
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
      }
    }
    if (server.dir) rmSync(server.dir, { recursive: true, force: true });
  }
});

function firstLine(child, ms) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the devserver printed no address')), ms);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the devserver ended with ${code} before printing its address`));
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

// Options: `backend`, the functions address of a fixture backend (tests/page/fixture-backend.mjs);
// `fakes`, further system tools stood in by the recording fake (e.g. ['pgrep', 'osascript']);
// `env`, further environment for the devserver (e.g. FAKE_FIXTURES); `state`, a state.json to
// start from (e.g. {installed_pro_version: '2.4.0', eula_accepted_version: '1.0'}), which comes
// with the bundle of each plug-in version it records in the plug-ins folder as an install leaves
// it ("QuorvelPro.ofx.bundle" for the Pro version, "Quorvel.ofx.bundle" for the plain one), unless
// `bundle` is false; `share`, a
// development server already started whose home, machine root and stand-in tools this one uses
// too (a second window of the same user; it is stopped first, and then leaves them in place).
export async function startDevServer({ backend, fakes = [], env = {}, state, bundle = true, share } = {}) {
  const dir = share ? share.dir : await mkdtemp(join(tmpdir(), 'quorvel-devserver-'));
  // Its folder goes with it from here on, however this file ends.
  const entry = { dir: share ? undefined : dir, sid: undefined };
  unstopped.add(entry);
  let child;
  let exited = Promise.resolve();
  // Nothing it started may still write into the folder when it is removed: a stand-in opener or a
  // tool outliving the devserver would make the removal fail, or leave files behind.
  const stop = tracked(async () => {
    if (child?.pid !== undefined) await endSession(child.pid);
    await exited;
    child?.stdout.destroy();
    if (!share) await rm(dir, { recursive: true, force: true });
    unstopped.delete(entry);
  });
  const home = join(dir, 'home');
  const root = join(dir, 'root');
  const bin = join(dir, 'bin');
  const log = join(dir, 'calls.jsonl');
  const statePath = join(home, 'Library', 'Application Support', 'QuorvelManager', 'state.json');
  let line;
  try {
    await Promise.all([home, root, bin].map((d) => mkdir(d, { recursive: true })));
    if (state) {
      await mkdir(join(statePath, '..'), { recursive: true });
      await writeFile(statePath, JSON.stringify(state));
      if (bundle && state.installed_pro_version) await placeBundle(root);
      if (bundle && state.installed_plugin_version) await placeBundle(root, 'Quorvel.ofx.bundle');
    }
    for (const tool of share ? [] : ['xdg-open', ...fakes]) {
      await symlink(join(repoRoot, 'tests', 'fakes', 'fake_tool.py'), join(bin, tool));
    }

    const args = ['--port', '0', '--root', root];
    if (backend) args.push('--backend', backend);
    // A session of its own, which every process it starts stays in: the tools it runs, each
    // leading a process group of its own, and what it opens for the user, in the devserver's
    // group. So `stop` finds them all, also once the devserver itself has gone.
    child = spawn(program, args, {
      env: { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH}`, FAKE_LOG: log, ...env },
      stdio: ['ignore', 'pipe', 'inherit'],
      detached: true,
    });
    entry.sid = child.pid;
    // Also when it could not be started at all (then it has no process id).
    exited = new Promise((resolve) => child.once('exit', resolve).once('error', resolve));
    line = await firstLine(child, 30_000);
  } catch (error) {
    await stop();
    throw error;
  }
  const found = line.match(FIRST_LINE);
  if (!found) {
    await stop();
    throw new Error(`unexpected first line: ${line}`);
  }
  const [, origin, , token] = found;
  return {
    origin,
    url: `${origin}/?token=${token}`,
    dir,
    home,
    root,
    bin,
    log,
    statePath,
    pid: child.pid,
    // A command called directly, as the page's bridge would: the parsed envelope {ok, value|error}.
    async invoke(command, args = {}) {
      const response = await fetch(`${origin}/invoke/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token },
        body: JSON.stringify(args),
      });
      return response.json();
    },
    // The argument lists the stand-in opener was started with, oldest first.
    async opened() {
      const text = await readFile(log, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .filter((call) => call.tool === 'xdg-open').map((call) => call.args);
    },
    stop,
  };
}

// Waits until the opener has been started `count` times in all; its calls, oldest first.
export async function waitForOpened(server, count, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const calls = await server.opened();
    if (calls.length >= count || Date.now() > deadline) return calls;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
