'use strict';

// The one place where the page touches the native side. The window, the development server
// and the browser tests all provide this object before the page's script runs.
const bridge = window.quorvelBridge;

async function invoke(command, args = {}) {
  return bridge.invoke(command, args);
}

async function listen(event, handler) {
  return bridge.listen(event, handler);
}

// ---------------------------------------------------------------------------------------------
// Constants

const STEP_COUNT = 4;
const PERIODIC_CHECK_MS = 4 * 60 * 60 * 1000;
const OMBRINE_HELP_URL = 'https://help.quorvel.com/help/ombrine';

// Step names come from the native side; a name such as "constructor" must not find a row.
const STEP_ROW = Object.freeze({ __proto__: null, runtime: 1, install: 1, install_pro: 1, done: 3 });

const PATCHES = [
  [115, 82, 68], [194, 150, 130], [98, 122, 157], [87, 108, 67], [133, 128, 177], [103, 189, 170],
  [214, 126, 44], [80, 91, 166], [193, 90, 99], [94, 60, 108], [157, 188, 64], [224, 163, 46],
  [56, 61, 150], [70, 148, 73], [175, 54, 60], [231, 199, 31], [187, 86, 149], [8, 133, 161],
  [243, 243, 242], [200, 200, 200], [160, 160, 160], [122, 122, 121], [85, 85, 85], [52, 52, 52],
];

// ---------------------------------------------------------------------------------------------
// Elements

const $ = (id) => document.getElementById(id);

const chart = $('chart');
const wedge = $('wedge');
const slate = $('slate');
const dot = $('dot');
const statusLabel = $('statusLabel');
const versionBadge = $('versionBadge');
const mgrUpdateBanner = $('mgrUpdateBanner');
const mubTitle = $('mubTitle');
const mubSub = $('mubSub');
const mubNow = $('mubNow');
const plugUpdateBanner = $('plugUpdateBanner');
const pubTitle = $('pubTitle');
const pubSub = $('pubSub');
const pubNow = $('pubNow');
const eulaGate = $('eulaGate');
const eulaScroll = $('eulaScroll');
const eulaVersionBadge = $('eulaVersionBadge');
const agreeChk = $('agreeChk');
const plugins = $('plugins');
const ombrineBox = $('ombrineBox');
const ombrineDot = $('ombrineDot');
const ombrineTitle = $('ombrineTitle');
const ombrineDetail = $('ombrineDetail');
const ombrineFix = $('ombrineFix');
const ombrineHelp = $('ombrineHelp');
const message = $('message');
const primaryBtn = $('primaryBtn');
const linksRow = document.querySelector('.links');
const legalMeta = $('legalMeta');
const legalModal = $('legalModal');
const modalTitle = $('modalTitle');
const modalBody = $('modalBody');
const modalOpenWeb = $('modalOpenWeb');

// ---------------------------------------------------------------------------------------------
// Page-wide values

let current = null;
let busy = false;
let completedSteps = 0;
let patches = [];
let pluginBannerDismissed = null;
let lastCheck = null;
let primaryAction = null;
let managerUpdating = false;

let legal = null;
let ombrineRunning = false;
let lastOmbrine = null;

// ---------------------------------------------------------------------------------------------
// Small helpers

// Everything the native side sends is shown as text, never parsed as markup.
function setText(element, text) {
  element.textContent = isEmpty(text) ? '' : String(text);
}

function errText(rejection) {
  return String(rejection);
}

// The empty text when there is none: the plug-in banner remembers that value too.
function latestPluginVersion(status) {
  const pro = status.pro_latest_version;
  const latest = isEmpty(pro) ? status.latest_version : pro;
  return isEmpty(latest) ? '' : String(latest);
}

function gateShown(status) {
  return status.eula_accepted !== true;
}

// What the last update check found, drawn or not: an answer that arrives during the agreement's
// acceptance is not drawn, yet the acceptance must not lose it. A check that completed, whichever
// started it, also takes the last failed check's sentence off the line.
function noteCheck(status) {
  if (checkFailed(status)) return;
  lastCheck = status;
  if (checkErrorReplaced(status, message.textContent, lineKind())) drawMessage('');
}

function show(element, visible) {
  element.classList.toggle('hidden', !visible);
}

function drawMessage(text, kind) {
  setText(message, text);
  message.className = kind ? `message ${kind}` : 'message';
}

function lineKind() {
  return ['ok', 'err'].find((k) => message.classList.contains(k)) || '';
}

// True from the start of an install-type action until the line shows how it ended: what the line
// shows meanwhile, the core keeps as the job's own steps and end.
let lineFollowsJob = false;

// What an action outside a job leaves on the line, the core keeps in order with the jobs, so that
// a page loaded again shows it, and no job's end that it replaced.
function keepLine() {
  if (lineFollowsJob) return;
  invoke('cmd_keep_message', { text: message.textContent, kind: lineKind() })
    .catch((e) => console.warn('message line not kept:', e));
}

function setMessage(text, kind) {
  drawMessage(text, kind);
  keepLine();
}

function setBusy(b, label) {
  busy = b;
  primaryBtn.disabled = b || !current || (gateShown(current) && !agreeChk.checked);
  pubNow.disabled = b;
  mubNow.disabled = b || managerUpdating;
  ombrineFix.disabled = b;
  if (label !== undefined) primaryBtn.textContent = label;
}

function setPrimary(label, action) {
  primaryBtn.textContent = label;
  primaryAction = action;
}

// After an action that drew no status, the button goes back to what the last status gave it.
function restorePrimary() {
  if (current) {
    render(current);
    return;
  }
  setPrimary('Please wait…', null);
  primaryBtn.disabled = true;
}

// ---------------------------------------------------------------------------------------------
// Status card

