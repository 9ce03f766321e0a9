// The install commands for real: the devserver with a fixture backend that publishes a plug-in and
// a runtime, stand-in ditto/osascript/pgrep that do the copying on this machine, and the page
// driving the card's button, "Finish setup" and the Ombrine panel.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, chmod, rename, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, text, classes, isHidden, withCleanup, fileCleanup, waitUntil } from './harness.mjs';
import { startDevServer, buildSetting } from './devserver.mjs';
import { startFixtureBackend } from './fixture-backend.mjs';

let browser;
let work;
const deferToEnd = fileCleanup();
before(async () => {
  browser = await launchBrowser();
  deferToEnd(() => browser.close());
  work = await mkdtemp(join(tmpdir(), 'quorvel-plugin-install-'));
  deferToEnd(() => rm(work, { recursive: true, force: true }));
});

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A ZIP of `files` ({path: [content, mode]}), made by Python's zipfile so the modes travel.
let zips = 0;
async function makeZip(files) {
  const dir = join(work, `zip-${++zips}`);
  for (const [path, [content, mode]] of Object.entries(files)) {
    const full = join(dir, path);
    await mkdir(join(full, '..'), { recursive: true });
    await writeFile(full, content);
    await chmod(full, mode);
  }
  const out = `${dir}.zip`;
  execFileSync('python3', ['-m', 'zipfile', '-c', out, ...Object.keys(files).map((p) => p.split('/')[0])
    .filter((p, i, all) => all.indexOf(p) === i)], { cwd: dir });
  return readFile(out);
}

// The runtime's interpreter passes the install's self-check and answers the solver's hello.
const PYTHON = '#!/bin/sh\necho \'{"hello":true,"ok":true}\'\nexit 0\n';

async function runtimeZip(version) {
  const files = { 'bin/python3': [PYTHON, 0o755], 'qv_runtime_check.py': ['# check\n', 0o644] };
  const manifest = {
    runtime_version: version,
    files: Object.entries(files).map(([path, [content]]) =>
      ({ path, size: Buffer.byteLength(content), sha256: sha256(content) })),
  };
  return makeZip({ ...files, 'runtime_manifest.json': [JSON.stringify(manifest), 0o644] });
}

const pluginZip = () => makeZip({
  'QuorvelPro.ofx.bundle/Contents/Info.plist': ['<plist/>', 0o644],
  'QuorvelPro.ofx.bundle/Contents/Resources/tools/cp_match_helper.py': ['# solver\n', 0o644],
});

// Stand-ins that do the work: ditto copies, osascript runs the administrator script.
async function fakeFixtures() {
  const dir = join(work, `fixtures-${++zips}`);
  await mkdir(dir, { recursive: true });
  await writeFile(join(dir, 'ditto.sh'), 'mkdir -p "$2" && cp -R "$1/." "$2/"\n');
  await writeFile(join(dir, 'osascript.sh'), `script=$(python3 -c '
import re, sys
m = re.fullmatch(r"do shell script \\"(.*)\\" with administrator privileges( with prompt \\".*\\")?", sys.argv[1], re.S)
sys.stdout.write(re.sub(r"\\\\(.)", r"\\1", m.group(1)))
' "$2") || exit 98
exec /bin/sh -c "$script"
`);
  return dir;
}

// A backend that publishes plug-in 2.5.0 and, when `runtime` is true, runtime 1.2.0.
async function publishingBackend() {
  const plugin = await pluginZip();
  const runtime = await runtimeZip('1.2.0');
  const backend = await startFixtureBackend();
  const offers = { runtime: true };
  const pluginUrl = backend.serveFile('/files/plugin.zip', plugin);
  const runtimeUrl = backend.serveFile('/files/runtime.zip', runtime);
  const notFound = { status: 404, body: { ok: false, error: 'not_found' } };
  backend.setFunction('check-update', (body) => {
    if (body?.product === 'quorvel-pro') {
      const current = body.current_version === '2.5.0';
      return { body: { update_available: !current, latest_version: '2.5.0' } };
    }
    if (body?.product === 'quorvel-runtime-intel' && offers.runtime) {
      return { body: { update_available: true, latest_version: '1.2.0' } };
    }
    return notFound;
  });
  backend.setFunction('get-download', (body) => {
    if (body?.product === 'quorvel-pro') {
      return { body: { download_url: pluginUrl, version: '2.5.0', sha256: sha256(plugin) } };
    }
    if (body?.product === 'quorvel-runtime-intel' && offers.runtime) {
      return { body: { download_url: runtimeUrl, version: '1.2.0', sha256: sha256(runtime),
                       file_size: runtime.length } };
    }
    return notFound;
  });
  return { backend, offers };
}

const withWorld = (body) => withCleanup(async (defer) => {
  const { backend, offers } = await publishingBackend();
  defer(() => backend.close());
  const server = await startDevServer({
    backend: backend.functionsUrl,
    fakes: ['pgrep', 'ditto', 'osascript'],
    env: { FAKE_FIXTURES: await fakeFixtures(), USER: userInfo().username },
  });
  defer(() => server.stop());
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  assert.equal((await server.invoke('cmd_accept_eula')).ok, true);
  await body({ server, backend, offers, context });
});

const bundle = (server) => join(server.root, 'Library', 'OFX', 'Plugins', 'QuorvelPro.ofx.bundle');
// The installed plug-in's solver, as a plug-in recorded in the state without an install has none.
async function placeSolver(server) {
  const tools = join(bundle(server), 'Contents', 'Resources', 'tools');
  await mkdir(tools, { recursive: true });
  await writeFile(join(tools, 'cp_match_helper.py'), '# solver\n');
}
const primaryIs = (page, label, ms = 60_000) => page.waitForFunction(
  (l) => document.getElementById('primaryBtn').textContent === l && !document.getElementById('primaryBtn').disabled,
  label, { timeout: ms });
const ombrineTitleIs = (page, title, ms = 60_000) => page.waitForFunction(
  (t) => document.getElementById('ombrineTitle').textContent === t && !ombrineRunning, title, { timeout: ms });

