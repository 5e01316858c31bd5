// The install dashboard. It reads /api/stats for the selection kept in the
// URL's query (?bundleId=ID&from=YYYY-MM-DD&to=YYYY-MM-DD, the stats API's own
// names), and redraws without a reload when the selection changes.
//
// Every text that comes from a report (app names, versions, BundleIds) is
// inserted with textContent or as an <option>'s text, never as HTML.
"use strict";

(() => {
  const DAY_MS = 86400000;
  const DAY_S = 86400;
  // Past this many days an open-ended range is cut to the days that hold data.
  const MAX_FILLED_DAYS = 1830;
  // With every app selected, the chart draws this many apps one by one and the
  // rest as one series.
  const MAX_APP_SERIES = 7;
  // The version tables show this many rows, the most installs first.
  const MAX_VALUE_ROWS = 20;
  const SERIES_COLOURS = ["#2563eb", "#db2777", "#059669", "#d97706", "#7c3aed", "#0891b2", "#dc2626", "#64748b"];

  const el = (id) => document.getElementById(id);
  const ui = {
    form: el("selection"),
    app: el("app"),
    range: el("range"),
    dates: el("dates"),
    from: el("from"),
    to: el("to"),
    refresh: el("refresh"),
    status: el("status"),
    error: el("error"),
    empty: el("empty"),
    endpoint: el("endpoint"),
    content: el("content"),
    totalInstalls: el("total-installs"),
    totalInstallsNote: el("total-installs-note"),
    totalInstallsAll: el("total-installs-all"),
    totalReports: el("total-reports"),
    totalRepeats: el("total-repeats"),
    totalRepeatsNote: el("total-repeats-note"),
    chart: el("chart"),
    chartEmpty: el("chart-empty"),
    daysTable: el("days-table"),
    daysDetails: el("days-details"),
    versionsTable: el("versions-table"),
    osTable: el("os-table"),
    refusalsCard: el("refusals-card"),
    refusalsTable: el("refusals-table"),
    csv: el("csv"),
    csvNote: el("csv-note"),
  };
  const numberFormat = new Intl.NumberFormat();
  // Axis labels: whole figures up to 9,999, then 12K, 1.2M.
  const compactFormat = new Intl.NumberFormat(undefined, { notation: "compact", maximumFractionDigits: 1 });
  const axisNumber = (n) => (Math.abs(n) < 10000 ? numberFormat.format(n) : compactFormat.format(n));
  // Dates as the axis shows them, in UTC.
  const dayFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", timeZone: "UTC" });
  const dayYearFormat = new Intl.DateTimeFormat(undefined,
    { year: "numeric", month: "short", day: "numeric", timeZone: "UTC" });
  const monthFormat = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", timeZone: "UTC" });
  const yearFormat = new Intl.DateTimeFormat(undefined, { year: "numeric", timeZone: "UTC" });

  let selection = { bundleId: null, from: null, to: null };
  // Chosen "between two dates": stays so even when the dates match a preset.
  let customRange = false;
  let apps = [];
  let names = new Map(); // BundleId -> latest AppName
  let tableDays = []; // the days the table shows once it is opened
  let pending = null; // AbortController of the request in flight
  let chart = null;

  // --- Days: "YYYY-MM-DD" in UTC, as the stats API counts them.

  function dayText(ms) {
    return new Date(ms).toISOString().slice(0, 10);
  }

  // parseDay of the days in an answer, which repeat for every app.
  const parsedDays = new Map();
  function cachedDay(text) {
    let ms = parsedDays.get(text);
    if (ms === undefined) {
      ms = parseDay(text);
      parsedDays.set(text, ms);
    }
    return ms;
  }

  // The UTC midnight of a "YYYY-MM-DD" text, or null when it is no real date.
  function parseDay(text) {
    if (typeof text !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(text)) {
      return null;
    }
    const ms = Date.parse(text + "T00:00:00Z");
    return Number.isNaN(ms) || dayText(ms) !== text ? null : ms;
  }

  function today() {
    const now = new Date();
    return Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
  }

  // --- The selection and the URL's query.

  function selectionFromQuery(search) {
    const params = new URLSearchParams(search);
    const bundleId = params.get("bundleId");
    const from = params.get("from");
    const to = params.get("to");
    return {
      bundleId: bundleId ? bundleId : null,
      from: parseDay(from) === null ? null : from,
      to: parseDay(to) === null ? null : to,
    };
  }

  function queryOf(sel) {
    const params = new URLSearchParams();
    if (sel.bundleId) params.set("bundleId", sel.bundleId);
    if (sel.from) params.set("from", sel.from);
    if (sel.to) params.set("to", sel.to);
    const text = params.toString();
    return text ? "?" + text : "";
  }

  // Which choice of the range list a selection is: "Last N days" ends today.
  function rangeChoiceOf(sel) {
    if (!sel.from && !sel.to) return "all";
    if (sel.from && sel.to === dayText(today())) {
      const days = (parseDay(sel.to) - parseDay(sel.from)) / DAY_MS + 1;
      if (days === 7 || days === 30 || days === 90) return String(days);
    }
    return "custom";
  }

  function lastDays(count) {
    const end = today();
    return { from: dayText(end - (count - 1) * DAY_MS), to: dayText(end) };
  }

  function setSelection(next, how) {
    selection = next;
    const url = location.pathname + queryOf(selection);
    if (how === "push") history.pushState(null, "", url);
    else if (how === "replace") history.replaceState(null, "", url);
    syncControls();
    load();
  }

  function syncControls() {
    const choice = customRange ? "custom" : rangeChoiceOf(selection);
    ui.range.value = choice;
    ui.dates.hidden = choice !== "custom";
    ui.from.value = selection.from || "";
    ui.to.value = selection.to || "";
    fillAppList();
    const id = selection.bundleId;
    ui.csv.href = "/api/installs.csv" + (id ? "?bundleId=" + encodeURIComponent(id) : "");
    ui.csv.download = "installs-" + (id ? id.replace(/[^A-Za-z0-9._-]/g, "_") : "all") + ".csv";
    ui.csvNote.textContent = (id ? "One row per device of this app" : "One row per device of every app") +
      ", all time: the CSV does not follow the date range.";
  }

  // --- The app list: every BundleId the store knows, with its latest AppName.

  function appLabel(app) {
    return app.appName ? app.appName + " (" + app.bundleId + ")" : app.bundleId;
  }

  function fillAppList() {
    const options = [new Option("All apps", "")];
    const sorted = [...apps].sort(
      (a, b) => String(a.appName).localeCompare(String(b.appName)) || String(a.bundleId).localeCompare(String(b.bundleId)));
    for (const app of sorted) options.push(new Option(appLabel(app), app.bundleId));
    const id = selection.bundleId;
    if (id && !apps.some((app) => app.bundleId === id)) {
      options.push(new Option(id + " (no reports)", id));
    }
    ui.app.replaceChildren(...options);
    ui.app.value = id || "";
  }

  function appName(bundleId) {
    return names.get(bundleId) || bundleId;
  }

  // --- Loading.

  function setState(state) {
    document.body.dataset.state = state;
  }

  function showError(text) {
    ui.error.textContent = text;
    ui.error.hidden = !text;
  }

  async function load() {
    if (pending) pending.abort();
    const controller = new AbortController();
    pending = controller;
    const query = queryOf(selection);
    setState("loading");
    ui.status.textContent = "Loading…";
    try {
      const response = await fetch("/api/stats" + query, {
        signal: controller.signal,
        headers: { Accept: "application/json" },
        cache: "no-store",
      });
      const body = await response.json().catch(() => null);
      if (!response.ok) {
        const reason = body && typeof body.error === "string" ? body.error : response.statusText;
        throw new Error("the service answered " + response.status + (reason ? " (" + reason + ")" : "") + ".");
      }
      if (!body || !Array.isArray(body.apps)) throw new Error("the service's answer holds no figures.");
      if (controller !== pending) return;
      render(body);
      showError("");
      ui.status.textContent = "Updated " + new Date().toLocaleTimeString();
      document.body.dataset.query = query;
      setState(body.apps.length ? "ready" : "empty");
    } catch (error) {
      if (controller !== pending || error.name === "AbortError") return;
      const reason = error instanceof TypeError ? "the service did not answer." : error.message;
      showError("Could not load the figures: " + reason);
      ui.status.textContent = "";
      setState("error");
    } finally {
      if (controller === pending) pending = null;
    }
  }

  // --- Rendering.

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function render(stats) {
    apps = list(stats.apps);
    names = new Map(apps.filter((a) => a.appName).map((a) => [a.bundleId, a.appName]));
    fillAppList();
    ui.form.classList.toggle("is-empty", apps.length === 0);
    if (apps.length === 0) {
      ui.content.hidden = true;
      ui.empty.hidden = false;
      showBreakable(ui.endpoint, typeof stats.endpoint === "string" && stats.endpoint
        ? stats.endpoint
        : "https://HOST:PORT/api/api/download-check (the service's public listener)");
      destroyChart();
      return;
    }
    ui.empty.hidden = true;
    ui.content.hidden = false;

    const id = selection.bundleId;
    const days = list(stats.days);
    const chosenApps = id ? apps.filter((a) => a.bundleId === id) : apps;
    const sum = (rows, key) => rows.reduce((total, row) => total + (Number(row[key]) || 0), 0);
    ui.totalInstalls.textContent = numberFormat.format(sum(days, "installs"));
    ui.totalInstallsNote.textContent = rangeChoiceOf(selection) === "all"
      ? "all time"
      : "first seen " + describeRange();
    ui.totalInstallsAll.textContent = numberFormat.format(sum(chosenApps, "installs"));
    ui.totalReports.textContent = numberFormat.format(sum(chosenApps, "reports"));
    // All time takes the apps' figure: repeats from before an upgrade from
    // 1.0.x belong to no day.
    const allTime = rangeChoiceOf(selection) === "all";
    ui.totalRepeats.textContent = numberFormat.format(
      allTime ? sum(chosenApps, "repeatReports") : sum(days, "repeatReports"));
    ui.totalRepeatsNote.textContent = allTime
      ? "all time, from known devices"
      : "from known devices, arrived " + describeRange();

    const showApp = !id;
    for (const table of [ui.daysTable, ui.versionsTable, ui.osTable, ui.refusalsTable]) {
      table.classList.toggle("show-app", showApp);
    }
    renderDaysTable(days);
    renderBars(ui.versionsTable, list(stats.versions), "buildVersion");
    renderBars(ui.osTable, list(stats.osVersions), "osVersion");
    renderChart(days);
    renderRefusals(list(stats.refusals));
  }

  const limitNames = { rate_limit: "reports per address", new_device_limit: "new devices per network" };

  // Newest day first; the card shows only when there are any.
  function renderRefusals(refusals) {
    const rows = refusals
      .filter((r) => Number(r.refused) > 0)
      .sort((a, b) => String(b.date).localeCompare(String(a.date)))
      .map((r) => {
        const row = document.createElement("tr");
        row.append(cell("td", r.date, "day"),
          cell("td", r.bundleId === null ? "other" : appName(r.bundleId), "app-col"),
          cell("td", limitNames[r.reason] ?? String(r.reason)),
          cell("td", numberFormat.format(Number(r.refused) || 0), "num"));
        return row;
      });
    ui.refusalsTable.tBodies[0].replaceChildren(...rows);
    ui.refusalsCard.hidden = rows.length === 0;
  }

  function describeRange() {
    if (selection.from && selection.to) return selection.from + " to " + selection.to;
    if (selection.from) return "on or after " + selection.from;
    return "on or before " + selection.to;
  }

  // A URL as text that a narrow screen may break after a slash, not inside a word.
  function showBreakable(node, text) {
    const parts = [];
    for (const piece of text.split(/(?<=\/)/)) {
      parts.push(document.createTextNode(piece), document.createElement("wbr"));
    }
    node.replaceChildren(...parts.slice(0, -1));
  }

  function cell(tag, text, className) {
    const node = document.createElement(tag);
    node.textContent = text;
    if (className) node.className = className;
    return node;
  }

  function valueCell(text) {
    return text === "" ? cell("td", "(empty)", "muted") : cell("td", text);
  }

  // The table is filled when it is opened, so that years of days of many
  // apps cost nothing until then.
  function renderDaysTable(days) {
    tableDays = days;
    if (ui.daysDetails.open) {
      fillDaysTable();
    } else {
      ui.daysTable.tBodies[0].replaceChildren();
      delete ui.daysTable.dataset.rows;
    }
  }

  function fillDaysTable() {
    const rows = tableDays
      .filter((d) => Number(d.installs) > 0 || Number(d.repeatReports) > 0)
      .sort((a, b) => String(b.date).localeCompare(String(a.date)) ||
        String(appName(a.bundleId)).localeCompare(String(appName(b.bundleId))))
      .map((d) => {
        const row = document.createElement("tr");
        row.append(cell("td", d.date, "day"), cell("td", appName(d.bundleId), "app-col"),
          cell("td", numberFormat.format(Number(d.installs) || 0), "num"),
          cell("td", numberFormat.format(Number(d.repeatReports) || 0), "num"));
        return row;
      });
    ui.daysTable.tBodies[0].replaceChildren(...rows);
    ui.daysTable.dataset.rows = String(rows.length);
  }

  function renderBars(table, entries, key) {
    const sorted = entries
      .filter((e) => Number(e.installs) > 0)
      .sort((a, b) => b.installs - a.installs || String(a[key]).localeCompare(String(b[key])));
    const top = sorted.length ? sorted[0].installs : 0;
    const rows = sorted.slice(0, MAX_VALUE_ROWS).map((entry) => {
      const row = document.createElement("tr");
      const bar = document.createElement("div");
      bar.className = "bar";
      const fill = document.createElement("span");
      fill.style.width = (top ? (100 * entry.installs) / top : 0).toFixed(1) + "%";
      bar.append(fill);
      const barCell = document.createElement("td");
      barCell.className = "bar-col";
      barCell.append(bar);
      row.append(valueCell(String(entry[key])), cell("td", appName(entry.bundleId), "app-col"),
        cell("td", numberFormat.format(entry.installs), "num"), barCell);
      return row;
    });
    const note = (text) => {
      const row = document.createElement("tr");
      row.className = "none";
      const none = cell("td", text, "muted");
      none.colSpan = 4;
      row.append(none);
      rows.push(row);
    };
    if (rows.length === 0) note("No installs in this range.");
    if (sorted.length > MAX_VALUE_ROWS) {
      const more = sorted.length - MAX_VALUE_ROWS;
      const rest = sorted.slice(MAX_VALUE_ROWS).reduce((total, e) => total + Number(e.installs), 0);
      note("… and " + numberFormat.format(more) + " more, with " + numberFormat.format(rest) + " installs.");
    }
    table.tBodies[0].replaceChildren(...rows);
  }

  // --- The chart of new installs and repeat reports per day (uPlot).

  function destroyChart() {
    if (chart) {
      chart.destroy();
      chart = null;
    }
  }

  function hasFigures(d) {
    return Number(d.installs) > 0 || Number(d.repeatReports) > 0;
  }

  // The days the chart spans: the selected range where both ends are set and
  // it is not very long, else the days that hold data (so that one day of
  // data shows that day), stretched to a range's end that is set.
  function chartSpan(days) {
    let first = null;
    let last = null;
    for (const d of days) {
      if (!hasFigures(d)) continue;
      const ms = cachedDay(d.date);
      if (ms === null) continue;
      if (first === null || ms < first) first = ms;
      if (last === null || ms > last) last = ms;
    }
    if (first === null) return null;
    let start = selection.from ? parseDay(selection.from) : first;
    let end = selection.to ? parseDay(selection.to) : last;
    if ((end - start) / DAY_MS > MAX_FILLED_DAYS) {
      start = Math.max(start, first);
      end = Math.min(end, last);
    }
    return end >= start ? { start, end } : null;
  }

  function chartSeries(days) {
    if (selection.bundleId) return [{ label: "New installs", ids: null }];
    const perApp = new Map();
    for (const d of days) {
      perApp.set(d.bundleId, (perApp.get(d.bundleId) || 0) + (Number(d.installs) || 0));
    }
    const ranked = [...perApp.keys()].filter((id) => perApp.get(id) > 0)
      .sort((a, b) => perApp.get(b) - perApp.get(a) || a.localeCompare(b));
    const shown = ranked.length > MAX_APP_SERIES + 1 ? ranked.slice(0, MAX_APP_SERIES) : ranked;
    const series = shown.map((id) => ({ label: appName(id), ids: new Set([id]) }));
    if (shown.length < ranked.length) {
      series.push({ label: "Other apps", ids: null });
    }
    return series;
  }

  // Ticks at UTC midnights only: every 1, 2, 7 or 14 days, else on the first
  // of every 1, 2, 3 or 6 months, else of every 1, 2, 5... years, the
  // smallest step whose labels fit.
  function dayTicks(min, max, width) {
    const first = Math.ceil(min / DAY_S) * DAY_S;
    const last = Math.floor(max / DAY_S) * DAY_S;
    if (last < first) return { ticks: [], unit: "day" };
    const room = Math.max(2, Math.floor(width / 80));
    const days = (last - first) / DAY_S + 1;
    for (const step of [1, 2, 7, 14]) {
      if (days / step <= room) {
        const ticks = [];
        for (let t = first; t <= last; t += step * DAY_S) ticks.push(t);
        return { ticks, unit: "day" };
      }
    }
    const startDate = new Date(first * 1000);
    const months = (new Date(last * 1000).getUTCFullYear() - startDate.getUTCFullYear()) * 12 +
      new Date(last * 1000).getUTCMonth() - startDate.getUTCMonth() + 1;
    const steps = [[1, "month"], [2, "month"], [3, "month"], [6, "month"]];
    for (let years = 1; years < 1e4; years *= 10) {
      steps.push([12 * years, "year"], [24 * years, "year"], [60 * years, "year"]);
    }
    for (const [step, unit] of steps) {
      if (months / step > room) continue;
      const ticks = [];
      let year = startDate.getUTCFullYear();
      let month = startDate.getUTCMonth();
      for (;;) {
        const t = Date.UTC(year, month, 1) / 1000;
        if (t > last) break;
        const index = year * 12 + month;
        if (t >= first && index % step === 0) ticks.push(t);
        month += 1;
        if (month === 12) {
          month = 0;
          year += 1;
        }
      }
      return { ticks, unit };
    }
    return { ticks: [first, last], unit: "day" };
  }

  function tickLabels(ticks, unit) {
    return ticks.map((t, i) => {
      const date = new Date(t * 1000);
      if (unit === "year") return yearFormat.format(date);
      if (unit === "month") return monthFormat.format(date);
      // The year on the first tick and where it changes.
      const newYear = i === 0 || new Date(ticks[i - 1] * 1000).getUTCFullYear() !== date.getUTCFullYear();
      return (newYear ? dayYearFormat : dayFormat).format(date);
    });
  }

  function renderChart(days) {
    destroyChart();
    const span = chartSpan(days);
    const hasData = days.some(hasFigures);
    ui.chartEmpty.hidden = hasData;
    ui.chart.hidden = !hasData || span === null;
    if (!hasData || span === null || typeof uPlot !== "function") return;

    const count = Math.round((span.end - span.start) / DAY_MS) + 1;
    const xs = Array.from({ length: count }, (_, i) => (span.start + i * DAY_MS) / 1000);
    const series = chartSeries(days);
    const columns = series.map(() => new Array(count).fill(0));
    const repeats = new Array(count).fill(0);
    const seriesOf = new Map();
    series.forEach((s, i) => {
      if (s.ids) for (const id of s.ids) seriesOf.set(id, i);
    });
    const rest = series.findIndex((s) => s.ids === null);
    for (const d of days) {
      const ms = cachedDay(d.date);
      if (ms === null || ms < span.start || ms > span.end) continue;
      const index = Math.round((ms - span.start) / DAY_MS);
      repeats[index] += Number(d.repeatReports) || 0;
      const which = seriesOf.has(d.bundleId) ? seriesOf.get(d.bundleId) : rest;
      if (which >= 0) columns[which][index] += Number(d.installs) || 0;
    }

    // Several apps: stacked bars. Each series is drawn as the sum of itself and
    // the series after it, the tallest first, so that every app shows as its
    // own part of the day's bar; the legend shows each app's own figure.
    const stacked = columns.map((column) => column.slice());
    for (let i = stacked.length - 2; i >= 0; i--) {
      for (let day = 0; day < count; day++) stacked[i][day] += stacked[i + 1][day];
    }
    const styles = getComputedStyle(document.body);
    const axisColour = styles.getPropertyValue("--muted").trim() || "#64748b";
    const gridColour = styles.getPropertyValue("--grid").trim() || "#e2e8f0";
    const repeatColour = styles.getPropertyValue("--repeats").trim() || "#0f172a";
    const cardColour = styles.getPropertyValue("--card").trim() || "#ffffff";
    const axis = { stroke: axisColour, grid: { stroke: gridColour, width: 1 }, ticks: { stroke: gridColour, width: 1 } };
    const countSteps = [];
    for (let power = 1; power <= 1e12; power *= 10) countSteps.push(power, 2 * power, 5 * power);
    let xTicks = { ticks: [], unit: "day" };
    const options = {
      width: chartWidth(),
      height: chartHeight(),
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"),
      // The span's days and half a day either side, so that the first and
      // last bars show whole. Given as numbers: from a function uPlot widens
      // a span of one day to years.
      scales: {
        x: { time: true, auto: false, range: [xs[0] - DAY_S / 2, xs[count - 1] + DAY_S / 2] },
        y: { range: (_u, _min, max) => [0, Math.max(1, Math.ceil(max * 1.1))] },
      },
      axes: [
        {
          ...axis,
          splits: (u, _axis, min, max) => {
            xTicks = dayTicks(min, max, u.width - 70);
            return xTicks.ticks;
          },
          values: (_u, ticks) => {
            const labels = tickLabels(ticks, xTicks.unit);
            ui.chart.dataset.ticks = labels.join("|");
            return labels;
          },
        },
        { ...axis, size: 60, incrs: countSteps, values: (_u, ticks) => ticks.map(axisNumber) },
      ],
      legend: { show: true },
      cursor: { drag: { x: false, y: false }, points: { show: false } },
      series: [
        { label: "Day", value: (_u, ts) => (ts == null ? "--" : dayText(ts * 1000)) },
        ...series.map((s, i) => {
          const colour = SERIES_COLOURS[i % SERIES_COLOURS.length];
          return {
            label: s.label,
            stroke: colour,
            fill: colour,
            width: 0,
            points: { show: false },
            paths: uPlot.paths.bars({ size: [0.7, 48], align: 0 }),
            value: (_u, _v, _series, day) => (day == null ? "--" : numberFormat.format(columns[i][day])),
          };
        }),
        {
          label: "Repeat reports",
          stroke: repeatColour,
          width: 2,
          dash: [4, 3],
          points: { show: count <= 62, size: 8, width: 2, fill: repeatColour, stroke: cardColour },
          value: (_u, _v, _series, day) => (day == null ? "--" : numberFormat.format(repeats[day])),
        },
      ],
    };
    ui.chart.setAttribute("aria-label", "New installs and repeat reports per day, " +
      (count === 1 ? dayYearFormat.format(span.start) : dayYearFormat.format(span.start) + " to " +
        dayYearFormat.format(span.end)));
    chart = new uPlot(options, [xs, ...stacked, repeats], ui.chart);
  }

  function chartWidth() {
    return Math.max(240, ui.chart.clientWidth || ui.chart.parentElement.clientWidth - 32);
  }

  function chartHeight() {
    return window.matchMedia("(max-width: 600px)").matches ? 200 : 280;
  }

  // --- Events.

  ui.form.addEventListener("submit", (event) => event.preventDefault());

  ui.app.addEventListener("change", () => {
    setSelection({ ...selection, bundleId: ui.app.value || null }, "push");
  });

  ui.range.addEventListener("change", () => {
    const choice = ui.range.value;
    customRange = choice === "custom";
    if (customRange) {
      // The dates start as the range shown so far.
      setSelection({ ...selection, from: selection.from || lastDays(30).from, to: selection.to || dayText(today()) },
        "push");
      ui.from.focus();
      return;
    }
    const range = choice === "all" ? { from: null, to: null } : lastDays(Number(choice));
    setSelection({ ...selection, ...range }, "push");
  });

  function onDatesChanged() {
    const from = ui.from.value || null;
    const to = ui.to.value || null;
    if ((from && parseDay(from) === null) || (to && parseDay(to) === null)) return;
    if (from && to && from > to) {
      showError("The start date is after the end date.");
      return;
    }
    showError("");
    setSelection({ ...selection, from, to }, "push");
  }
  ui.from.addEventListener("change", onDatesChanged);
  ui.to.addEventListener("change", onDatesChanged);

  ui.refresh.addEventListener("click", () => load());

  ui.daysDetails.addEventListener("toggle", () => {
    if (ui.daysDetails.open) fillDaysTable();
  });

  window.addEventListener("popstate", () => {
    selection = selectionFromQuery(location.search);
    customRange = rangeChoiceOf(selection) === "custom";
    syncControls();
    load();
  });

  if (typeof ResizeObserver === "function") {
    let lastWidth = 0;
    new ResizeObserver(() => {
      const width = chartWidth();
      if (chart && width !== lastWidth) {
        lastWidth = width;
        chart.setSize({ width, height: chartHeight() });
      }
    }).observe(ui.chart.parentElement);
  }

  // Start: the query's selection, with parameters that are no date dropped.
  const initial = selectionFromQuery(location.search);
  customRange = rangeChoiceOf(initial) === "custom";
  setSelection(initial, queryOf(initial) === location.search ? "none" : "replace");
})();