function versionBadgeText(status) {
  return hasPlugin(status) ? `v${installedVersion(status)}` : `app v${status.app_version}`;
}

function updateBadgeText(status) {
  const latest = latestPluginVersion(status);
  return latest ? `update → v${latest}` : 'update available';
}

function render(status) {
  current = status;
  setText(statusLabel, status.message);
  setText(versionBadge, versionBadgeText(status));
  renderPluginBanner(status);
  renderPlugins(status);
  setText(slate, `v${status.app_version} · beta`);

  dot.className = 'dot';
  show(eulaGate, false);
  show(linksRow, true);
  primaryBtn.disabled = busy;

  if (gateShown(status)) {
    dot.classList.add('warn');
    show(linksRow, false);
    show(eulaGate, true);
    setPrimary('Accept & Continue', doAcceptEula);
    primaryBtn.disabled = busy || !agreeChk.checked;
    return;
  }
  if (status.state === 'update') {
    dot.classList.add('warn');
    setText(versionBadge, updateBadgeText(status));
    setPrimary('Update', doInstallOrUpdate);
  } else if (status.state === 'action_needed') {
    dot.classList.add('warn');
    setPrimary('Finish setup', status.runtime_needed === true ? doInstallRuntime : doInstallOrUpdate);
  } else {
    // Nothing installed is no success: the sentence says how to get the plug-in.
    dot.classList.add(cardSaysCurrent(status) ? 'ok' : 'warn');
    setPrimary('Check for updates', doCheckUpdate);
  }
  holdClaimsTo(status);
}

// The line and the panel claim no more than the card drawn from `status` stands behind (see
// claims.js), whatever drew them: an action of this page, a background check, or what a page
// loaded again replays.
function holdClaimsTo(status) {
  dropDeniedLine(status);
  if (!ombrineRunning) drawOmbrinePanel();
}

// A green line speaks of what held when it was drawn: once the card shows otherwise (a plug-in or
// a runtime gone behind the program's back, an update found since), it goes. The line of an
// action that runs is that action's.
function dropDeniedLine(status) {
  if (busy || message.className !== 'message ok' ||
      !cardDeniesLine(status, message.textContent, readyLine)) {
    return;
  }
  if (message.textContent === readyLine) readyLine = null;
  setMessage('');
}

function renderPlugins(status) {
  const rows = [];
  if (hasPlugin(status)) rows.push(['Quorvel', installedVersion(status)]);
  if (!isEmpty(status.runtime_version)) {
    rows.push(['Ombrine runtime', status.runtime_version]);
  } else if (runtimeMissing(status)) {
    rows.push(['Ombrine runtime', null]);
  }
  plugins.replaceChildren();
  show(plugins, rows.length > 0);
  for (const [name, version] of rows) {
    const row = document.createElement('div');
    row.className = 'plugin-row';
    const nameSpan = document.createElement('span');
    nameSpan.className = 'plugin-name';
    setText(nameSpan, name);
    const versionSpan = document.createElement('span');
    versionSpan.className = 'plugin-ver';
    setText(versionSpan, isEmpty(version) ? 'not installed' : `v${version}`);
    row.append(nameSpan, versionSpan);
    plugins.append(row);
  }
}

function renderPluginBanner(status) {
  const latest = latestPluginVersion(status);
  const visible =
    status.state === 'update' && status.eula_accepted === true && latest !== pluginBannerDismissed;
  show(plugUpdateBanner, visible);
  if (!visible) return;
  setText(pubTitle, latest ? `Quorvel v${latest} is available` : 'A Quorvel update is available');
  const onVersion = hasPlugin(status) ? `You're on v${installedVersion(status)}. ` : '';
  setText(pubSub, `${onVersion}Quit DaVinci Resolve, then click "Update now".`);
  pubNow.disabled = busy;
}

function dismissPluginBanner() {
  if (current) pluginBannerDismissed = latestPluginVersion(current);
  show(plugUpdateBanner, false);
}

async function refresh() {
  try {
    render(await invoke('cmd_status'));
  } catch (e) {
    setMessage(errText(e), 'err');
  }
}

// ---------------------------------------------------------------------------------------------
// Manager self-update banner

async function checkManagerUpdate() {
  try {
    const info = await invoke('cmd_check_manager_update');
    if (info === null || info === undefined) return;
    setText(mubTitle, `Plugin Manager update available: v${info.version}`);
    setText(mubSub, `You're on v${info.current_version}. Click "Update now" to install and relaunch.`);
    show(mgrUpdateBanner, true);
  } catch (e) {
    console.warn('manager update check failed:', e);
  }
}

function dismissManagerUpdate() {
  show(mgrUpdateBanner, false);
}

// The update restarts the program; starting it during an install would cut the copy into the
// plug-in folder short, so it waits until no long action runs.
// It is itself a long action: an install started meanwhile would be cut off by the restart.
async function doManagerUpdateNow() {
  if (busy || managerUpdating) return;
  managerUpdating = true;
  setBusy(true);
  mubNow.textContent = 'Updating…';
  try {
    await invoke('cmd_install_manager_update');
  } catch (e) {
    setMessage(`Update failed: ${errText(e)}`, 'err');
  }
  managerUpdating = false;
  setBusy(false);
  mubNow.textContent = 'Update now';
}

// ---------------------------------------------------------------------------------------------
// Colour chart, wedge and progress steps

function buildChart() {
  chart.replaceChildren();
  patches = PATCHES.map(([r, g, b]) => {
    const patch = document.createElement('div');
    patch.className = 'patch';
    patch.style.setProperty('--patch-fill', `rgb(${r}, ${g}, ${b})`);
    chart.append(patch);
    return patch;
  });
  wedge.replaceChildren();
  for (let i = 0; i < STEP_COUNT; i++) {
    const step = document.createElement('div');
    step.className = 'step';
    wedge.append(step);
  }
}