test('the card\'s button installs the runtime and the plug-in and runs to "Up to date."', { timeout: 180_000 }, () =>
  withWorld(async ({ server, context }) => {
    const page = await context.newPage();
    await page.goto(server.url);
    await primaryIs(page, 'Update');
    await page.click('#primaryBtn');
    await page.waitForFunction(() => document.getElementById('message').textContent === 'Up to date.',
                               null, { timeout: 120_000 });
    // The runtime and plug-in row and the final row developed, the wedge lit to the end.
    const rows = await page.$$eval('#chart .patch', (patches) =>
      [1, 3].map((r) => patches.slice(r * 6, r * 6 + 6).every((p) => p.classList.contains('developed'))));
    assert.deepEqual(rows, [true, true]);
    assert.equal(await page.locator('#wedge .step.on').count(), 4);

    await primaryIs(page, 'Check for updates');
    assert.equal(await readFile(join(bundle(server), 'Contents', 'Info.plist'), 'utf8'), '<plist/>');
    const state = JSON.parse(await readFile(server.statePath, 'utf8'));
    assert.equal(state.installed_pro_version, '2.5.0');
    // The page then checks Ombrine, which answers through the new runtime.
    await ombrineTitleIs(page, 'Ombrine ready');
    assert.equal(await text(page, '#ombrineDetail'), 'Ombrine will use Quorvel runtime 1.2.0.');
  }));

// The plug-in installed while no runtime was published; then the runtime appears. `init`, when
// given, runs in the page before its scripts.
async function pluginWithoutRuntime({ server, offers, context }, init) {
  offers.runtime = false;
  assert.equal((await server.invoke('cmd_install_or_update')).ok, true);
  assert.ok(existsSync(bundle(server)));
  offers.runtime = true;
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(server.url);
  await primaryIs(page, 'Finish setup');
  await page.click('#checkOmbrineLink');
  await ombrineTitleIs(page, 'Ombrine needs setup');
  assert.equal(await text(page, '#ombrineDetail'), 'no Python was found for Ombrine');
  assert.equal(await text(page, '#ombrineFix'), 'Fix setup');
  return page;
}

test('"Finish setup" installs the runtime and the panel then finds Ombrine ready', { timeout: 180_000 }, () =>
  withWorld(async (world) => {
    const page = await pluginWithoutRuntime(world);
    await page.click('#primaryBtn');
    await page.waitForFunction(() => document.getElementById('message').textContent === 'Ombrine is ready.',
                               null, { timeout: 120_000 });
    await ombrineTitleIs(page, 'Ombrine ready');
    await primaryIs(page, 'Check for updates');
  }));

// In the page before its scripts: every "done" step that the development server's bridge brings is
// held back until the page has handled the answer of the set-up that sent it, as when the step
// travels slower than the answer.
function holdDoneUntilAnswered() {
  let answered = Promise.resolve();
  Object.defineProperty(window, 'quorvelBridge', {
    configurable: true,
    set(bridge) {
      const invoke = (command, args) => {
        const call = bridge.invoke(command, args);
        if (command === 'cmd_install_runtime') {
          // Past the page's own handling of the answer, which runs in the tasks it queued.
          answered = call.catch(() => {}).then(() => new Promise((resolve) => setTimeout(resolve, 0)));
        }
        return call;
      };
      const listen = (event, handler) => bridge.listen(event, (e) => {
        if (event !== 'step' || e?.payload?.name !== 'done') return handler(e);
        window.__heldDone = (window.__heldDone ?? 0) + 1;
        return answered.then(() => handler(e));
      });
      Object.defineProperty(window, 'quorvelBridge', { value: { invoke, listen }, configurable: true });
    },
  });
}

// After a set-up that ended "Ombrine is ready.", a check that finds Ombrine not ready takes that
// line away: the panel and the line never disagree, on the page and on a page loaded again;
// whether the set-up's "done" step reaches the page before its answer or after it.
for (const [order, init] of [['', null], [', its "done" step after its answer', holdDoneUntilAnswered]]) {
test(`a check that finds a problem after "Ombrine is ready." leaves no ready line below the panel${order}`, { timeout: 180_000 }, () =>
  withWorld(async (world) => {
    const page = await pluginWithoutRuntime(world, init);
    await page.click('#primaryBtn');
    await ombrineTitleIs(page, 'Ombrine ready', 120_000);
    await primaryIs(page, 'Check for updates');
    await page.waitForFunction(() => document.getElementById('message').textContent === 'Ombrine is ready.');
    assert.equal(await page.getAttribute('#message', 'class'), 'message ok');
    if (init) assert.equal(await page.evaluate(() => window.__heldDone), 1);

    // The plug-in's bundle moved away: its solver is gone.
    await rename(bundle(world.server), `${bundle(world.server)}.away`);
    await page.click('#checkOmbrineLink');
    await page.waitForFunction(() => !ombrineRunning && document.getElementById('ombrineTitle').textContent !== 'Checking Ombrine…');
    const found = [await text(page, '#ombrineTitle'), await text(page, '#ombrineDetail')];
    assert.notEqual(found[0], 'Ombrine ready');
    assert.match(found[1], /solver files were not found/);
    assert.deepEqual([await text(page, '#message'), await page.getAttribute('#message', 'class')], ['', 'message']);

    await page.reload();
    await primaryIs(page, 'Check for updates');
    await page.waitForFunction(() => !ombrineRunning && !document.getElementById('ombrineBox').classList.contains('hidden'));
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual([await text(page, '#ombrineTitle'), await text(page, '#ombrineDetail')], found);
    assert.deepEqual([await text(page, '#message'), await page.getAttribute('#message', 'class')], ['', 'message']);
  }));
}

