// The camera's OSC endpoints: every POST carries the XSRF header and a JSON body.

const POST_HEADERS = {
  'Content-Type': 'application/json;charset=utf-8',
  'X-XSRF-Protected': '1',
};

// A failure the camera reported (code from its error object) or a transport failure (code "network").
export class CameraError extends Error {
  constructor(code, message, status = 0) {
    super(message || code);
    this.code = code;
    this.status = status;
  }
}

const listeners = new Set();
// Called with (ok) after every request: false when the camera could not be reached.
export function onReachability(listener) {
  listeners.add(listener);
}
function report(ok) {
  for (const listener of listeners) listener(ok);
}

export async function post(path, body = {}, { timeoutMs = 10000 } = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      headers: POST_HEADERS,
      body: JSON.stringify(body),
      signal: abort.signal,
      cache: 'no-store',
    });
  } catch (e) {
    report(false);
    throw new CameraError('network', abort.signal.aborted ? 'The camera did not answer in time' : 'The camera cannot be reached');
  } finally {
    clearTimeout(timer);
  }
  report(true);
  let json = null;
  try {
    json = await response.json();
  } catch {
    // handled below
  }
  if (json && json.error) throw new CameraError(json.error.code, json.error.message, response.status);
  if (!response.ok || !json) throw new CameraError('unexpected', `The camera answered ${response.status}`, response.status);
  return json;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs a command to its end: an "inProgress" answer is followed through /osc/commands/status.
export async function execute(name, parameters, { maxWaitMs = 120000 } = {}) {
  const body = parameters === undefined ? { name } : { name, parameters };
  let answer = await post('/osc/commands/execute', body);
  const deadline = Date.now() + maxWaitMs;
  while (answer.state === 'inProgress') {
    if (Date.now() > deadline) throw new CameraError('unexpected', `${name} did not finish`);
    await sleep(150);
    answer = await post('/osc/commands/status', { id: answer.id });
  }
  if (answer.state === 'error') {
    throw new CameraError(answer.error?.code ?? 'unexpected', answer.error?.message);
  }
  return answer.results ?? {};
}

export const getState = (timeoutMs) => post('/osc/state', {}, timeoutMs ? { timeoutMs } : {});

export function checkForUpdates(fingerprint, waitSeconds) {
  return post('/osc/checkForUpdates', { stateFingerprint: fingerprint, waitTimeout: waitSeconds }, {
    timeoutMs: waitSeconds * 1000 + 2000,
  });
}

// What a person reads when a command fails.
export function describeError(error) {
  const detail = error?.message && error.message !== error.code ? `: ${error.message}` : '';
  switch (error?.code) {
    case 'cameraInExclusiveUse':
      return `The camera is busy${detail}`;
    case 'disabledCommand':
      // the camera turns commands away while it is making a picture or recording
      if (/being|running|processing/i.test(error.message ?? '')) return `The camera is busy${detail}`;
      return `Not possible right now${detail}`;
    case 'invalidParameterValue':
    case 'invalidParameterName':
    case 'missingParameter':
      return `The camera refused that value${detail}`;
    case 'network':
      return 'Connection to the camera lost';
    case 'corruptedFile':
      return `The file is damaged${detail}`;
    default:
      if (/space|full|ENOSPC/i.test(error?.message ?? '')) return `The card is full${detail}`;
      return `The camera could not do that${detail}`;
  }
}
