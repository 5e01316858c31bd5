// The reports the browser tests post, and what the store must then hold for
// any selection: the figures the page is checked against.

export const NOTES = "com.example.notes";
export const MAPS = "org.sample.maps";
export const MARKUP = "dev.probe.markup";
export const MARKUP_NAME = "<img src=x onerror=alert(1)>";

const DAY_MS = 86400000;

// The n-th device's DeviceId, in the library's 8-4-4-4-12 form.
function device(n) {
  return "5EED0000-0000-4000-8000-" + String(n).padStart(12, "0");
}

// [days before today, BundleId, AppName, DeviceId, BuildVersion, osVersion].
// The day counts keep off the edges of the 7, 30 and 90 day ranges, so that a
// run across midnight UTC still expects the same figures.
export const REPORTS = [
  [40, NOTES, "Notes", device(1), "1.0", "14.1"],
  [40, NOTES, "Notes", device(2), "1.0", "14.1"],
  [40, MAPS, "Maps", device(11), "2.0", "13.0"],
  [20, NOTES, "Notes", device(3), "1.1", "14.2"],
  [20, MAPS, "Maps", device(12), "2.1", "13.0"],
  [20, MAPS, "Maps", device(13), "2.1", "13.0"],
  [3, NOTES, "Notes", device(4), "1.2", "14.2"],
  [3, NOTES, "Notes", device(5), "1.2", "14.2"],
  // A repeat: one more report and a newer version, not a new install.
  [3, NOTES, "Notes", device(1), "1.2", "14.2"],
  [3, MAPS, "Maps", device(14), "2.1", "14.0"],
  // The latest report of an app names it.
  [0, NOTES, "Notes Pro", device(6), "1.2", "15.0"],
  [0, MARKUP, MARKUP_NAME, device(21), "0.1", "15.0"],
];

export function todayUtc() {
  const now = new Date();
  return Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
}

export function dayText(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

export function daysAgo(count, today = todayUtc()) {
  return dayText(today - count * DAY_MS);
}

// The report as the library sends it.
export function reportBody([, bundleId, appName, deviceId, buildVersion, osVersion]) {
  return { BundleId: bundleId, AppName: appName, BuildVersion: buildVersion, DeviceId: deviceId,
    ModelNumber: "Test Device", osVersion };
}

// The days before today on which reports arrive, oldest first.
export function seedDays() {
  return [...new Set(REPORTS.map((r) => r[0]))].sort((a, b) => b - a);
}

// Every (BundleId, DeviceId) with its first day and latest facts, in report order.
function devices(today) {
  const byKey = new Map();
  for (const [ago, bundleId, appName, deviceId, buildVersion, osVersion] of [...REPORTS].sort((a, b) => b[0] - a[0])) {
    const key = bundleId + "\n" + deviceId;
    const device = byKey.get(key) ?? { bundleId, deviceId, firstDay: daysAgo(ago, today), reports: 0 };
    Object.assign(device, { appName, buildVersion, osVersion, reports: device.reports + 1 });
    byKey.set(key, device);
  }
  return [...byKey.values()];
}

// The latest AppName of every app.
export function appNames() {
  const names = new Map();
  for (const [, bundleId, appName] of [...REPORTS].sort((a, b) => b[0] - a[0])) names.set(bundleId, appName);
  return names;
}

function countBy(items, keyOf) {
  const counts = new Map();
  for (const item of items) counts.set(keyOf(item), (counts.get(keyOf(item)) ?? 0) + 1);
  return counts;
}

// The repeat reports: each report of a device the store already holds for
// the app, on the day it arrived, as [day, BundleId].
function repeats(today) {
  const seen = new Set();
  const out = [];
  for (const [ago, bundleId, , deviceId] of [...REPORTS].sort((a, b) => b[0] - a[0])) {
    const key = bundleId + "\n" + deviceId;
    if (seen.has(key)) out.push([daysAgo(ago, today), bundleId]);
    seen.add(key);
  }
  return out;
}

// What the store holds for one selection: bundleId (null: every app) and
// from/to days ("YYYY-MM-DD" or null).
export function expected({ bundleId = null, from = null, to = null }, today = todayUtc()) {
  const ofApp = devices(today).filter((d) => !bundleId || d.bundleId === bundleId);
  const inRange = ofApp.filter((d) => (!from || d.firstDay >= from) && (!to || d.firstDay <= to));
  const repeatsInRange = repeats(today).filter(([day, id]) =>
    (!bundleId || id === bundleId) && (!from || day >= from) && (!to || day <= to));
  return {
    installs: inRange.length,
    repeats: repeatsInRange.length,
    // "date\tBundleId" -> repeat reports that arrived that day
    repeatDays: countBy(repeatsInRange, ([day, id]) => day + "\t" + id),
    installsAllTime: ofApp.length,
    reportsAllTime: ofApp.reduce((total, d) => total + d.reports, 0),
    // "date\tBundleId" -> installs
    days: countBy(inRange, (d) => d.firstDay + "\t" + d.bundleId),
    // "BundleId\tversion" -> installs
    versions: countBy(inRange, (d) => d.bundleId + "\t" + d.buildVersion),
    osVersions: countBy(inRange, (d) => d.bundleId + "\t" + d.osVersion),
    deviceIds: ofApp.map((d) => d.bundleId + "\t" + d.deviceId).sort(),
  };
}