test('the Ombrine panel\'s fix installs the runtime and checks again', { timeout: 180_000 }, () =>
  withWorld(async (world) => {
    const page = await pluginWithoutRuntime(world);
    await page.click('#ombrineFix');
    await ombrineTitleIs(page, 'Ombrine ready', 120_000);
    assert.equal(await text(page, '#ombrineDetail'), 'Ombrine will use Quorvel runtime 1.2.0.');
    // Its "done" step may reach the page after the fix's answer.
    await page.waitForFunction(() => document.getElementById('message').textContent === 'Ombrine is ready.');
    assert.equal(await isHidden(page, '#ombrineFix'), true);
  }));

test('offline, the Ombrine panel\'s fix says Quorvel\'s server could not be reached and how to set up by hand', { timeout: 90_000 }, () => withCleanup(async (defer) => {
  const server = await startDevServer({
    state: { installed_pro_version: '2.5.0', eula_accepted_version: '1.0', eula_accepted_at: 1_800_000_000 },
  });
  defer(() => server.stop());
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  await placeSolver(server);
  const page = await context.newPage();
  await page.goto(server.url);
  // Without a runtime and without word from the backend, the set-up is not called finished.
  await primaryIs(page, 'Finish setup');
  await page.click('#checkOmbrineLink');
  await ombrineTitleIs(page, 'Ombrine needs setup');
  assert.equal(await text(page, '#ombrineFix'), 'Fix setup');

  await page.click('#ombrineFix');
  await page.waitForFunction(() => !busy && !ombrineRunning, null, { timeout: 60_000 });
  assert.equal(await text(page, '#ombrineTitle'), 'Ombrine needs setup');
  assert.equal(await text(page, '#ombrineDetail'),
               'Couldn\'t set up Ombrine: Quorvel\'s server can\'t be reached. Check your internet connection and try again. '
               + `Install Python 3.12 or newer from ${await buildSetting('PYTHON_SITE')}, then run: `
               + 'python3 -m pip install numpy opencv-python scipy pillow - and click Check Ombrine. '
               + `Step by step: ${await buildSetting('OMBRINE_HELP_URL')}`);
  assert.equal(await isHidden(page, '#ombrineHelp'), false);
}));

// Plug-in 1.0.0 installed, 2.0.0 offered, and its ZIP cannot be had as offered: the failure ends
// the plug-in step red (not left running), and the card goes on offering 2.0.0, so trying again
// is one click.
const FAILED_UPDATES = [
  ['the ZIP answers 500', (backend) => ({
    download_url: `${backend.functionsUrl}/zip-500`, version: '2.0.0', sha256: '0'.repeat(64) }),
   /^Download failed: the server answered with status 500/],
  ['the ZIP differs from the offer\'s checksum', (backend, zip) => ({
    download_url: backend.serveFile('/files/plugin-2.0.0.zip', zip), version: '2.0.0',
    sha256: 'ab'.repeat(32) }),
   /^Downloaded file failed verification/],
];
for (const [name, offer, failure] of FAILED_UPDATES) {
  test(`an update whose download fails ends its row red and keeps offering it: ${name}`, { timeout: 90_000 }, () => withCleanup(async (defer) => {
    const zip = await pluginZip();
    const backend = await startFixtureBackend();
    defer(() => backend.close());
    backend.setFunction('zip-500', { status: 500, body: 'oops', contentType: 'text/plain' });
    // Nothing else is offered: the runtime step has nothing to do.
    backend.setFunction('check-update', (body) => ({ body: body?.product === 'quorvel-pro'
      ? { update_available: true, latest_version: '2.0.0' }
      : { update_available: false, latest_version: null } }));
    backend.setFunction('get-download', (body) => (body?.product === 'quorvel-pro'
      ? { body: offer(backend, zip) }
      : { status: 404, body: { ok: false, error: 'release_not_found' } }));
    const server = await startDevServer({
      backend: backend.functionsUrl,
      fakes: ['pgrep'],
      state: { installed_pro_version: '1.0.0', eula_accepted_version: '1.0', eula_accepted_at: 1_800_000_000 },
    });
    defer(() => server.stop());
    const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
    defer(() => context.close());
    const page = await context.newPage();
    await page.goto(server.url);
    await primaryIs(page, 'Update');
    await page.click('#primaryBtn');
    await primaryIs(page, 'Update');
    assert.match(await text(page, '#message'), failure);
    assert.match(await page.locator('#message').getAttribute('class'), /\berr\b/);
    const row = () => page.$$eval('#chart .patch', (patches) => patches.slice(6, 12)
      .map((p) => (p.classList.contains('developing') ? 'running' : '') + (p.classList.contains('errored') ? 'red' : '')));
    assert.deepEqual(await row(), Array(6).fill('red'));
    assert.equal(await text(page, '#statusLabel'), 'Update available: Quorvel 2.0.0.');
    assert.equal(await text(page, '#versionBadge'), 'update → v2.0.0');
    assert.equal(await isHidden(page, '#plugUpdateBanner'), false);

    // A check afterwards finds the same offer and changes nothing of the ended row.
    await page.click('#checkLink');
    await primaryIs(page, 'Update');
    assert.deepEqual(await row(), Array(6).fill('red'));
    assert.equal(JSON.parse(await readFile(server.statePath, 'utf8')).installed_pro_version, '1.0.0');
  }));
}

// Every text that the message line, the status line and the Ombrine panel's title showed since
// the page was loaded, oldest first (run in the page before its script).
function recordTexts() {
  window.__seen = { message: [], statusLabel: [], ombrineTitle: [] };
  document.addEventListener('DOMContentLoaded', () => {
    for (const id of Object.keys(window.__seen)) {
      const element = document.getElementById(id);
      const note = () => window.__seen[id].push(element.textContent);
      note();
      new MutationObserver(note).observe(element, { childList: true, characterData: true, subtree: true });
    }
  });
}
const seenTexts = (page) => page.evaluate(() => window.__seen);
const READY_SENTENCE = 'The plug-in is installed and ready to use.';
// An action has ended and the panel shows the check that follows it.
const settled = (page, ms = 120_000) => page.waitForFunction(
  () => !busy && !ombrineRunning && !document.getElementById('ombrineBox').classList.contains('hidden'),
  null, { timeout: ms });