function rowPatches(row) {
  return patches.slice(row * 6, row * 6 + 6);
}

function markRunning(row) {
  for (const patch of rowPatches(row)) patch.classList.add('developing');
}

function developRow(row, mode) {
  for (const patch of rowPatches(row)) {
    patch.classList.remove('developing');
    if (mode === 'ok' || mode === 'skip') patch.classList.add('developed');
    if (mode === 'error') patch.classList.add('errored');
  }
}

function setWedge(n) {
  wedge.querySelectorAll('.step').forEach((step, i) => step.classList.toggle('on', i < n));
}

function resetChart() {
  for (const patch of patches) patch.classList.remove('developed', 'developing', 'errored');
  runningText = null;
  completedSteps = 0;
  setWedge(0);
}

function advanceWedge(row) {
  completedSteps = Math.max(completedSteps, row + 1);
  setWedge(completedSteps);
}

function clearRedMessage() {
  if (message.className.includes('err')) drawMessage('');
}

// The text of the last running step on the message line, so that the line stops saying it once
// the action has ended without another word.
let runningText = null;

// What the last step that failed in the running action said: a step that succeeds after it takes
// the line meanwhile, but the action never ends with the line claiming more than went well.
let failedStepText = null;

// An action has ended and the line shows how: no step it showed running is still running. Those
// of an action that failed end red, whether or not the native side said which step failed. A
// step that failed is what the line ends on, unless the line already says a failure.
function endRunningSteps(failed) {
  for (const patch of patches) {
    if (!patch.classList.contains('developing')) continue;
    patch.classList.remove('developing');
    if (failed) patch.classList.add('errored');
  }
  if (runningText !== null && message.className === 'message' &&
      message.textContent === runningText) {
    drawMessage('');
  }
  if (failedStepText !== null && !message.className.includes('err')) {
    drawMessage(failedStepText, 'err');
  }
  runningText = null;
  failedStepText = null;
  lineFollowsJob = false;
}

