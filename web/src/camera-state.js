// Follows the camera's state with /osc/checkForUpdates long polls, and whether it can be reached.
// A request that gets no answer marks the connection lost; the state is asked for every second until it comes.
import { checkForUpdates, getState } from './osc.js';

const WAIT_SECONDS = 3; // a silent network is noticed within this plus the request's grace
const RETRY_MS = 1000;
const MAX_THROTTLE_MS = 5000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class CameraState {
  // onState(state) after each change; onPoll() after every poll (a change of the camera's options changes
  // the fingerprint too, but the options are not in the state, so the page reads them again then);
  // onConnection(ok, was).
  constructor({ onState, onPoll, onConnection }) {
    this.onState = onState;
    this.onPoll = onPoll;
    this.onConnection = onConnection;
    this.fingerprint = null;
    this.connected = null;
  }

  async run() {
    for (;;) {
      try {
        if (this.fingerprint === null) await this.refresh();
        const began = performance.now();
        const answer = await checkForUpdates(this.fingerprint, WAIT_SECONDS);
        if (answer.stateFingerprint !== this.fingerprint) await this.refresh();
        this.onPoll();
        // polls start no more often than the camera's throttle asks; a poll that waited counts
        const throttle = Math.min(MAX_THROTTLE_MS, (answer.throttleTimeout ?? 0) * 1000);
        const rest = throttle - (performance.now() - began);
        if (rest > 0) await sleep(rest);
      } catch (e) {
        // an answer, even a refusal, means the camera is there; only no answer is a lost connection
        this.fingerprint = null;
        if (e.code === 'network') this.setConnected(false);
        await sleep(RETRY_MS);
      }
    }
  }

  // Reads the state now (after an action of this page, or to check the connection).
  async refresh() {
    const answer = await getState();
    this.fingerprint = answer.fingerprint;
    this.setConnected(true);
    this.onState(answer.state ?? {});
  }

  setConnected(ok) {
    if (this.connected === ok) return;
    const was = this.connected;
    this.connected = ok;
    this.onConnection(ok, was);
  }
}