const chartRow = (page, row) => page.$$eval('#chart .patch', (patches, r) => patches.slice(r * 6, r * 6 + 6)
  .map((p) => ['developing', 'developed', 'errored'].filter((c) => p.classList.contains(c)).join(' ')), row);
const INSTALLED_1_0_0 = { installed_pro_version: '1.0.0', eula_accepted_version: '1.0', eula_accepted_at: 1_800_000_000 };

// Plug-in 1.0.0 installed; the backend offers plug-in 2.1.0 and runtime 1.4.0, whose get-download
// answer `runtimeDownload` gives. The plug-in installs, the runtime does not.
async function updateBackend(runtimeDownload) {
  const plugin = await pluginZip();
  const runtime = await runtimeZip('1.4.0');
  const backend = await startFixtureBackend();
  const pluginUrl = backend.serveFile('/files/plugin.zip', plugin);
  backend.setFunction('check-update', (body) => {
    if (body?.product === 'quorvel-pro') {
      return { body: { update_available: body.current_version !== '2.1.0', latest_version: '2.1.0' } };
    }
    if (body?.product === 'quorvel-runtime-intel') return { body: { update_available: true, latest_version: '1.4.0' } };
    return { status: 404, body: { ok: false, error: 'not_found' } };
  });
  backend.setFunction('get-download', (body) => {
    if (body?.product === 'quorvel-pro') {
      return { body: { download_url: pluginUrl, version: '2.1.0', sha256: sha256(plugin) } };
    }
    if (body?.product === 'quorvel-runtime-intel') return runtimeDownload(backend, runtime);
    return { status: 404, body: { ok: false, error: 'release_not_found' } };
  });
  return backend;
}

async function installingServer(backend, options = {}) {
  return startDevServer({
    backend: backend.functionsUrl,
    fakes: ['pgrep', 'ditto', 'osascript'],
    env: { FAKE_FIXTURES: await fakeFixtures(), USER: userInfo().username },
    state: INSTALLED_1_0_0,
    ...options,
  });
}

// A page on `server` that clicks "Update" and waits for the action to settle, recording every
// text it shows (recordTexts).
async function updateOnPage(context, server) {
  const page = await context.newPage();
  await page.addInitScript(recordTexts);
  await page.goto(server.url);
  await primaryIs(page, 'Update');
  await page.click('#primaryBtn');
  await settled(page);
  return page;
}

// The plug-in's own update went well, and nothing claimed that all is up to date.
async function assertPluginUpdatedAlone(page, server) {
  const seen = await seenTexts(page);
  assert.ok(seen.message.includes('Quorvel 2.1.0 installed.'), seen.message.join(' | '));
  assert.ok(!seen.message.includes('Up to date.'), seen.message.join(' | '));
  assert.equal(JSON.parse(await readFile(server.statePath, 'utf8')).installed_pro_version, '2.1.0');
  return seen;
}