function onStep(event) {
  const payload = (event && event.payload) || {};
  const { name, status, message: text } = payload;
  if (typeof name !== 'string' || !(name in STEP_ROW)) return;
  const row = STEP_ROW[name];
  switch (status) {
    case 'running':
      markRunning(row);
      drawMessage(text);
      runningText = message.textContent;
      break;
    case 'ok':
    case 'skip':
      developRow(row, status);
      advanceWedge(row);
      if (name === 'done' && status === 'ok' && readyLineToCome !== null) {
        drawLateReadyLine(text);
        break;
      }
      if (name === 'done') doneStepCame = true;
      if (isEmpty(text)) clearRedMessage();
      else drawMessage(text, status === 'ok' ? 'ok' : undefined);
      break;
    case 'error':
      developRow(row, 'error');
      drawMessage(isEmpty(text) ? 'Something went wrong.' : text, 'err');
      failedStepText = message.textContent;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Long actions: one at a time, guarded by busy

// An install-type action starts here; its end is the `finish…` of its command, which takes the
// command's answer: the action's own call, or, for a page loaded while it ran, the job's end.
function startWork() {
  lineFollowsJob = true;
  failedStepText = null;
  doneStepCame = false;
  readyLineToCome = null;
  resetChart();
  setMessage('');
  setBusy(true, 'Working…');
}

async function doInstallOrUpdate() {
  if (busy) return;
  startWork();
  await finishInstallOrUpdate(invoke('cmd_install_or_update'));
}

// `checkOmbrine` false: the panel already shows a check made after this action ended.
async function finishInstallOrUpdate(answer, { checkOmbrine = true } = {}) {
  let failed = false;
  let runtimeFailed = false;
  try {
    const status = await answer;
    render(status);
    runtimeFailed = !isEmpty(status.runtime_message);
    // The runtime's own failure is said below, and only while it still stands.
    if (runtimeFailed && failedStepText === status.runtime_message) failedStepText = null;
  } catch (e) {
    failed = true;
    setMessage(errText(e), 'err');
  }
  endRunningSteps(failed);
  setBusy(false);
  // After a failure too: the card goes on offering what could not be installed.
  await refresh();
  // The plug-in may be in place while the runtime is not: its failure, while it still stands, is
  // said as "Finish setup" says it. It is part of the job's end, not kept as a line of its own: a
  // page loaded again replays that end, and shows the failure only while it still stands.
  if (runtimeFailed && !isEmpty(current.runtime_message)) drawMessage(current.runtime_message, 'err');
  if (checkOmbrine && hasPlugin(current)) doCheckOmbrine();
}

async function doInstallRuntime() {
  if (busy) return;
  startWork();
  await finishInstallRuntime(invoke('cmd_install_runtime'));
}

async function finishInstallRuntime(answer, { checkOmbrine = true } = {}) {
  let failed = false;
  let rejected = false;
  try {
    const status = await answer;
    if (isEmpty(status.runtime_message)) {
      render(status);
    } else {
      // The core's status already says what the last check found: the card keeps offering
      // Finish setup for as long as the runtime is needed, and the failure says why.
      failed = true;
      render(status);
      setMessage(status.runtime_message, 'err');
    }
  } catch (e) {
    failed = rejected = true;
    setMessage(errText(e), 'err');
  }
  endRunningSteps(failed);
  if (!failed) noteReadyLine();
  setBusy(false);
  if (rejected) restorePrimary();
  if (checkOmbrine && hasPlugin(current)) doCheckOmbrine();
}

async function doCheckUpdate() {
  if (busy) return;
  // What an earlier check said (the latest version, a failure) must not stand under a status
  // that this one contradicts.
  drawMessage('');
  setBusy(true, 'Checking…');
  let failed = false;
  try {
    const status = await invoke('cmd_check_update');
    if (checkFailed(status)) {
      failed = true;
      drawMessage(status.check_error, 'err');
    } else {
      noteCheck(status);
      render(status);
      if (cardSaysCurrent(status)) {
        drawMessage(LATEST_LINE, 'ok');
      } else if (status.state === 'installed') {
        drawMessage('No Quorvel release is available to install yet.');
      }
    }
  } catch (e) {
    failed = true;
    drawMessage(errText(e), 'err');
  }
  // What it left on the line, once it has ended: a page loaded during it shows what came before.
  keepLine();
  setBusy(false);
  if (failed) restorePrimary();
}

// ---------------------------------------------------------------------------------------------
// Background checks: their failures stay in the console

// What a background check found is drawn; the line that a user's check left saying the plug-in is
// up to date goes once the card says otherwise (render).
function drawBackgroundCheck(status) {
  render(status);
}

async function autoCheckUpdateAtBoot() {
  try {
    if ((await invoke('cmd_repair_bundle')) === true) {
      setMessage(
        'Cleaned up an old plugin file. Restart DaVinci Resolve to load the current version.', 'ok');
    }
  } catch (e) {
    console.warn('bundle repair skipped:', e);
  }
  try {
    const status = await invoke('cmd_check_update');
    noteCheck(status);
    if (checkFailed(status)) console.warn('boot plugin-update check failed:', status.check_error);
    else if (!busy) drawBackgroundCheck(status);
  } catch (e) {
    console.warn('boot plugin-update check failed:', e);
  }
}

async function periodicUpdateCheck() {
  if (busy || !current || gateShown(current)) return;
  if (current.state !== 'installed' && current.state !== 'update') return;
  try {
    const status = await invoke('cmd_check_update');
    noteCheck(status);
    if (checkFailed(status)) console.warn('periodic plugin-update check failed:', status.check_error);
    else if (!busy) drawBackgroundCheck(status);
  } catch (e) {
    console.warn('periodic plugin-update check failed:', e);
  }
  checkManagerUpdate();
}

// ---------------------------------------------------------------------------------------------
// Ombrine panel

function renderOmbrine(result, options = {}) {
  show(ombrineBox, true);
  ombrineDot.className = 'ombrine-dot';
  show(ombrineFix, false);
  show(ombrineHelp, false);

  if (options.checking) {
    ombrineDot.classList.add('busy');
    setText(ombrineTitle, 'Checking Ombrine…');
    setText(ombrineDetail,
            'Starting its solver the way DaVinci Resolve will. The first check can take a minute.');
    return;
  }
  if ('error' in options) {
    ombrineDot.classList.add('warn');
    setText(ombrineTitle, 'Ombrine needs setup');
    setText(ombrineDetail, options.error);
    show(ombrineHelp, true);
    return;
  }
  lastOmbrine = result;
  const r = result || {};
  if (r.state === 'ready') {
    ombrineDot.classList.add('ok');
    setText(ombrineTitle, 'Ombrine ready');
    if (!isEmpty(r.note)) setText(ombrineDetail, r.note);
    else setText(ombrineDetail, isEmpty(r.python) ? '' : `Ombrine will use ${r.python}.`);
    return;
  }
  ombrineDot.classList.add('warn');
  setText(ombrineTitle, isEmpty(r.summary) ? 'Ombrine needs setup' : r.summary);
  setText(ombrineDetail, r.detail);
  setText(ombrineFix, r.fix === 'reinstall' ? 'Reinstall Quorvel' : 'Fix setup');
  show(ombrineFix, r.fix === 'runtime' || r.fix === 'reinstall');
  ombrineFix.disabled = busy;
  show(ombrineHelp, true);
}

// The green line that an Ombrine set-up left when it ended ("Ombrine is ready."); none when it
// left none.
let readyLine = null;
// A set-up's "done" step and its answer travel apart, and the step may come after the answer.
// `doneStepCame`: the running action's came before its end. `readyLineToCome`: 'due' while a
// set-up that ended well still waits for it (its line replaces the ready line then), 'withdrawn'
// once a check found Ombrine not ready before it came. Either way the page ends as if the step
// had come first.
let doneStepCame = false;
let readyLineToCome = null;

function noteReadyLine() {
  readyLine = message.className === 'message ok' ? message.textContent : null;
  readyLineToCome = doneStepCame ? null : 'due';
}

// The "done" step of a set-up that has already ended. A line that a check has taken back, or
// that an action running now has replaced, is not drawn.
function drawLateReadyLine(text) {
  const withdrawn = readyLineToCome === 'withdrawn';
  readyLineToCome = null;
  if (withdrawn || busy || isEmpty(text)) return;
  drawMessage(text, 'ok');
  readyLine = message.textContent;
  if (current) dropDeniedLine(current);
}

// The panel's last finding: a check's or a fix's answer, or why there is none ({ok, answer}).
let ombrineFinding = null;
// The finding was ready and a card denied it since: it is not shown again.
let ombrineWithheld = false;

// The panel draws its last finding; a ready one only as claims.js allows beside the card drawn now,
// and what it says instead otherwise.
function drawOmbrinePanel() {
  if (!ombrineFinding) return;
  const { ok, answer } = ombrineFinding;
  const standIn = ok && ombrineReady(answer) ? ombrineReadyStandIn(current, ombrineWithheld) : null;
  if (!standIn) {
    renderOmbrine(ok ? answer : null, ok ? {} : { error: errText(answer) });
    return;
  }
  ombrineWithheld = true;
  renderOmbrine(null, { error: standIn.detail });
  ombrineDot.classList.toggle('warn', standIn.warn);
  setText(ombrineTitle, standIn.title);
}

// What a check found (or, for a page loaded again, the panel's last answer). Anything but a ready
// panel takes a ready line off the message line, if it still stands there: the panel and the line
// never disagree. The line of an action that runs is that action's.
function drawOmbrineFinding(ok, answer) {
  ombrineFinding = { ok, answer };
  ombrineWithheld = false;
  drawOmbrinePanel();
  if ((ok && ombrineReady(answer) && !ombrineWithheld) || busy) return;
  if (readyLineToCome === 'due') readyLineToCome = 'withdrawn';
  if (readyLine === null) return;
  if (message.className === 'message ok' && message.textContent === readyLine) setMessage('');
  readyLine = null;
}

async function doCheckOmbrine() {
  if (ombrineRunning) return;
  if (!hasPlugin(current)) {
    drawOmbrineFinding(false, INSTALL_FOR_OMBRINE);
    return;
  }
  ombrineRunning = true;
  renderOmbrine(null, { checking: true });
  let finding;
  try {
    finding = [true, await invoke('cmd_check_ombrine')];
  } catch (e) {
    finding = [false, e];
  }
  // The check looked at the disk as it is now, and the card is brought along where it may differ:
  // Ombrine running without the runtime (set up by hand) is all that a card asking to finish the
  // set-up may be waiting for, so a ready finding that the card denies waits for the card; a check
  // that finds something wrong may have met the plug-in or the runtime gone behind the program's
  // back.
  const ready = finding[0] && ombrineReady(finding[1]);
  if (ready && !busy && ombrineReadyStandIn(current, false)) await refresh();
  ombrineRunning = false;
  drawOmbrineFinding(...finding);
  if (!ready && !busy && hasPlugin(current)) await refresh();
}

async function doFixOmbrine() {
  if (busy) return;
  if (lastOmbrine && lastOmbrine.fix === 'reinstall') {
    await doInstallOrUpdate();
    return;
  }
  startFix();
  await finishFixOmbrine(invoke('cmd_fix_ombrine'));
}

function startFix() {
  startWork();
  ombrineRunning = true;
  renderOmbrine(null, { checking: true });
  setText(ombrineDetail,
          'Installing the Quorvel runtime (about 100 MB, no admin needed), then checking it.');
  setText(ombrineTitle, 'Setting up Ombrine…');
}

async function finishFixOmbrine(answer) {
  let finding;
  try {
    finding = [true, await answer];
  } catch (e) {
    finding = [false, e];
  }
  const failed = !(finding[0] && ombrineReady(finding[1]));
  endRunningSteps(failed);
  if (!failed) noteReadyLine();
  setBusy(false);
  // The answer is drawn beside the card as it is now: a page loaded again replays a fix that may
  // have ended long before, with files gone since.
  await refresh();
  ombrineRunning = false;
  drawOmbrineFinding(...finding);
}

async function openOmbrineHelp() {
  try {
    await invoke('cmd_open_external', { url: OMBRINE_HELP_URL });
  } catch (e) {
    setMessage(errText(e), 'err');
  }
}

// ---------------------------------------------------------------------------------------------
// The keyboard stays in the window's page, and in the top dialog while one is open

// The open dialogs, the top one last, each with the control that gets the focus back when it
// closes.
const openDialogs = [];

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

// Everything but the top dialog is inert: nothing behind it can take the focus or a click.
function shutOutBehindDialog() {
  const top = openDialogs.length ? openDialogs[openDialogs.length - 1].dialog : null;
  for (const element of document.body.children) element.inert = top !== null && element !== top;
}

// `opener` is the control that opened it; a click does not focus a link or a button everywhere
// (WebKit on the Mac), so the focus alone cannot tell. Without one (the launch flag), the focus
// goes back to where it was.
function openDialog(dialog, opener) {
  if (!openDialogs.some((open) => open.dialog === dialog)) {
    const focused = document.activeElement;
    const back = opener || (focused && focused !== document.body ? focused : null);
    openDialogs.push({ dialog, opener: back });
  }
  show(dialog, true);
  shutOutBehindDialog();
}

function closeDialog(dialog) {
  show(dialog, false);
  const index = openDialogs.findIndex((open) => open.dialog === dialog);
  if (index < 0) return;
  const [closed] = openDialogs.splice(index, 1);
  const above = openDialogs[index];
  shutOutBehindDialog();
  if (above) {
    // A dialog opened over this one hands the focus back to where this one would have.
    if (!above.opener || closed.dialog.contains(above.opener)) above.opener = closed.opener;
    return;
  }
  if (closed.opener) closed.opener.focus();
  // Without an opener that takes it, the focus must not stay on a control that is no longer
  // shown, where WebKit would still send it the keys.
  if (closed.dialog.contains(document.activeElement)) document.activeElement.blur();
}

// The controls in `scope` that Tab visits, in document order.
function tabStops(scope) {
  return [...scope.querySelectorAll(FOCUSABLE)].filter((element) =>
    element.tabIndex >= 0 && !element.disabled && element.getClientRects().length > 0);
}

// WebKitGTK names the key of Shift+Tab (GTK's ISO_Left_Tab) "Unidentified"; its code still says
// Tab, and WebKit moves the focus back for it as for any Shift+Tab.
function isTabKey(event) {
  return event.key === 'Tab' || event.code === 'Tab';
}

// Where the last click landed. A click on what takes no focus (a dialog's title, a caption, the
// list of what a report holds, the card's text) leaves the focus on the page's body, and Tab goes
// on from that place, as the browser's own Tab would.
let clickedInScope = null;

function noteClick(event) {
  clickedInScope = event.target instanceof Node ? event.target : null;
}

// The stop that Tab (or Shift+Tab, `back`) reaches from `place`: a stop that holds the place counts
// as the place itself; from nowhere, or past either end, it is the stop at the other end.
function stopFrom(stops, place, back) {
  const at = place ? stops.find((stop) => stop.contains(place)) || place : null;
  const follows = (stop) => !!(at.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING);
  if (back) {
    const before = at ? stops.filter((stop) => stop !== at && !follows(stop)) : [];
    return before.length ? before[before.length - 1] : stops[stops.length - 1];
  }
  return (at && stops.find((stop) => stop !== at && follows(stop))) || stops[0];
}

// The window holds only the page, and while a dialog is open nothing behind it takes the focus:
// Tab past the last control there would take the focus out of the page, to a stop that shows
// nothing. It goes round to the first instead, and Shift+Tab from the first to the last. With the
// focus on no control, Tab goes on from the last click.
function keepTabInPage(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const scope = openDialogs.length ? openDialogs[openDialogs.length - 1].dialog : document.body;
  const stops = tabStops(scope);
  const focused = document.activeElement;
  const inside = !!focused && focused !== document.body && scope.contains(focused);
  const edge = event.shiftKey ? stops[0] : stops[stops.length - 1];
  if (inside && stops.length && focused !== edge) return;
  event.preventDefault();
  if (!stops.length) return;
  const clicked = clickedInScope && scope.contains(clickedInScope) ? clickedInScope : null;
  stopFrom(stops, inside ? focused : clicked, event.shiftKey).focus();
}

// ---------------------------------------------------------------------------------------------
// Legal documents: a small Markdown subset, escaped before any element is made

// Quotes are escaped too, so that no text can end an attribute that the renderer writes.
function esc(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// After esc, any "<", ">" or '"' in the line belongs to markup made here; the plain-link rule
// never removes a target that runs into it.
function inlineMd(line) {
  return esc(line)
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/\[(.+?)\]\((https?:\/\/[^)"]*)\)/g, '<a href="$2" data-ext="1">$1</a>')
    .replace(/\[(.+?)\]\(([^)<>"]+)\)/g, '$1');
}

function renderMarkdown(text) {
  const out = [];
  let paragraph = [];
  const closeParagraph = () => {
    if (paragraph.length) out.push(`<p>${paragraph.map(inlineMd).join('<br>')}</p>`);
    paragraph = [];
  };
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.replace(/\s+$/, '');
    const heading = /^(#{1,6})\s(.*)$/.exec(line);
    if (heading) {
      closeParagraph();
      const level = Math.min(heading[1].length, 2);
      out.push(`<h${level}>${inlineMd(heading[2])}</h${level}>`);
    } else if (/^-{3,}$/.test(line)) {
      closeParagraph();
      out.push('<hr>');
    } else if (line.startsWith('>')) {
      closeParagraph();
      out.push(`<p class="draft-note">${inlineMd(line.slice(1).replace(/^\s/, ''))}</p>`);
    } else if (line.trim() === '') {
      closeParagraph();
    } else {
      paragraph.push(line);
    }
  }
  closeParagraph();
  return out.join('');
}

function extClick(event) {
  const anchor = event.target instanceof Element ? event.target.closest('a[data-ext]') : null;
  if (!anchor) return;
  event.preventDefault();
  invoke('cmd_open_external', { url: anchor.getAttribute('href') }).catch(() => {});
}

function applyLegal() {
  if (!legal) return;
  eulaScroll.innerHTML = renderMarkdown(legal.eula_text);
  setText(eulaVersionBadge, `EULA v${legal.eula_version}`);
  setText(legalMeta, `EULA v${legal.eula_version} · ${legal.eula_date}`);
}

function openLegal(kind, opener) {
  if (!legal) return;
  const eula = kind === 'eula';
  setText(modalTitle, eula ? 'End User License Agreement' : 'Privacy Policy');
  modalBody.innerHTML = renderMarkdown(eula ? legal.eula_text : legal.privacy_text);
  const url = eula ? legal.eula_url : legal.privacy_url;
  modalOpenWeb.onclick = (event) => {
    event.preventDefault();
    invoke('cmd_open_external', { url }).catch(() => {});
  };
  openDialog(legalModal, opener);
  // The document takes the focus, so the arrow and page keys scroll it at once.
  modalBody.focus({ preventScroll: true });
  modalBody.scrollTop = 0;
}

function closeLegal() {
  closeDialog(legalModal);
}

// ---------------------------------------------------------------------------------------------
// Licence-agreement gate

async function doAcceptEula() {
  if (!agreeChk.checked) {
    setMessage('Tick the box to accept the EULA.', 'err');
    return;
  }
  if (busy) return;
  setBusy(true, 'Saving…');
  let failed = false;
  try {
    render(withCheck(await invoke('cmd_accept_eula'), lastCheck));
    setMessage('');
  } catch (e) {
    failed = true;
    setMessage(errText(e), 'err');
  }
  setBusy(false);
  if (failed) restorePrimary();
}

function onAgreeChange() {
  if (current && gateShown(current)) primaryBtn.disabled = busy || !agreeChk.checked;
}

// ---------------------------------------------------------------------------------------------
// Report dialog

const reportModal = $('reportModal');
const reportFormView = $('reportFormView');
const reportDoneView = $('reportDoneView');
const reportMsg = $('reportMsg');
const reportEmail = $('reportEmail');
const reportDiag = $('reportDiag');
const reportIncluded = $('reportIncluded');
const reportStatusLine = $('reportStatus');
const reportSend = $('reportSend');
const reportFallback = $('reportFallback');
const reportSave = $('reportSave');
const reportSavedNote = $('reportSavedNote');
const reportCode = $('reportCode');
const reportCopy = $('reportCopy');

const COPY_LABEL_MS = 2000;

let reportBusy = false;

function reportStatus(text, kind) {
  setText(reportStatusLine, text);
  reportStatusLine.className = kind ? `message ${kind}` : 'message';
}

// The dialog's body scrolls on its own; what appears at its end after an action would otherwise
// stay below the visible part of a short window.
function revealInReport(element) {
  element.scrollIntoView({ block: 'nearest' });
}

function reportErrText(rejection) {
  if (rejection && typeof rejection === 'object' && !isEmpty(rejection.message)) {
    return String(rejection.message);
  }
  return String(rejection);
}

function fmtBytes(n) {
  if (!n) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// Each row is a text, or {name, sub}: the name in code, then " - " and the sub-text.
function addList(container, title, rows) {
  const block = document.createElement('div');
  const heading = document.createElement('h4');
  setText(heading, title);
  block.appendChild(heading);
  if (rows.length) {
    const list = document.createElement('ul');
    for (const row of rows) {
      const item = document.createElement('li');
      if (typeof row === 'object' && row !== null) {
        const code = document.createElement('code');
        setText(code, row.name);
        item.appendChild(code);
        if (!isEmpty(row.sub)) {
          const sub = document.createElement('span');
          sub.className = 'rp-sub';
          setText(sub, ` - ${row.sub}`);
          item.appendChild(sub);
        }
      } else {
        setText(item, row);
      }
      list.appendChild(item);
    }
    block.appendChild(list);
  }
  container.appendChild(block);
}

function previewFileRow(file) {
  const parts = [fmtBytes(file.bytes), file.note].filter((part) => !isEmpty(part));
  let sub = parts.join(', ');
  const from = isEmpty(file.from) ? '' : String(file.from);
  if (from !== '' && !from.includes('made when')) sub += ` - from ${from}`;
  return { name: file.name, sub };
}

const itemRows = (items) => (items || []).map((item) => ({ name: item.name, sub: item.what }));

async function renderReportIncluded() {
  try {
    const preview = await invoke('cmd_report_preview', { includeDiagnostics: reportDiag.checked });
    reportIncluded.replaceChildren();
    addList(reportIncluded, 'Always sent', itemRows(preview.always_sent));
    if (preview.include_diagnostics === true) {
      addList(reportIncluded, `Files in the diagnostic zip (up to ${preview.max_mb} MB)`,
        (preview.files || []).map(previewFileRow));
      addList(reportIncluded, 'Computer details (info.json)', itemRows(preview.info_fields));
    } else {
      addList(reportIncluded, 'No diagnostic files will be sent', []);
    }
    addList(reportIncluded, 'Never sent', preview.never_sent || []);
    addList(reportIncluded, 'Good to know', preview.notes || []);
  } catch (e) {
    setText(reportIncluded, `Could not list the files: ${String(e)}`);
  }
}

function openReport(opener) {
  show(reportFormView, true);
  show(reportDoneView, false);
  show(reportFallback, false);
  setText(reportSavedNote, '');
  reportStatus('');
  reportSend.disabled = false;
  setText(reportSend, 'Send');
  openDialog(reportModal, opener);
  renderReportIncluded();
  reportMsg.focus();
}

function closeReport() {
  if (reportBusy) return;
  closeDialog(reportModal);
}

function reportArgs(message) {
  return { message, email: reportEmail.value.trim(), includeDiagnostics: reportDiag.checked };
}

async function doReportSend() {
  if (reportBusy) return;
  const message = reportMsg.value.trim();
  if (message === '') {
    reportStatus('Please tell us what happened.', 'err');
    reportMsg.focus();
    return;
  }
  reportBusy = true;
  reportSend.disabled = true;
  setText(reportSend, 'Sending…');
  show(reportFallback, false);
  setText(reportSavedNote, '');
  reportStatus(reportDiag.checked ? 'Collecting diagnostics and sending…' : 'Sending…');
  try {
    const sent = await invoke('cmd_report_send', reportArgs(message));
    const code = sent && !isEmpty(sent.code) ? String(sent.code) : '';
    setText(reportCode, code.replace(/^qv-/i, ''));
    show(reportFormView, false);
    show(reportDoneView, true);
    // The focused message box has just gone; the focus goes to the done view's own Close.
    $('reportDone').focus();
    reportMsg.value = '';
  } catch (e) {
    reportStatus(reportErrText(e), 'err');
    setText(reportSend, 'Try again');
    if (!(e && e.kind === 'bad_input')) {
      show(reportFallback, true);
      revealInReport(reportFallback);
    }
  }
  reportBusy = false;
  reportSend.disabled = false;
}

async function doReportSave() {
  if (reportBusy) return;
  reportBusy = true;
  reportSave.disabled = true;
  try {
    const saved = await invoke('cmd_report_save', reportArgs(reportMsg.value.trim()));
    reportStatus(`Saved. Email this file to ${saved.email} and we will take a look.`, 'ok');
    setText(reportSavedNote, saved.path);
  } catch (e) {
    reportStatus(reportErrText(e), 'err');
  }
  revealInReport(reportFallback);
  reportBusy = false;
  reportSave.disabled = false;
}

function copyWithCommand(text) {
  const area = document.createElement('textarea');
  area.value = text;
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch (e) {
    copied = false;
  }
  area.remove();
  return copied;
}

async function doReportCopy() {
  const text = reportCode.textContent;
  let copied;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (e) {
    copied = copyWithCommand(text);
  }
  setText(reportCopy, copied ? 'Copied' : 'Select and copy');
  setTimeout(() => setText(reportCopy, 'Copy'), COPY_LABEL_MS);
}

// ---------------------------------------------------------------------------------------------
// What an earlier page showed

// The window loads the page again when the page's process dies, and the user may reload it. An
// install started before runs on in the core, and its own call died with the old page. The new
// page shows it as its own action and ends it as that action would, with the answer that the
// job's end event carries; a job that ended before this page asked is shown ended, with the answer
// the core kept. The Ombrine panel draws the last answer the core kept for it.
const JOB_ACTIONS = Object.freeze({
  __proto__: null,
  cmd_install_or_update: { start: startWork, finish: finishInstallOrUpdate },
  cmd_install_runtime: { start: startWork, finish: finishInstallRuntime },
  cmd_fix_ombrine: { start: startFix, finish: finishFixOmbrine },
});

let followedJob = null;
// The job's end may come before the answer that names the job: the last end seen is kept.
let lastJobEnd = null;

function onJobEnd(event) {
  lastJobEnd = (event && event.payload) || null;
  endFollowedJob();
}

function endFollowedJob() {
  if (!followedJob || !lastJobEnd || lastJobEnd.job !== followedJob.job) return;
  const { resolve, reject } = followedJob;
  followedJob = null;
  if (lastJobEnd.ok === true) resolve(lastJobEnd.answer);
  else reject(lastJobEnd.answer);
}

function drawKeptOmbrine(kept) {
  if (!ombrineRunning) drawOmbrineFinding(kept.ok === true, kept.answer);
}

function drawKeptLine(line) {
  drawMessage(line.text, line.kind === 'ok' || line.kind === 'err' ? line.kind : undefined);
  if (current) holdClaimsTo(current);
}

async function followRunningJob() {
  let kept = null;
  try {
    kept = await invoke('cmd_running_job');
  } catch (e) {
    console.warn('running job unknown:', e);
  }
  if (!kept) return;
  const { end } = kept;
  const line = lineAfterJob(kept);
  // Drawn in the order they came: a panel's answer from after the job's end, after the end.
  const ombrineAfterEnd = !!kept.ombrine && !!end && kept.ombrine.number > end.number;
  if (kept.ombrine && !ombrineAfterEnd) drawKeptOmbrine(kept.ombrine);
  if (isEmpty(kept.job) || busy || !(kept.command in JOB_ACTIONS)) {
    if (ombrineAfterEnd) drawKeptOmbrine(kept.ombrine);
    if (line) drawKeptLine(line);
    return;
  }
  const action = JOB_ACTIONS[kept.command];
  action.start();
  for (const step of kept.steps || []) onStep({ payload: step });
  if (end) {
    // What the action did after its end stays done: a check the panel shows from after it.
    await action.finish(end.ok === true ? Promise.resolve(end.answer) : Promise.reject(end.answer),
                        { checkOmbrine: !ombrineAfterEnd });
    // Its answer is as old as its end; the card shows what holds now, and the line what the user
    // did since, when anything.
    await refresh();
    if (ombrineAfterEnd) drawKeptOmbrine(kept.ombrine);
    if (line) drawKeptLine(line);
    return;
  }
  const answer = new Promise((resolve, reject) => {
    followedJob = { job: kept.job, resolve, reject };
  });
  endFollowedJob();
  action.finish(answer);
}

// ---------------------------------------------------------------------------------------------
// Start

// Links and buttons never navigate: the page is the whole program.
function onClick(id, action) {
  $(id).addEventListener('click', (event) => {
    event.preventDefault();
    action();
  });
}

function attachHandlers() {
  onClick('checkLink', doCheckUpdate);
  onClick('checkOmbrineLink', doCheckOmbrine);
  onClick('ombrineFix', doFixOmbrine);
  onClick('ombrineHelp', openOmbrineHelp);
  onClick('mubNow', doManagerUpdateNow);
  onClick('mubLater', dismissManagerUpdate);
  onClick('pubNow', doInstallOrUpdate);
  onClick('pubLater', dismissPluginBanner);
  onClick('viewEulaLink', () => openLegal('eula', $('viewEulaLink')));
  onClick('viewPrivacyLink', () => openLegal('privacy', $('viewPrivacyLink')));
  onClick('gatePrivacyLink', () => openLegal('privacy', $('gatePrivacyLink')));
  onClick('modalClose', closeLegal);
  onClick('reportLink', () => openReport($('reportLink')));
  onClick('reportClose', closeReport);
  onClick('reportDone', closeReport);
  onClick('reportSend', doReportSend);
  onClick('reportSave', doReportSave);
  onClick('reportCopy', doReportCopy);
  reportDiag.addEventListener('change', renderReportIncluded);
  reportModal.addEventListener('click', (event) => {
    if (event.target === reportModal) closeReport();
  });
  onClick('primaryBtn', () => {
    if (primaryAction) primaryAction();
  });
  agreeChk.addEventListener('change', onAgreeChange);
  legalModal.addEventListener('click', (event) => {
    if (event.target === legalModal) closeLegal();
  });
  eulaScroll.addEventListener('click', extClick);
  modalBody.addEventListener('click', extClick);
  document.addEventListener('mousedown', noteClick, true);
  document.addEventListener('keydown', (event) => {
    if (isTabKey(event)) {
      keepTabInPage(event);
    } else if (event.key === 'Escape') {
      closeLegal();
      closeReport();
    }
  });
}

async function boot() {
  try {
    legal = await invoke('cmd_legal');
    applyLegal();
  } catch (e) {
    legal = null;
  }
  await refresh();
  await followRunningJob();
  try {
    const flags = await invoke('cmd_launch_flags');
    if (flags && flags.report === true) openReport();
  } catch (e) {
    // Started without a usable answer: the report dialog simply stays closed.
  }
  checkManagerUpdate();
  // During an install the bundle repair could touch what the install copies, and the check's
  // answer would not be drawn anyway.
  if (!busy) autoCheckUpdateAtBoot();
  setInterval(periodicUpdateCheck, PERIODIC_CHECK_MS);
}

buildChart();
attachHandlers();
listen('step', onStep).catch((e) => console.warn('step events unavailable:', e));
listen('job', onJobEnd).catch((e) => console.warn('job events unavailable:', e));
boot();
