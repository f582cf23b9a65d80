// The page's runs: the update check (then the download of what is missing), the quick
// and full repair (then their download), and PLAY. Owns the page state and the busy
// buttons. Used by start-up and by the buttons it wires.
import { appWindow, invoke } from './bridge.js';
import { errorText, formatRelativeTime } from './format.js';
import { closeSettings, showError } from './dialogs.js';
import { BarMotion, renderProgress, resetProgressMemory, setBothBars, showComplete } from './progress.js';
import {
  LAST_CHECKED_KEY,
  LAST_UPDATED_KEY,
  downloadUpdatesOnly,
  readStored,
  speedLimitMbps,
  storeNow,
} from './settings.js';

export const PageState = Object.freeze({
  Idle: 'idle',
  Checking: 'checking',
  Updating: 'updating',
  Error: 'error',
});

let pageState = PageState.Idle;
// The last check's or repair's list, before "Download only updates" filters it.
let pendingFiles = [];

const BUSY_BUTTON_IDS = ['play-btn', 'check-files-btn', 'settings-btn', 'quick-repair-btn', 'full-repair-btn'];

const byId = (id) => document.getElementById(id);
const isBusy = () => pageState === PageState.Checking || pageState === PageState.Updating;

export function getPageState() {
  return pageState;
}

export function setPageState(state) {
  pageState = state;
  document.querySelector('.download-panel')?.classList.toggle('download-active', isBusy());
}

export const Busy = Object.freeze({ On: true, Off: false });

export function setBusy(busy) {
  for (const id of BUSY_BUTTON_IDS) byId(id).disabled = busy;
}

export function resetRuns() {
  setPageState(PageState.Idle);
  pendingFiles = [];
}

const lastCheckedSpan = () => byId('last-checked-label').querySelector('.placeholder');
const lastUpdatedSpan = () => byId('last-updated-label').querySelector('.placeholder');

export function showStoredTimes() {
  lastCheckedSpan().textContent = formatRelativeTime(readStored(LAST_CHECKED_KEY));
  lastUpdatedSpan().textContent = formatRelativeTime(readStored(LAST_UPDATED_KEY));
}

const markPlayReady = () => byId('play-btn').classList.add('ready');
const filesOf = (result) => (Array.isArray(result?.filesToDownload) ? result.filesToDownload : []);
const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

function startRun() {
  setPageState(PageState.Checking);
  setBusy(Busy.On);
  resetProgressMemory();
  setBothBars(0, BarMotion.Animated);
  renderProgress(null);
}

// A full repair re-downloads every file without trusting what is on disk:
// "wholeFiles" tells the back end to reuse nothing local. Updates and the
// quick repair leave it out, so the back end may reuse what it can.
const Fetch = Object.freeze({ ReusingLocalData: 'reusing', Whole: 'whole' });

function download(files, fetch = Fetch.ReusingLocalData) {
  const args = { filesToDownload: files, speedLimitMbps: speedLimitMbps() };
  if (fetch === Fetch.Whole) args.wholeFiles = true;
  return invoke('download_updates', { args });
}

export async function runUpdateCheck() {
  if (isBusy()) return;
  startRun();
  lastCheckedSpan().textContent = 'Checking…';
  await nextTurn();
  try {
    const result = await invoke('check_for_updates');
    pendingFiles = filesOf(result);
    const fetchList = downloadUpdatesOnly() ? pendingFiles.filter((file) => file?.source === 'updates') : pendingFiles;
    lastCheckedSpan().textContent = 'Done.';
    storeNow(LAST_CHECKED_KEY);

    if (result?.upToDate === true || fetchList.length === 0) {
      showComplete();
      markPlayReady();
      lastUpdatedSpan().textContent = formatRelativeTime(readStored(LAST_UPDATED_KEY));
      setPageState(PageState.Idle);
      setBusy(Busy.Off);
      return;
    }

    setPageState(PageState.Updating);
    await download(fetchList);
    setPageState(PageState.Idle);
    setBusy(Busy.Off);
    markPlayReady();
    storeNow(LAST_UPDATED_KEY);
    lastUpdatedSpan().textContent = 'just now';
  } catch (failure) {
    const message = errorText(failure);
    lastCheckedSpan().textContent = `Error: ${message}`;
    showError(message);
    setPageState(PageState.Error);
    setBusy(Busy.Off);
  }
}

export const RepairMode = Object.freeze({ Quick: 'quick', Full: 'full' });

export async function runRepair(mode) {
  if (isBusy()) return;
  closeSettings();
  startRun();
  try {
    const result = await invoke('repair_check', { args: { mode } });
    pendingFiles = filesOf(result);
    if (pendingFiles.length === 0) {
      showComplete();
      markPlayReady();
      setPageState(PageState.Idle);
      setBusy(Busy.Off);
      return;
    }
    setPageState(PageState.Updating);
    await download(pendingFiles, mode === RepairMode.Full ? Fetch.Whole : Fetch.ReusingLocalData);
    showComplete();
    markPlayReady();
    storeNow(LAST_UPDATED_KEY);
    lastUpdatedSpan().textContent = 'just now';
  } catch (failure) {
    showError(errorText(failure));
  }
  setPageState(PageState.Idle);
  setBusy(Busy.Off);
}

/** PLAY starts the game and then gets the launcher out of the way. */
export function wirePlay() {
  byId('play-btn').addEventListener('click', async () => {
    try {
      await invoke('launch_game');
    } catch (failure) {
      showError(errorText(failure));
      return;
    }
    appWindow.minimize().catch(() => {});
  });
}

export function wireRunButtons() {
  byId('check-files-btn').addEventListener('click', () => runUpdateCheck());
  byId('quick-repair-btn').addEventListener('click', () => runRepair(RepairMode.Quick));
  byId('full-repair-btn').addEventListener('click', () => runRepair(RepairMode.Full));
}