const BROKEN_RUNTIMES = [
  ['its release document answers 500', () => ({ status: 500, body: { ok: false } })],
  ['a part answers 500', (backend, runtime) => {
    backend.setFunction('part-500', { status: 500, body: 'oops', contentType: 'text/plain' });
    return { body: { version: '1.4.0', sha256: sha256(runtime), file_size: runtime.length, parts: [
      { index: 1, name: 'part-1', url: `${backend.functionsUrl}/part-500`, size: runtime.length,
        sha256: sha256(runtime) }] } };
  }],
];
for (const [name, runtimeDownload] of BROKEN_RUNTIMES) {
  test(`an update whose runtime fails while the plug-in installs says what failed and asks to finish the set-up: ${name}`, { timeout: 180_000 }, () => withCleanup(async (defer) => {
    const backend = await updateBackend(runtimeDownload);
    defer(() => backend.close());
    const server = await installingServer(backend);
    defer(() => server.stop());
    const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
    defer(() => context.close());
    const page = await updateOnPage(context, server);
    assert.match(await text(page, '#message'), /^Ombrine's runtime could not be installed: .*click Finish setup to try again\.$/);
    assert.equal(await classes(page, '#message'), 'err message');
    assert.match(await text(page, '#statusLabel'), /^Finish setup: Ombrine needs the Quorvel runtime/);
    assert.equal(await classes(page, '#dot'), 'dot warn');
    assert.equal(await text(page, '#primaryBtn'), 'Finish setup');
    assert.match(await page.locator('#plugins').innerText(), /^Quorvel\s+v2\.1\.0\s+Ombrine runtime\s+not installed$/);
    // The plug-in's own step ended well on the row the runtime's failure marked; nothing
    // developed the last row.
    assert.deepEqual(await chartRow(page, 1), Array(6).fill('developed errored'));
    assert.deepEqual(await chartRow(page, 3), Array(6).fill(''));
    const seen = await assertPluginUpdatedAlone(page, server);
    assert.ok(!seen.statusLabel.includes(READY_SENTENCE), seen.statusLabel.join(' | '));
  }));
}

// With the App Store edition of DaVinci Resolve, "Update" installs the runtime and the plug-in,
// but the administrator prompt for the system copy is cancelled: the line ends on that failure,
// on the page and on a page loaded again, and nothing says "Up to date.".
test('an update whose App Store copy fails ends its line on that failure, also on a page loaded again', { timeout: 180_000 }, () => withCleanup(async (defer) => {
  const backend = await updateBackend((fixture, runtime) => ({ body: {
    download_url: fixture.serveFile('/files/runtime.zip', runtime), version: '1.4.0',
    sha256: sha256(runtime), file_size: runtime.length } }));
  defer(() => backend.close());
  const fixtures = await fakeFixtures();
  const osascript = join(fixtures, 'osascript.sh');
  await writeFile(osascript, `case "$2" in *'App Store version'*) exit 1 ;; esac\n${await readFile(osascript, 'utf8')}`);
  const server = await installingServer(backend, { env: { FAKE_FIXTURES: fixtures, USER: userInfo().username } });
  defer(() => server.stop());
  await mkdir(join(server.root, 'Applications', 'DaVinci Resolve.app', 'Contents', '_MASReceipt'), { recursive: true });
  const copyFailed = 'Could not set up Ombrine for the App Store version of DaVinci Resolve. '
    + `Ombrine works in DaVinci Resolve from ${await buildSetting('RESOLVE_MAKER_SITE')}.`;
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  const page = await updateOnPage(context, server);
  assert.deepEqual([await text(page, '#message'), await classes(page, '#message')], [copyFailed, 'err message']);
  await assertPluginUpdatedAlone(page, server);
  assert.match(await page.locator('#plugins').innerText(), /Ombrine runtime\s+v1\.4\.0$/);

  await page.reload();
  await settled(page);
  await page.waitForFunction(() => !busy && !ombrineRunning);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual([await text(page, '#message'), await classes(page, '#message')], [copyFailed, 'err message']);
  const seen = await seenTexts(page);
  assert.ok(!seen.message.includes('Up to date.'), seen.message.join(' | '));
}));

test('a second window\'s "Update" while the first installs the runtime says so, and a page loaded after that install draws no Ombrine answer made before it', { timeout: 180_000 }, () => withCleanup(async (defer) => {
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  const backend = await updateBackend(async (fixture, runtime) => {
    await held;
    return { body: { download_url: fixture.serveFile('/files/runtime.zip', runtime), version: '1.4.0',
                     sha256: sha256(runtime), file_size: runtime.length } };
  });
  defer(() => backend.close());
  const first = await installingServer(backend);
  defer(() => first.stop());
  const second = await startDevServer({ backend: backend.functionsUrl, share: first,
                                        env: { FAKE_FIXTURES: await fakeFixtures(), USER: userInfo().username } });
  defer(() => second.stop());
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  defer(() => letGo());
  // The first window's "Finish setup", held while it holds the runtime folder.
  const finishing = first.invoke('cmd_install_runtime');
  finishing.catch(() => {});  // a failure below is the test's; the call ends with the servers
  await waitUntil(() => backend.requestsOf('get-download').length > 0, 'the runtime\'s download to be asked for');

  const page = await updateOnPage(context, second);
  assert.equal(await text(page, '#message'),
               'Ombrine\'s runtime could not be installed: another Quorvel Plugin Manager window is installing '
               + 'the runtime right now - wait for it to finish. Quorvel itself is fine; click Finish setup to try again.');
  assert.equal(await classes(page, '#message'), 'err message');
  assert.match(await text(page, '#statusLabel'), /^Finish setup: /);
  assert.match(await page.locator('#plugins').innerText(), /^Quorvel\s+v2\.1\.0\s+Ombrine runtime\s+not installed$/);
  assert.equal(await text(page, '#ombrineTitle'), 'Ombrine needs setup');
  let seen = await seenTexts(page);
  assert.ok(!seen.message.includes('Up to date.'), seen.message.join(' | '));
  assert.ok(!seen.statusLabel.includes(READY_SENTENCE), seen.statusLabel.join(' | '));

  letGo();
  assert.equal((await finishing).ok, true);
  await page.reload();
  await settled(page);
  assert.equal(await text(page, '#ombrineTitle'), 'Ombrine ready');
  assert.match(await page.locator('#plugins').innerText(), /Ombrine runtime\s+v1\.4\.0$/);
  seen = await seenTexts(page);
  assert.ok(!seen.ombrineTitle.includes('Ombrine needs setup'), seen.ombrineTitle.join(' | '));
  assert.ok(!seen.message.some((m) => m.includes('another Quorvel Plugin Manager window')), seen.message.join(' | '));
}));

// The plug-in's new version lands in the plug-in folder, but the state cannot be saved (here a
// folder stands where state.json is written): the line says in red what was installed and why it
// is not recorded, never "Up to date.", the card shows the version now on disk, and a page loaded
// again says the same.
test('an update installed whose version cannot be saved says so in red, also on a page loaded again', { timeout: 120_000 }, async () => {
  const backend = await startFixtureBackend();
  const plugin = await pluginZip();
  const pluginUrl = backend.serveFile('/files/plugin.zip', plugin);
  backend.setFunction('check-update', (body) => ({ body: body?.product === 'quorvel-pro'
    ? { update_available: body.current_version !== '2.0.0', latest_version: '2.0.0' }
    : { update_available: false, latest_version: null } }));
  backend.setFunction('get-download', (body) => (body?.product === 'quorvel-pro'
    ? { body: { download_url: pluginUrl, version: '2.0.0', sha256: sha256(plugin) } }
    : { status: 404, body: { ok: false, error: 'release_not_found' } }));
  const server = await installingServer(backend);
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(recordTexts);
    await page.goto(server.url);
    await primaryIs(page, 'Update');
    // The state was read at start; from here on it cannot be written.
    await rm(server.statePath);
    await mkdir(server.statePath);
    await page.click('#primaryBtn');
    await settled(page);

    const notRecorded = 'Quorvel 2.0.0 was installed but could not be recorded (Is a directory). Quorvel Plugin '
      + 'Manager records it once it can, at the latest when it next starts.';
    assert.deepEqual([await text(page, '#message'), await classes(page, '#message')], [notRecorded, 'err message']);
    assert.match(await page.locator('#plugins').innerText(), /^Quorvel\s+v2\.0\.0/);
    assert.equal(await readFile(join(bundle(server), 'Contents', 'Info.plist'), 'utf8'), '<plist/>');
    const seen = await seenTexts(page);
    assert.ok(!seen.message.includes('Up to date.'), seen.message.join(' | '));

    await page.reload();
    await settled(page);
    assert.deepEqual([await text(page, '#message'), await classes(page, '#message')], [notRecorded, 'err message']);
    assert.match(await page.locator('#plugins').innerText(), /^Quorvel\s+v2\.0\.0/);
  } finally {
    await context.close();
    await server.stop();
    await backend.close();
  }
});

