// The install dashboard in a real headless Chromium, against a started
// quillfern-service whose SQLite file holds reports posted on several days.
//
// Environment (set by the ctest registration):
//   QUILLFERN_TEST_SERVICE_BIN the quillfern-service program
//   QUILLFERN_LIBFAKETIME      libfaketime, to post reports on past days
//   QUILLFERN_CHROMIUM         Chromium (default: chromium on PATH)
//   QUILLFERN_SCREENSHOTS      folder for the screenshots (default: a temporary one)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import { makeCertificate, makeTempDir, request, Service } from "./service.mjs";
import {
  appNames, dayText, daysAgo, expected, MAPS, MARKUP, MARKUP_NAME, NOTES, REPORTS, reportBody, seedDays, todayUtc,
} from "./seed.mjs";

const ACTION_TIMEOUT_MS = 15000;
const TOKEN = "dashboard-test-token-7f3a";

let dir;
let certificate;
let service; // seeded, admin on loopback without a token
let guarded; // empty store, admin behind a token file
let browser;
const today = todayUtc();

function findChromium() {
  if (process.env.QUILLFERN_CHROMIUM) return process.env.QUILLFERN_CHROMIUM;
  for (const folder of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(folder, name);
      if (folder && fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error("no chromium on PATH (Debian package chromium); or set QUILLFERN_CHROMIUM");
}

// Reports of past days go to a service whose clock starts at noon UTC of
// that day; today's go to the service the browser then talks to.
async function seed(database) {
  for (const ago of seedDays().filter((d) => d > 0)) {
    const past = await Service.start({ dir, certificate, database, clock: new Date(today - ago * 86400000 + 43200000) });
    for (const report of REPORTS.filter((r) => r[0] === ago)) await past.report(reportBody(report));
    assert.equal(await past.stop(), 0, past.stderr);
  }
  const live = await Service.start({ dir, certificate, database });
  for (const report of REPORTS.filter((r) => r[0] === 0)) await live.report(reportBody(report));
  return live;
}

before(async () => {
  dir = makeTempDir("quillfern-dashboard-");
  certificate = makeCertificate(dir);
  service = await seed(path.join(dir, "seeded.db"));
  const tokenFile = path.join(dir, "admin-token");
  fs.writeFileSync(tokenFile, TOKEN + "  \n", { mode: 0o600 });
  guarded = await Service.start({ dir, certificate, database: path.join(dir, "empty.db"), tokenFile });
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      // The one certificate the browser accepts beyond its own roots: this run's.
      "--ignore-certificate-errors-spki-list=" + certificate.spki,
    ],
  });
});

