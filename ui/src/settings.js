// The page's four persistent values in the web view's local storage, and the two
// settings fields that edit two of them. Used by start-up, the settings dialog and the runs.

export const LAST_CHECKED_KEY = 'launcher-last-checked';
export const LAST_UPDATED_KEY = 'launcher-last-updated';
export const SPEED_LIMIT_KEY = 'downloadSpeedLimit';
export const UPDATES_ONLY_KEY = 'downloadUpdatesOnly';

// Storage can be refused (a private profile, a full quota); the page then works without memory.
export function readStored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* nothing to keep it in */
  }
}

/** The current time in the stored form: ISO 8601, UTC, milliseconds, trailing "Z". */
export function storeNow(key) {
  writeStored(key, new Date().toISOString());
}

const speedField = () => document.getElementById('limit-download-speed');
const updatesOnlyBox = () => document.getElementById('download-updates-only');

/** How the stored values reach the fields: at start-up only what is stored; on opening the dialog, absent values too. */
export const FillFields = Object.freeze({ StoredOnly: 'stored-only', WithDefaults: 'with-defaults' });

/** Puts the stored speed ("0" when absent) and check-box value ("true" checks it) into the two fields. */
export function loadSettingsFields(fill) {
  const withDefaults = fill === FillFields.WithDefaults;
  const speed = readStored(SPEED_LIMIT_KEY);
  if (speed !== null) speedField().value = speed;
  else if (withDefaults) speedField().value = '0';
  const updatesOnly = readStored(UPDATES_ONLY_KEY);
  if (updatesOnly !== null || withDefaults) updatesOnlyBox().checked = updatesOnly === 'true';
}

/** Every edit of a field is stored at once, an empty speed text included. */
export function wireSettingsFields() {
  speedField().addEventListener('input', () => writeStored(SPEED_LIMIT_KEY, speedField().value));
  updatesOnlyBox().addEventListener('change', () =>
    writeStored(UPDATES_ONLY_KEY, updatesOnlyBox().checked ? 'true' : 'false'),
  );
}

/** The speed field read as a decimal number (its leading number), 0 when empty or no number. */
export function speedLimitMbps() {
  const value = Number.parseFloat(speedField().value);
  return Number.isNaN(value) ? 0 : value;
}

export function downloadUpdatesOnly() {
  return updatesOnlyBox().checked;
}