// The plug-in installed, the runtime never, the backend out of reach: nothing says that no runtime
// is needed, so the card asks to finish the set-up, and "Finish setup" says why it cannot.
test('offline with the plug-in and no runtime, the card asks to finish the set-up and says why it cannot', { timeout: 90_000 }, () => withCleanup(async (defer) => {
  const server = await startDevServer({ state: INSTALLED_1_0_0 });
  defer(() => server.stop());
  const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
  defer(() => context.close());
  const page = await context.newPage();
  await page.addInitScript(recordTexts);
  await page.goto(server.url);
  await primaryIs(page, 'Finish setup');
  assert.match(await text(page, '#statusLabel'), /^Finish setup: Ombrine needs the Quorvel runtime/);
  assert.equal(await classes(page, '#dot'), 'dot warn');
  assert.match(await page.locator('#plugins').innerText(), /^Quorvel\s+v1\.0\.0\s+Ombrine runtime\s+not installed$/);

  await page.click('#primaryBtn');
  await page.waitForFunction(() => !busy && document.getElementById('message').textContent !== '',
                             null, { timeout: 60_000 });
  assert.equal(await text(page, '#message'),
               'Ombrine\'s runtime could not be installed: the runtime release could not be fetched from the server. '
               + 'Quorvel itself is fine; click Finish setup to try again.');
  assert.equal(await classes(page, '#message'), 'err message');
  await primaryIs(page, 'Finish setup');
  const seen = await seenTexts(page);
  assert.ok(!seen.statusLabel.includes(READY_SENTENCE), seen.statusLabel.join(' | '));
}));

// Where this run learned that no runtime is needed, the card stays as it was: the backend said
// none is published for this computer, or Ombrine was found ready without one (set up by hand).
test('the plug-in without a runtime reads ready where none is published, or where Ombrine was found ready', { timeout: 120_000 }, () => withCleanup(async (deferToTestEnd) => {
  const python = join(work, 'python-by-hand');
  await writeFile(python, PYTHON);
  await chmod(python, 0o755);
  const backend = await startFixtureBackend();
  deferToTestEnd(() => backend.close());
  backend.setFunction('check-update', (body) => (body?.product === 'quorvel-pro'
    ? { body: { update_available: false, latest_version: '1.0.0' } }
    : { status: 404, body: { ok: false, error: 'release_not_found' } }));
  const cases = [
    ['none published', { backend: backend.functionsUrl }, async () => {}],
    ['Ombrine set up by hand, offline', { env: { QV_PYTHON: python } }, async (page) => {
      await primaryIs(page, 'Finish setup');
      await page.click('#checkOmbrineLink');
      await ombrineTitleIs(page, 'Ombrine ready');
    }],
  ];
  for (const [name, options, arrange] of cases) {
    await withCleanup(async (defer) => {
      const server = await startDevServer({ state: INSTALLED_1_0_0, ...options });
      defer(() => server.stop());
      const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
      defer(() => context.close());
      await placeSolver(server);
      const page = await context.newPage();
      await page.goto(server.url);
      await arrange(page);
      await primaryIs(page, 'Check for updates', 30_000);
      assert.equal(await text(page, '#statusLabel'), READY_SENTENCE, name);
      assert.equal(await classes(page, '#dot'), 'dot ok', name);
      assert.match(await page.locator('#plugins').innerText(), /^Quorvel\s+v1\.0\.0$/, name);
    });
  }
}));

// ---------------------------------------------------------------------------------------------
// Files changed behind the program's back: the card, the line and the panel claim only what is on
// disk now.

const runtimePython = (server) => join(server.home, 'Library', 'Application Support', 'Quorvel', 'runtime',
                                       '1.2.0', 'bin', 'python3');

// What a user sees of the card, the panel and the message line once the page has settled.
async function seenNow(page) {
  return {
    status: await text(page, '#statusLabel'),
    dot: await classes(page, '#dot'),
    rows: await page.locator('#plugins').innerText(),
    panel: await text(page, '#ombrineTitle'),
    line: await text(page, '#message'),
    lineKind: await classes(page, '#message'),
    primary: await text(page, '#primaryBtn'),
  };
}

// Nothing green that the card does not stand behind: no ready dot, sentence or version row for a
// plug-in that is gone, no "Ombrine ready" and no green line.
function assertNoGreenClaim(seen, name) {
  const said = `${name}: ${JSON.stringify(seen)}`;
  assert.notEqual(seen.dot, 'dot ok', said);
  assert.notEqual(seen.status, READY_SENTENCE, said);
  assert.notEqual(seen.panel, 'Ombrine ready', said);
  assert.doesNotMatch(seen.lineKind, /\bok\b/, said);
}

// A page on a fresh world whose card's button has installed the plug-in and the runtime, and whose
// panel has then found Ombrine ready.
async function setUpToReady({ server, context }) {
  const page = await context.newPage();
  await page.goto(server.url);
  await primaryIs(page, 'Update');
  await page.click('#primaryBtn');
  await ombrineTitleIs(page, 'Ombrine ready', 120_000);
  await primaryIs(page, 'Check for updates');
  return page;
}

// The plug-in set up to "Ombrine ready", then its bundle dragged to the bin (a clean-up tool does
// the same). A page loaded again claims none of it, the start's check asks as for a plug-in never
// installed so that the backend offers it, and the main button installs it; state.json keeps the
// version it recorded all along.
test('a plug-in removed by hand is offered again, and nothing green says otherwise', { timeout: 240_000 }, () =>
  withWorld(async (world) => {
    const { server, backend } = world;
    const page = await setUpToReady(world);
    await rm(bundle(server), { recursive: true });
    const asked = backend.requestsOf('check-update').length;
    await page.reload();
    // The card may offer the update (what the check before the install found for no plug-in)
    // before the start's own check has asked again: settled once that check is drawn.
    await primaryIs(page, 'Update');
    await page.waitForFunction(() => lastCheck !== null && !busy && !ombrineRunning, null, { timeout: 60_000 });
    const seen = await seenNow(page);
    assertNoGreenClaim(seen, 'reloaded');
    assert.equal(seen.status, 'Update available: Quorvel 2.5.0.');
    assert.doesNotMatch(seen.rows, /Quorvel\s+v2\.5\.0/);
    assert.notEqual(seen.line, 'Up to date.');
    const pro = backend.requestsOf('check-update').slice(asked).map((r) => JSON.parse(r.body))
      .filter((b) => b.product === 'quorvel-pro');
    assert.deepEqual(pro.map((b) => b.current_version), ['0.0.0']);
    assert.equal(JSON.parse(await readFile(server.statePath, 'utf8')).installed_pro_version, '2.5.0');

    await page.click('#primaryBtn');
    await ombrineTitleIs(page, 'Ombrine ready', 120_000);
    await primaryIs(page, 'Check for updates');
    assert.ok(existsSync(join(bundle(server), 'Contents', 'Info.plist')));
    assert.equal(await text(page, '#statusLabel'), READY_SENTENCE);
  }));

