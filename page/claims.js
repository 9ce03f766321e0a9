'use strict';

// What the page may claim, given the status that the card draws. The card, the message line and
// the Ombrine panel each say that something is well only where the status stands behind it, and
// every path that draws one of them asks here: an answer the page got itself, a background check,
// and what a page loaded again is handed of the page before it (a job's end, the panel's last
// answer, the message line). Nothing here touches the document; app.js draws what these allow.

function isEmpty(text) {
  return text === undefined || text === null || text === '';
}

function installedVersion(status) {
  return isEmpty(status.pro_version) ? status.plugin_version : status.pro_version;
}

function hasPlugin(status) {
  return !!status && !isEmpty(installedVersion(status));
}

// What a check the user asked for says when it finds nothing newer.
const LATEST_LINE = 'You’re on the latest version.';
// The line that an install or update that left nothing to do ends on.
const UP_TO_DATE_LINE = 'Up to date.';
// How the native side begins the sentence of an update check that could not be made.
const CHECK_FAILED_START = 'Couldn\'t check for updates: ';
const INSTALL_FOR_OMBRINE = 'Install Quorvel first - the Ombrine solver comes with it.';

// An update check whose plug-in question got no answer says so; it cannot tell what the card
// should say, so the card keeps what it showed.
function checkFailed(status) {
  return !!status && !isEmpty(status.check_error);
}

// The card lists the runtime as not installed.
function runtimeMissing(status) {
  return isEmpty(status.runtime_version) &&
         (status.runtime_needed === true || !isEmpty(status.runtime_message));
}

// The green of the card (its dot), and "up to date" on the line: the plug-in is there and
// nothing is left to do.
function cardSaysCurrent(status) {
  return hasPlugin(status) && status.state === 'installed';
}

// Ombrine ready, said by the panel's green look and by the line a set-up ends on: beside a card
// that shows the plug-in (the solver comes with it), asks to finish no set-up and lists no runtime
// as missing.
function cardAllowsOmbrineReady(status) {
  return hasPlugin(status) && status.state !== 'action_needed' && !runtimeMissing(status);
}

// Whether the card drawn from `status` says otherwise than the green line `text`. `readyLine` is
// the line an Ombrine set-up ended on, when it left one; other lines claim neither readiness nor
// that all is current.
function cardDeniesLine(status, text, readyLine) {
  if (readyLine !== null && text === readyLine) return !cardAllowsOmbrineReady(status);
  if (text === LATEST_LINE || text === UP_TO_DATE_LINE) return !cardSaysCurrent(status);
  return false;
}

function ombrineReady(result) {
  return !!result && result.state === 'ready';
}

// What the Ombrine panel shows in place of a ready answer beside the card drawn from `status`
// ({warn, title, detail}: what the card says, in the panel's words), or null when the card allows
// it. `withheld`: a card denied this answer before; it is not shown again when the card allows it
// later, since what changed in between may have changed Ombrine too, and only a new check can
// tell.
function ombrineReadyStandIn(status, withheld) {
  const needsSetup = (detail) => ({ warn: true, title: 'Ombrine needs setup', detail });
  if (!hasPlugin(status)) return needsSetup(INSTALL_FOR_OMBRINE);
  if (status.state === 'action_needed') {
    return needsSetup('Click Finish setup. Ombrine is checked again when it is done.');
  }
  if (runtimeMissing(status)) {
    return {
      warn: true,
      title: 'Ombrine runtime not installed',
      detail: status.state === 'update'
        ? 'Click Update to install it with Quorvel. Ombrine is checked again when it is done.'
        : 'Check Ombrine again once it is installed.',
    };
  }
  if (!withheld) return null;
  return {
    warn: false,
    title: 'Check Ombrine again',
    detail: 'Quorvel’s set-up has changed since Ombrine was last checked.',
  };
}

// An update check that completed (`checked`, its answer) replaces what the last check that could
// not be made said on the line, whether this page drew it or a page before it.
function checkErrorReplaced(checked, text, kind) {
  return !checkFailed(checked) && kind === 'err' && String(text).startsWith(CHECK_FAILED_START);
}

function sameText(a, b) {
  return (isEmpty(a) ? '' : String(a)) === (isEmpty(b) ? '' : String(b));
}

// Accepting, or a runtime install that failed, installs nothing, so what the last complete check
// (`check`) found for the same installed versions still holds for the status the action answers.
function withCheck(status, check) {
  if (!check || !sameText(check.plugin_version, status.plugin_version) ||
      !sameText(check.pro_version, status.pro_version)) {
    return status;
  }
  const { state, message, latest_version, pro_latest_version, runtime_needed } = check;
  return { ...status, state, message, latest_version, pro_latest_version, runtime_needed };
}

// What a page loaded again may show of the message line the core kept (cmd_running_job's
// answer `kept`): the line, when it came after the job that runs or ran last; a line from before a
// job gave way to it.
function lineAfterJob(kept) {
  const line = kept.message;
  if (!line || !line.answer) return null;
  if (isEmpty(kept.job)) return line.answer;
  return kept.end && line.number > kept.end.number ? line.answer : null;
}