after(async () => {
  await browser?.close();
  for (const s of [service, guarded]) if (s) await s.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A page that records every console error, uncaught exception, failed
// request and dialog.
async function openPage({ viewport = { width: 1280, height: 800 }, httpCredentials } = {}) {
  const context = await browser.newContext({ viewport, httpCredentials, acceptDownloads: true });
  context.setDefaultTimeout(ACTION_TIMEOUT_MS);
  const page = await context.newPage();
  const problems = [];
  const dialogs = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push("console: " + message.text());
  });
  page.on("pageerror", (error) => problems.push("exception: " + error.message));
  page.on("requestfailed", (req) => problems.push("request failed: " + req.url() + " " + req.failure()?.errorText));
  page.on("dialog", async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  return { page, context, problems, dialogs };
}

function queryOf({ bundleId = null, from = null, to = null }) {
  const params = new URLSearchParams();
  if (bundleId) params.set("bundleId", bundleId);
  if (from) params.set("from", from);
  if (to) params.set("to", to);
  const text = params.toString();
  return text ? "?" + text : "";
}

// Waits until the page shows the figures of `selection`.
async function waitForView(page, selection, state = "ready") {
  const query = queryOf(selection);
  await page.waitForFunction(
    ([q, s]) => document.body.dataset.state === s && document.body.dataset.query === q, [query, state]);
  assert.equal(new URL(page.url()).search, query);
}

function figure(page, id) {
  return page.locator("#" + id).textContent();
}

// A table's body rows as "cell\tcell..." of the cells shown. The days table
// is filled once it is opened.
async function tableRows(page, id) {
  if (id === "days-table") {
    await page.evaluate(() => {
      document.getElementById("days-details").open = true;
    });
    await page.locator("#days-table[data-rows]").waitFor({ state: "attached" });
  }
  return page.locator(`#${id} tbody tr:not(.none)`).evaluateAll((rows) => rows.map((row) =>
    [...row.cells].filter((c) => getComputedStyle(c).display !== "none" && !c.classList.contains("bar-col"))
      .map((c) => c.textContent).join("\t")));
}

// What the store holds, as the rows the tables show: the App column only when
// every app is selected.
function expectedRows(counts, { withApp, sortByInstalls, names }) {
  const rows = [...counts].map(([key, installs]) => {
    const [a, b] = key.split("\t");
    return { first: a, second: b, installs };
  });
  if (sortByInstalls) {
    // Tables of versions: the version first, then the app.
    return rows.map((r) => ({ value: r.second, app: names.get(r.first), installs: r.installs }))
      .map((r) => [r.value === "" ? "(empty)" : r.value, ...(withApp ? [r.app] : []), String(r.installs)].join("\t"))
      .sort();
  }
  return rows.map((r) => [r.first, ...(withApp ? [names.get(r.second)] : []), String(r.installs)].join("\t")).sort();
}

// The days table's rows: day, [app,] new installs, repeat reports.
function expectedDayRows(want, { withApp, names }) {
  const keys = new Set([...want.days.keys(), ...want.repeatDays.keys()]);
  return [...keys].map((key) => {
    const [day, bundleId] = key.split("\t");
    return [day, ...(withApp ? [names.get(bundleId)] : []), String(want.days.get(key) ?? 0),
      String(want.repeatDays.get(key) ?? 0)].join("\t");
  }).sort();
}

// Moves the pointer across the chart, a few pixels a step, and reads uPlot's
// legend at each step: "day\tseries label" -> value, for every day passed.
async function chartReadings(page) {
  const readings = await page.locator("#chart .u-over").evaluate((over) => {
    const box = over.getBoundingClientRect();
    const legend = over.closest("#chart").querySelector(".u-legend");
    const seen = [];
    for (let x = 1; x < box.width; x += 2) {
      over.dispatchEvent(new MouseEvent("mousemove", { clientX: box.left + x, clientY: box.top + box.height / 2, bubbles: true }));
      const rows = [...legend.querySelectorAll("tr.u-series")].map((row) => [
        row.querySelector(".u-label")?.textContent ?? "", row.querySelector(".u-value")?.textContent ?? ""]);
      const [, day] = rows[0];
      for (const [label, value] of rows.slice(1)) seen.push([day + "\t" + label, value]);
    }
    over.dispatchEvent(new MouseEvent("mouseleave", { bubbles: true }));
    return { width: box.width, seen };
  });
  assert.ok(readings.width > 100, "the chart has a plotting area");
  return new Map(readings.seen);
}

// Every day the chart shows holds what the store holds for that day and app,
// and every day with installs is shown.
async function checkChart(page, selection) {
  const want = expected(selection, today);
  const names = appNames();
  const perLabel = new Map();
  for (const [key, installs] of want.days) {
    const [day, bundleId] = key.split("\t");
    const label = selection.bundleId ? "New installs" : names.get(bundleId);
    perLabel.set(day + "\t" + label, (perLabel.get(day + "\t" + label) ?? 0) + installs);
  }
  for (const [key, count] of want.repeatDays) {
    const day = key.split("\t")[0] + "\tRepeat reports";
    perLabel.set(day, (perLabel.get(day) ?? 0) + count);
  }
  const readings = await chartReadings(page);
  for (const [key, installs] of perLabel) {
    assert.equal(readings.get(key), String(installs), "chart at " + key);
  }
  for (const [key, value] of readings) {
    if (!perLabel.has(key)) assert.equal(value, "0", "chart at " + key + " where the store holds nothing");
  }
}

async function checkFigures(page, selection) {
  const want = expected(selection, today);
  const names = appNames();
  const withApp = !selection.bundleId;
  assert.equal(await figure(page, "total-installs"), String(want.installs));
  assert.equal(await figure(page, "total-installs-all"), String(want.installsAllTime));
  assert.equal(await figure(page, "total-reports"), String(want.reportsAllTime));
  assert.equal(await figure(page, "total-repeats"), String(want.repeats));
  assert.deepEqual((await tableRows(page, "days-table")).sort(), expectedDayRows(want, { withApp, names }));
  assert.deepEqual((await tableRows(page, "versions-table")).sort(),
    expectedRows(want.versions, { withApp, sortByInstalls: true, names }));
  assert.deepEqual((await tableRows(page, "os-table")).sort(),
    expectedRows(want.osVersions, { withApp, sortByInstalls: true, names }));
}

describe("the dashboard against a seeded store", () => {
  test("loads with no console error and shows the seeded totals and every app", async () => {
    const { page, context, problems } = await openPage();
    const response = await page.goto(service.adminUrl + "/");
    assert.equal(response.status(), 200);
    assert.match(response.headers()["content-security-policy"] ?? "", /script-src 'self'/);
    await waitForView(page, {});
    await checkFigures(page, {});
    const options = await page.getByLabel("App", { exact: true }).locator("option").allTextContents();
    const apps = [...appNames()].map(([id, name]) => `${name} (${id})`).sort();
    assert.deepEqual(options[0], "All apps");
    assert.deepEqual([...options.slice(1)].sort(), apps);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("switching app and range changes the figures and the chart to what the store holds", async () => {
    const { page, context, problems } = await openPage();
    await page.goto(service.adminUrl + "/");
    await waitForView(page, {});
    const steps = [
      { app: NOTES, range: "all", selection: { bundleId: NOTES } },
      { app: NOTES, range: "7", selection: { bundleId: NOTES, from: daysAgo(6, today), to: daysAgo(0, today) } },
      { app: MAPS, range: "7", selection: { bundleId: MAPS, from: daysAgo(6, today), to: daysAgo(0, today) } },
      { app: MAPS, range: "30", selection: { bundleId: MAPS, from: daysAgo(29, today), to: daysAgo(0, today) } },
      { app: MAPS, range: "90", selection: { bundleId: MAPS, from: daysAgo(89, today), to: daysAgo(0, today) } },
      { app: "", range: "30", selection: { from: daysAgo(29, today), to: daysAgo(0, today) } },
      { app: NOTES, dates: [daysAgo(45, today), daysAgo(15, today)],
        selection: { bundleId: NOTES, from: daysAgo(45, today), to: daysAgo(15, today) } },
      { app: NOTES, dates: [daysAgo(2, today), ""], selection: { bundleId: NOTES, from: daysAgo(2, today) } },
    ];
    const app = page.getByLabel("App", { exact: true });
    const range = page.getByLabel("Range", { exact: true });
    for (const step of steps) {
      if ((await app.inputValue()) !== step.app) await app.selectOption(step.app);
      if (step.dates) {
        if ((await range.inputValue()) !== "custom") await range.selectOption("custom");
        await page.getByLabel("From", { exact: true }).fill(step.dates[0]);
        await page.getByLabel("To", { exact: true }).fill(step.dates[1]);
      } else if ((await range.inputValue()) !== step.range) {
        await range.selectOption(step.range);
      }
      await waitForView(page, step.selection);
      await checkFigures(page, step.selection);
      await checkChart(page, step.selection);
    }
    // Back goes to the view before, without a reload.
    await page.evaluate(() => {
      window.sameDocument = true;
    });
    await page.goBack();
    await waitForView(page, steps[steps.length - 2].selection);
    assert.equal(await page.evaluate(() => window.sameDocument), true);
    await checkFigures(page, steps[steps.length - 2].selection);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a link opens the view it names", async () => {
    const links = [
      { query: { bundleId: MAPS, from: daysAgo(29, today), to: daysAgo(0, today) }, app: MAPS, range: "30" },
      { query: { bundleId: NOTES, from: daysAgo(6, today), to: daysAgo(0, today) }, app: NOTES, range: "7" },
      { query: { from: daysAgo(45, today), to: daysAgo(15, today) }, app: "", range: "custom" },
      { query: { bundleId: NOTES }, app: NOTES, range: "all" },
      // A date that does not exist is dropped, the rest kept.
      { query: { bundleId: MAPS, from: "2024-02-30" }, shown: { bundleId: MAPS }, app: MAPS, range: "all" },
      // An app the store does not know shows as such, with nothing in it.
      { query: { bundleId: "com.example.unknown" }, app: "com.example.unknown", range: "all", unknown: true },
    ];
    const { page, context, problems } = await openPage();
    for (const link of links) {
      await page.goto(service.adminUrl + "/" + queryOf(link.query));
      const shown = link.shown ?? link.query;
      await waitForView(page, shown);
      assert.equal(await page.getByLabel("App", { exact: true }).inputValue(), link.app);
      assert.equal(await page.getByLabel("Range", { exact: true }).inputValue(), link.range);
      await checkFigures(page, shown);
      if (link.unknown) {
        assert.equal(await page.locator("#app option:checked").textContent(), "com.example.unknown (no reports)");
      }
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("dates in the wrong order are refused and the figures stay", async () => {
    const { page, context, problems } = await openPage();
    const before = { bundleId: NOTES, from: daysAgo(45, today), to: daysAgo(15, today) };
    await page.goto(service.adminUrl + "/" + queryOf(before));
    await waitForView(page, before);
    await page.getByLabel("From", { exact: true }).fill(daysAgo(10, today));
    await page.locator("#error").waitFor({ state: "visible" });
    assert.equal(await page.locator("#error").textContent(), "The start date is after the end date.");
    assert.equal(new URL(page.url()).search, queryOf(before));
    await checkFigures(page, before);
    const after = { bundleId: NOTES, from: daysAgo(10, today), to: daysAgo(0, today) };
    await page.getByLabel("To", { exact: true }).fill(after.to);
    await waitForView(page, after);
    assert.equal(await page.locator("#error").isVisible(), false);
    await checkFigures(page, after);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the CSV link downloads the rows of the selected app", async () => {
    const { page, context, problems } = await openPage();
    await page.goto(service.adminUrl + "/");
    await waitForView(page, {});
    for (const bundleId of [NOTES, MAPS, ""]) {
      await page.getByLabel("App", { exact: true }).selectOption(bundleId);
      await waitForView(page, { bundleId });
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.getByRole("link", { name: "Download CSV" }).click(),
      ]);
      const text = fs.readFileSync(await download.path(), "utf8");
      const lines = text.split("\r\n");
      assert.equal(lines[0], "bundle_id,device_id,first_seen,last_seen,reports,app_name,build_version,os_version,model_number");
      assert.equal(lines.at(-1), "", "the last row ends with CRLF");
      // The seeded texts hold no comma or quote, so a row's cells split on commas.
      const rows = lines.slice(1, -1).map((line) => line.split(","));
      assert.deepEqual(rows.map((cells) => cells[0] + "\t" + cells[1]).sort(), expected({ bundleId }).deviceIds);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an AppName written as HTML shows as text and runs nothing", async () => {
    const { page, context, problems, dialogs } = await openPage();
    await page.goto(service.adminUrl + "/");
    await waitForView(page, {});
    const option = page.locator(`#app option[value="${MARKUP}"]`);
    assert.equal(await option.textContent(), `${MARKUP_NAME} (${MARKUP})`);
    // With every app selected the name also labels a chart series and table cells.
    await tableRows(page, "days-table");
    const cells = await page.locator("#days-table td.app-col").allTextContents();
    assert.ok(cells.includes(MARKUP_NAME), "the days table names the app literally");
    const labels = await page.locator("#chart .u-legend .u-label").allTextContents();
    assert.ok(labels.includes(MARKUP_NAME), "the chart's legend names the app literally");
    await page.getByLabel("App", { exact: true }).selectOption(MARKUP);
    await waitForView(page, { bundleId: MARKUP });
    await checkFigures(page, { bundleId: MARKUP });
    assert.equal(await page.locator("img").count(), 0, "no element was made from the name");
    assert.deepEqual(dialogs, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the controls work by keyboard", async () => {
    const { page, context, problems } = await openPage();
    await page.goto(service.adminUrl + "/");
    await waitForView(page, {});
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "app");
    await page.keyboard.press("ArrowDown");
    const first = await page.locator("#app option").nth(1).getAttribute("value");
    await waitForView(page, { bundleId: first });
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "range");
    await page.keyboard.press("Home");
    await waitForView(page, { bundleId: first, from: daysAgo(6, today), to: daysAgo(0, today) });
    await checkFigures(page, { bundleId: first, from: daysAgo(6, today), to: daysAgo(0, today) });
    assert.deepEqual(problems, []);
    await context.close();
  });

  const screens = [
    { name: "desktop", viewport: { width: 1280, height: 800 } },
    { name: "375", viewport: { width: 375, height: 812 } },
  ];
  for (const screen of screens) {
    test(`readable at ${screen.viewport.width} px: nothing wider than the screen; screenshot`, async () => {
      const { page, context, problems } = await openPage({ viewport: screen.viewport });
      await page.goto(service.adminUrl + "/" + queryOf({ bundleId: NOTES }));
      await waitForView(page, { bundleId: NOTES });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= screen.viewport.width, `the page is ${width} px wide`);
      const out = process.env.QUILLFERN_SCREENSHOTS || dir;
      fs.mkdirSync(out, { recursive: true });
      await page.screenshot({ path: path.join(out, `dashboard-${screen.name}.png`), fullPage: true });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});

// The x-axis's tick labels, which the page keeps beside the canvas they are
// drawn on.
async function xAxis(page) {
  return (await page.locator("#chart").getAttribute("data-ticks")).split("|");
}

// A date as the axis writes it (the browser's locale, en-US here): "Jan 3",
// "Jan 3, 2027", "Jan 2027" or "2027"; never a time of day.
const AXIS_DATE = /^(?:[A-Z][a-z]{2} \d{1,2}(?:, \d{4})?|[A-Z][a-z]{2} \d{4}|\d{4})$/;

function axisText(ms, { year = true } = {}) {
  return new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", timeZone: "UTC",
    ...(year ? { year: "numeric" } : {}) }).format(new Date(ms));
}

describe("the chart's axes", () => {
  test("every tick of a range of days is a date", async () => {
    const { page, context, problems } = await openPage();
    for (const selection of [{}, { bundleId: NOTES }, { from: daysAgo(6, today), to: daysAgo(0, today) },
      { bundleId: MAPS, from: daysAgo(29, today), to: daysAgo(0, today) }]) {
      await page.goto(service.adminUrl + "/" + queryOf(selection));
      await waitForView(page, selection);
      const ticks = await xAxis(page);
      assert.ok(ticks.length >= 2, "ticks: " + ticks.join(" | "));
      for (const tick of ticks) assert.match(tick, AXIS_DATE, "a tick of " + queryOf(selection));
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("one day of data shows that day and no other; screenshot", async () => {
    const database = path.join(dir, "one-day.db");
    const oneDay = await Service.start({ dir, certificate, database });
    try {
      const reports = [
        [0, NOTES, "Notes", "1D000000-0000-4000-8000-000000000001", "1.0", "14.1"],
        [0, NOTES, "Notes", "1D000000-0000-4000-8000-000000000002", "1.0", "14.1"],
        [0, NOTES, "Notes", "1D000000-0000-4000-8000-000000000001", "1.0", "14.1"],
        [0, MAPS, "Maps", "1D000000-0000-4000-8000-000000000003", "2.0", "13.0"],
      ];
      for (const report of reports) await oneDay.report(reportBody(report));
      const { page, context, problems } = await openPage();
      for (const selection of [{}, { bundleId: NOTES }]) {
        await page.goto(oneDay.adminUrl + "/" + queryOf(selection));
        await waitForView(page, selection);
        assert.deepEqual(await xAxis(page), [axisText(today)]);
        assert.equal(await page.locator("#chart").getAttribute("aria-label"),
          "New installs and repeat reports per day, " + axisText(today));
        const readings = await chartReadings(page);
        const days = new Set([...readings.keys()].map((key) => key.split("\t")[0]));
        assert.deepEqual([...days], [dayText(today)]);
      }
      assert.equal(await figure(page, "total-repeats"), "1");
      await page.goto(oneDay.adminUrl + "/");
      await waitForView(page, {});
      const out = process.env.QUILLFERN_SCREENSHOTS || dir;
      fs.mkdirSync(out, { recursive: true });
      await page.screenshot({ path: path.join(out, "dashboard-one-day.png"), fullPage: true });
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await oneDay.stop();
    }
  });
});

describe("refused reports", () => {
  test("the reports the limits refused show per day, app and limit; other apps as other", async () => {
    const database = path.join(dir, "refusals.db");
    // One report per source, then none for a long time: every later one is refused.
    const limited = await Service.start({ dir, certificate, database, extraArgs: ["--rate-limit", "0.001:1"] });
    try {
      const statuses = [];
      for (const report of [
        [0, NOTES, "Notes", "2E000000-0000-4000-8000-000000000001", "1.0", "14.1"],
        [0, NOTES, "Notes", "2E000000-0000-4000-8000-000000000002", "1.0", "14.1"],
        [0, NOTES, "Notes", "2E000000-0000-4000-8000-000000000003", "1.0", "14.1"],
        [0, "org.invented.app", "Invented", "2E000000-0000-4000-8000-000000000004", "1.0", "14.1"],
      ]) {
        statuses.push((await limited.report(reportBody(report), [200, 429])).code);
      }
      assert.deepEqual(statuses, [200, 429, 429, 429]);
      // The service stores refusals a few seconds after them.
      const deadline = Date.now() + 30000;
      for (;;) {
        const stats = JSON.parse((await request(limited.adminUrl + "/api/stats", { ca: certificate.pem })).body);
        if (stats.refusals.reduce((n, r) => n + r.refused, 0) >= 3) break;
        assert.ok(Date.now() < deadline, "no refusals stored: " + JSON.stringify(stats.refusals));
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      const { page, context, problems } = await openPage();
      await page.goto(limited.adminUrl + "/");
      await waitForView(page, {});
      assert.equal(await page.locator("#refusals-card").isVisible(), true);
      assert.deepEqual(await tableRows(page, "refusals-table"), [
        dayText(today) + "\tNotes\treports per address\t2",
        dayText(today) + "\tother\treports per address\t1",
      ]);
      // One app: its own refusals only, without the App column.
      await page.goto(limited.adminUrl + "/" + queryOf({ bundleId: NOTES }));
      await waitForView(page, { bundleId: NOTES });
      assert.deepEqual(await tableRows(page, "refusals-table"), [dayText(today) + "\treports per address\t2"]);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await limited.stop();
    }
  });

  test("a store without refusals shows no such card", async () => {
    const { page, context } = await openPage();
    await page.goto(service.adminUrl + "/");
    await waitForView(page, {});
    assert.equal(await page.locator("#refusals-card").isVisible(), false);
    await context.close();
  });
});

// A database as a 1.0.x service wrote it, filled by SQL straight into its one
// table; the service's migration makes the summaries when it opens it. Apps
// 0 to apps-1 over `days` days up to today: the first five have devices
// first seen every day, up to `big` a day and growing over the days, the
// others two every (1 + k % 40)-th day.
function seedLegacy(database, { apps, days, big }) {
  const legacy = `
CREATE TABLE installs (
    bundle_id TEXT NOT NULL, device_id TEXT NOT NULL, first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL, reports INTEGER NOT NULL, app_name TEXT NOT NULL,
    build_version TEXT NOT NULL, os_version TEXT NOT NULL, model_number TEXT NOT NULL,
    PRIMARY KEY (bundle_id, device_id)) WITHOUT ROWID;
CREATE INDEX installs_by_first_seen ON installs (bundle_id, first_seen);
CREATE INDEX installs_by_last_seen ON installs (bundle_id, last_seen);
PRAGMA user_version = 1;
BEGIN;
WITH RECURSIVE
  app(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM app WHERE k + 1 < ${apps}),
  day(d) AS (SELECT 0 UNION ALL SELECT d + 1 FROM day WHERE d + 1 < ${days}),
  n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${big})
INSERT INTO installs
SELECT printf('com.example.app%04d', k), printf('5CA1E000-%04X-4000-8000-%012X', k, d * ${big} + i),
       t, t, 1 + i % 3, 'App ' || k, printf('%d.%d', 1 + d * 3 / ${days}, k % 4),
       printf('%d.0', 12 + (d + i) % 4), ''
FROM (SELECT k, d, i, (${today} - (${days} - 1 - d) * 86400000 + 43200000) * 1000 AS t
      FROM app JOIN day
      JOIN n ON i < CASE WHEN k < 5 THEN ${big} * (30 + 70 * d / ${days}) / 100 * (5 - k) / 5 ELSE 2 END
      WHERE k < 5 OR (d + k) % (1 + k % 40) = 0);
COMMIT;`;
  execFileSync("sqlite3", [database], { input: legacy });
}

describe("the dashboard at scale", () => {
  test("1,000 apps over three years render, timed beside one app; screenshot", async () => {
    const stores = {};
    try {
      for (const [name, apps] of [["one app", 1], ["1,000 apps", 1000]]) {
        const database = path.join(dir, `scale-${apps}.db`);
        seedLegacy(database, { apps, days: 1095, big: 440 });
        // Migrating a million rows takes seconds, many more on a busy machine.
        stores[name] = await Service.start({ dir, certificate, database, startTimeoutMs: 240000 });
      }
      const { page, context, problems } = await openPage();
      const times = {};
      for (let round = 0; round < 3; round++) {
        for (const [name, store] of Object.entries(stores)) {
          const started = Date.now();
          await page.goto(store.adminUrl + "/");
          await waitForView(page, {});
          (times[name] ??= []).push(Date.now() - started);
        }
      }
      const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
      const one = median(times["one app"]);
      const many = median(times["1,000 apps"]);
      console.log(`dashboard render, All apps, All time (median of 3): one app ${one} ms,` +
        ` 1,000 apps ${many} ms, ratio ${(many / one).toFixed(2)}x`);
      // Where the time goes: the stats answer (the service's part) and the rest.
      for (const [name, store] of Object.entries(stores)) {
        await page.goto(store.adminUrl + "/");
        await waitForView(page, {});
        const [stats, ready] = await page.evaluate(() => [
          performance.getEntriesByType("resource").find((e) => e.name.includes("/api/stats")).toJSON(),
          performance.now()]);
        console.log(`  ${name}: /api/stats ${Math.round(stats.responseEnd - stats.startTime)} ms` +
          ` for ${(stats.decodedBodySize / 1e6).toFixed(1)} MB; after it, ${Math.round(ready - stats.responseEnd)} ms` +
          ` to the figures shown`);
      }
      const ticks = await xAxis(page);
      for (const tick of ticks) assert.match(tick, AXIS_DATE);
      assert.match(await figure(page, "total-installs"), /^\d{1,3}(,\d{3}){2}$/, "a count in the millions");
      // The upgraded file's repeats belong to no day: All time shows the
      // apps' all-time figure, not the sum of the days.
      const stats = await page.evaluate(async () => (await fetch("/api/stats")).json());
      const repeats = stats.apps.reduce((total, app) => total + app.repeatReports, 0);
      assert.ok(repeats > 0, "the seeded devices report more than once");
      assert.equal(await figure(page, "total-repeats"), repeats.toLocaleString("en-US"));
      const out = process.env.QUILLFERN_SCREENSHOTS || dir;
      fs.mkdirSync(out, { recursive: true });
      await page.screenshot({ path: path.join(out, "dashboard-three-years.png") });
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      for (const store of Object.values(stores)) await store.stop();
    }
  });
});


// A wrong token makes the next tries from this address wait (429 with
// Retry-After): try again once the service says so.
async function afterThrottle(attempt) {
  for (;;) {
    const { status, retryAfter, value } = await attempt();
    if (status !== 429) return value;
    await new Promise((resolve) => setTimeout(resolve, Number(retryAfter ?? 1) * 1000));
  }
}

describe("the dashboard behind a token file", () => {
  test("no credentials: 401 that asks the browser for Basic credentials", async () => {
    const answer = await request(guarded.adminUrl + "/", { ca: certificate.pem });
    assert.equal(answer.status, 401);
    assert.match(answer.headers["www-authenticate"] ?? "", /^Basic /i);
  });

  const cases = [
    { name: "a wrong token", credentials: { username: "admin", password: TOKEN + "x" }, status: 401 },
    { name: "the token with trailing white space", credentials: { username: "admin", password: TOKEN + "  " }, status: 401 },
    { name: "the token as the Basic password", credentials: { username: "admin", password: TOKEN }, status: 200 },
  ];
  for (const c of cases) {
    test(`the browser with ${c.name}: ${c.status}`, async () => {
      const { page, context, problems } = await openPage({ httpCredentials: c.credentials });
      const response = await afterThrottle(async () => {
        problems.length = 0; // a throttled try's console errors are not the page's
        const answer = await page.goto(guarded.adminUrl + "/");
        return { status: answer.status(), retryAfter: answer.headers()["retry-after"], value: answer };
      });
      assert.equal(response.status(), c.status);
      if (c.status === 200) {
        // An empty store: the page says so and names the endpoint to build for.
        await waitForView(page, {}, "empty");
        assert.equal(await page.locator("#empty").isVisible(), true);
        assert.equal(await page.locator("#endpoint").textContent(), guarded.publicUrl + "/api/api/download-check");
        assert.deepEqual(problems, []);
      }
      await context.close();
    });
  }

  test("the stats API takes the token as a Bearer token too", async () => {
    const answers = [];
    for (const authorization of [undefined, "Bearer " + TOKEN + "x", "Bearer " + TOKEN]) {
      const headers = authorization ? { Authorization: authorization } : {};
      const answer = await afterThrottle(async () => {
        const got = await request(guarded.adminUrl + "/api/stats", { ca: certificate.pem, headers });
        return { status: got.status, retryAfter: got.headers["retry-after"], value: got };
      });
      answers.push(answer.status);
    }
    assert.deepEqual(answers, [401, 401, 200]);
  });
});