// The same removal seen without a reload: "Check Ombrine" finds the solver gone and brings the
// card along. What the check before the install found for a plug-in not installed (2.5.0 offered)
// holds again, and "Check for updates" offers the plug-in rather than saying it is current.
test('a check that finds the plug-in gone brings the card along', { timeout: 240_000 }, () =>
  withWorld(async (world) => {
    const page = await setUpToReady(world);
    await rm(bundle(world.server), { recursive: true });
    await page.click('#checkOmbrineLink');
    await primaryIs(page, 'Update');
    await page.waitForFunction(() => !ombrineRunning);
    assert.match(await text(page, '#ombrineDetail'), /solver files were not found/);
    const seen = await seenNow(page);
    assertNoGreenClaim(seen, 'checked');
    assert.equal(seen.status, 'Update available: Quorvel 2.5.0.');
    assert.doesNotMatch(seen.rows, /Quorvel\s+v2\.5\.0/);

    await page.click('#checkLink');
    await primaryIs(page, 'Update');
    assert.notEqual(await text(page, '#message'), 'You’re on the latest version.');
    assertNoGreenClaim(await seenNow(page), 'after the update check');
  }));

// A set-up that ended "Ombrine is ready.", then something it rests on removed: the page loaded
// again shows no kept "Ombrine ready" and no ready line beside a card that asks for something.
const BROKEN_AFTER_READY = [
  ['the runtime\'s python deleted', (server) => rm(runtimePython(server)), 'Finish setup'],
  ['the plug-in\'s bundle removed', (server) => rm(bundle(server), { recursive: true }), 'Update'],
];
for (const [name, breakIt, primary] of BROKEN_AFTER_READY) {
  test(`a reloaded page replays no ready answer once ${name}`, { timeout: 240_000 }, () =>
    withWorld(async (world) => {
      const page = await pluginWithoutRuntime(world);
      await page.click('#primaryBtn');
      await ombrineTitleIs(page, 'Ombrine ready', 120_000);
      await primaryIs(page, 'Check for updates');
      assert.equal(await text(page, '#message'), 'Ombrine is ready.');

      await breakIt(world.server);
      await page.reload();
      await primaryIs(page, primary);
      // Settled once the start's check, which follows what the page replays, is drawn.
      await page.waitForFunction(() => lastCheck !== null && !busy && !ombrineRunning, null, { timeout: 60_000 });
      const seen = await seenNow(page);
      assertNoGreenClaim(seen, name);
      assert.notEqual(seen.line, 'Ombrine is ready.');
    }));
}

// The Ombrine panel's fix made Ombrine ready, then something it rests on removed by hand: the page
// loaded again replays the fix's end, whose answer said ready, and the panel shows it only as the
// card drawn from what holds now allows; it says what the card says instead.
const BROKEN_AFTER_FIX = [
  ['the plug-in\'s bundle removed', (server) => rm(bundle(server), { recursive: true }), 'Update',
   'Install Quorvel first - the Ombrine solver comes with it.'],
  ['the runtime\'s python deleted', (server) => rm(runtimePython(server)), 'Finish setup',
   'Click Finish setup. Ombrine is checked again when it is done.'],
];
for (const [name, breakIt, primary, detail] of BROKEN_AFTER_FIX) {
  test(`a reloaded page replays the Ombrine fix's ready end beside the card, once ${name}`, { timeout: 240_000 }, () =>
    withWorld(async (world) => {
      const page = await pluginWithoutRuntime(world);
      await page.click('#ombrineFix');
      await ombrineTitleIs(page, 'Ombrine ready', 120_000);
      await primaryIs(page, 'Check for updates');
      await page.waitForFunction(() => document.getElementById('message').textContent === 'Ombrine is ready.');

      await breakIt(world.server);
      await page.reload();
      await primaryIs(page, primary);
      await page.waitForFunction(() => lastCheck !== null && !busy && !ombrineRunning, null, { timeout: 60_000 });
      const seen = await seenNow(page);
      assertNoGreenClaim(seen, name);
      assert.notEqual(seen.line, 'Ombrine is ready.');
      assert.deepEqual([await classes(page, '#ombrineDot'), await text(page, '#ombrineDetail')],
                       ['ombrine-dot warn', detail]);
    }));
}

// A ready page left open; the plug-in's bundle moved away; a check, the user's or the four-hourly
// one, finds it gone: the panel's green goes with it. The bundle put back, the next check draws a
// card that allows a ready Ombrine again, but the panel asks for a new check before it says so.
const CHECKS_ON_AN_OPEN_PAGE = [
  ['"Check for updates"', (page) => page.click('#checkLink')],
  ['the four-hourly check', (page) => page.evaluate(() => periodicUpdateCheck())],
];
for (const [how, check] of CHECKS_ON_AN_OPEN_PAGE) {
  test(`a ready page left open shows no green Ombrine once ${how} finds the plug-in gone`, { timeout: 240_000 }, () =>
    withWorld(async (world) => {
      const page = await setUpToReady(world);
      const away = `${bundle(world.server)}.away`;
      await rename(bundle(world.server), away);
      await check(page);
      await primaryIs(page, 'Update');
      const seen = await seenNow(page);
      assertNoGreenClaim(seen, how);
      assert.equal(seen.status, 'Update available: Quorvel 2.5.0.');
      assert.deepEqual([await classes(page, '#ombrineDot'), await text(page, '#ombrineDetail')],
                       ['ombrine-dot warn', 'Install Quorvel first - the Ombrine solver comes with it.']);

      await rename(away, bundle(world.server));
      await check(page);
      await primaryIs(page, 'Check for updates');
      assert.equal(await classes(page, '#dot'), 'dot ok');
      assert.deepEqual([await classes(page, '#ombrineDot'), await text(page, '#ombrineTitle')],
                       ['ombrine-dot', 'Check Ombrine again']);
      await page.click('#checkOmbrineLink');
      await ombrineTitleIs(page, 'Ombrine ready');
    }));
}

// Waits until the card's plug-in row names `version`.
const pluginsShow = (page, version) => page.waitForFunction(
  (v) => /^Quorvel\s+(\S+)/.exec(document.getElementById('plugins').innerText)?.[1] === v,
  version, { timeout: 60_000 });

// Two windows of one user: B is open while, in A, the user accepts the agreement and updates to
// 2.5.0; then the user accepts in B. B's acceptance keeps what A recorded, and B's card names the
// version in place with no update offered; so does every start after.
test('an acceptance in a second window keeps the update the first one made', { timeout: 240_000 }, () =>
  withCleanup(async (defer) => {
    const { backend } = await publishingBackend();
    defer(() => backend.close());
    const env = { FAKE_FIXTURES: await fakeFixtures(), USER: userInfo().username };
    const a = await startDevServer({ backend: backend.functionsUrl, fakes: ['pgrep', 'ditto', 'osascript'],
                                     env, state: { installed_pro_version: '2.1.0' } });
    defer(() => a.stop());
    const b = await startDevServer({ backend: backend.functionsUrl, share: a, env });
    defer(() => b.stop());
    const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
    defer(() => context.close());
    const label = (page, l) => page.waitForFunction(
      (t) => document.getElementById('statusLabel').textContent.startsWith(t), l, { timeout: 60_000 });
    const pageA = await context.newPage();
    await pageA.goto(a.url);
    const pageB = await context.newPage();
    await pageB.goto(b.url);
    for (const page of [pageA, pageB]) await label(page, 'Update available: Quorvel 2.5.0.');

    for (const page of [pageA]) {
      await page.check('#agreeChk');
      await page.click('#primaryBtn');
      await page.waitForFunction(() => document.getElementById('eulaGate').classList.contains('hidden'));
    }
    await primaryIs(pageA, 'Update');
    await pageA.click('#primaryBtn');
    await pageA.waitForFunction(() => document.getElementById('message').textContent === 'Up to date.',
                                null, { timeout: 120_000 });
    assert.equal(JSON.parse(await readFile(a.statePath, 'utf8')).installed_pro_version, '2.5.0');

    await pageB.check('#agreeChk');
    await pageB.click('#primaryBtn');
    await pageB.waitForFunction(() => document.getElementById('eulaGate').classList.contains('hidden'));
    const state = JSON.parse(await readFile(b.statePath, 'utf8'));
    assert.equal(state.installed_pro_version, '2.5.0');
    assert.equal(state.eula_accepted_version, '1.0');
    await pageB.waitForFunction(() => !document.getElementById('statusLabel').textContent.startsWith('Update available'),
                                null, { timeout: 30_000 });
    assert.match(await pageB.locator('#plugins').innerText(), /^Quorvel\s+v2\.5\.0/);
    await pageB.reload();
    await pluginsShow(pageB, 'v2.5.0');
    assert.ok(!(await text(pageB, '#statusLabel')).startsWith('Update available'));
  }));

// The development server killed during an Update once the new bundle is in place and before its
// version is recorded (the stand-in osascript ends the server as its script ends), then started
// again on the same home: the card names the version in place.
test('an update cut short after its swap names the new version after a restart', { timeout: 240_000 }, () =>
  withCleanup(async (defer) => {
    const { backend, offers } = await publishingBackend();
    offers.runtime = false;
    defer(() => backend.close());
    const fixtures = await fakeFixtures();
    // The administrator's script runs whole, then the server that started it is killed: a power
    // loss between the swap and the record.
    const osascript = await readFile(join(fixtures, 'osascript.sh'), 'utf8');
    await writeFile(join(fixtures, 'osascript.sh'), osascript.replace(
      'exec /bin/sh -c "$script"', '/bin/sh -c "$script" && kill -9 "$(cat "$KILL_PID_FILE")"; exit 1'));
    const pidFile = join(work, 'devserver.pid');
    const env = { FAKE_FIXTURES: fixtures, USER: userInfo().username, KILL_PID_FILE: pidFile };
    const first = await startDevServer({ backend: backend.functionsUrl, fakes: ['pgrep', 'ditto', 'osascript'],
                                         env, state: { installed_pro_version: '2.1.0', eula_accepted_version: '1.0' } });
    defer(() => first.stop());
    // With no bundle in place the install is the administrator's copy (as root every installed
    // bundle is writable, and the direct copy would be taken).
    await rm(bundle(first), { recursive: true, force: true });
    await writeFile(pidFile, String(first.pid));
    const ended = await first.invoke('cmd_install_or_update').then(() => 'answered', () => 'cut');
    assert.equal(ended, 'cut');
    assert.equal(await readFile(join(bundle(first), 'Contents', 'Info.plist'), 'utf8'), '<plist/>');
    assert.equal(JSON.parse(await readFile(first.statePath, 'utf8')).installed_pro_version, '2.1.0');

    const second = await startDevServer({ backend: backend.functionsUrl, share: first, env });
    defer(() => second.stop());
    const context = await browser.newContext({ viewport: { width: 920, height: 780 } });
    defer(() => context.close());
    const page = await context.newPage();
    await page.goto(second.url);
    await pluginsShow(page, 'v2.5.0');
    assert.equal(JSON.parse(await readFile(second.statePath, 'utf8')).installed_pro_version, '2.5.0');
  }));
