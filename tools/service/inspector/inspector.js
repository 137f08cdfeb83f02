// The inspector page of the embedded service. Read-only: it asks the service's JSON API for
// requests and sessions and shows them. Every text the service received reaches the page
// through textContent or an attribute, never as markup.
"use strict";

// Opened with ?token=...: the service has set its cookie, so the token leaves the address bar
// (and the history) at once; the filters beside it stay.
{
  const query = new URLSearchParams(location.search);
  if (query.has("token")) {
    query.delete("token");
    const rest = query.toString();
    history.replaceState(null, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
  }
}

// The filters and the search live in the address (?device=&operation=&result=&q=), so that a
// reload keeps them and a link shares them.
const FILTERS = { device: "filter-device", operation: "filter-operation", result: "filter-result", q: "filter-text" };

const POLL_MS = 1000;
const MOST_ROWS = 2000;

const state = {
  last: 0,          // id of the newest request received
  entries: [],      // summaries, newest first
  devices: new Set(),
  operations: new Set(),
  codes: new Set(),
  online: null,
  envelope: null,   // the request whose envelope is shown
  asReceived: false,
};

// --- small helpers

function $(id) { return document.getElementById(id); }

// el("td", {class: "x", title: t}, child, "text", ...): children are nodes or texts.
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

async function getJson(url) {
  const response = await fetch(url, { cache: "no-store", credentials: "same-origin" });
  if (!response.ok) throw new Error(url + ": HTTP " + response.status);
  return response.json();
}

function pad(n, width) { return String(n).padStart(width || 2, "0"); }

// The service's own times are shown in UTC, labelled, whatever the browser's zone: the store
// and the API write them so ("...Z"), and a camera's clock may be in any zone. The values a
// device sent (its own date-times among them) are shown as received.
function clock(iso) {
  const t = new Date(iso);
  return pad(t.getUTCHours()) + ":" + pad(t.getUTCMinutes()) + ":" + pad(t.getUTCSeconds()) + "." + pad(t.getUTCMilliseconds(), 3);
}

function dateTime(iso) {
  const t = new Date(iso);
  return t.getUTCFullYear() + "-" + pad(t.getUTCMonth() + 1) + "-" + pad(t.getUTCDate()) + " " + clock(iso);
}

// A time of the service with its zone: "2027-01-03 04:33:10.250 UTC".
function utcNode(text, iso) {
  return el("span", { title: iso }, text + " ", el("span", { class: "zone" }, "UTC"));
}

function bytes(n) {
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1024 / 1024).toFixed(1) + " MiB";
}

function fileUrl(name) { return "/files/" + encodeURIComponent(name); }
function rawUrl(name) { return "/raw/" + encodeURIComponent(name); }

// The result text with its code set apart: "E011^..." -> [E011] ...
function resultNode(entry) {
  const text = entry.result || "";
  const caret = text.indexOf("^");
  const code = caret >= 0 ? text.slice(0, caret) : "";
  const rest = caret >= 0 ? text.slice(caret + 1) : text || entry.fault || "";
  const kind = entry.fault ? "fault" : entry.accepted ? "ok" : "bad";
  const node = el("span", { class: "result" });
  if (code) node.append(el("span", { class: "code " + kind }, code));
  else if (!entry.accepted) node.append(el("span", { class: "code " + kind }, entry.fault ? "fault" : "refused"));
  node.append(rest);
  if (entry.repeat_of) node.append(" ", el("span", { class: "code ok" }, "repeat"));
  return node;
}

function deviceUrl(device) { return "#/device/" + encodeURIComponent(device); }

function deviceNode(entry) {
  if (!entry.device) return el("span", { class: "muted" }, "–");
  const node = el("span", {}, el("a", { href: deviceUrl(entry.device), class: "device-link",
                                       title: "this device's calls, failures and bytes" }, entry.device));
  if (entry.device_named) node.append(el("span", { class: "tag named" }, "named in the body, not logged in"));
  return node;
}

function sessionNode(entry) {
  if (!entry.session) return el("span", { class: "muted" }, "–");
  const node = el("span", { class: "mono" }, entry.session);
  if (entry.session_number) node.append(el("span", { class: "tag" }, "#" + entry.session_number));
  else if (entry.session_live === false) node.append(el("span", { class: "tag" }, "not live"));
  return node;
}

// --- the list of requests

function rowClass(entry) {
  if (entry.fault) return "fault";
  return entry.accepted ? "" : "rejected";
}

// Every word of the search must be found, in any case, in the operation, the device, a value
// received or the result.
function searchable(entry) {
  return [entry.operation, entry.device, entry.result, entry.fault].concat(entry.values || [])
    .concat((entry.checks || []).map((c) => c.problem)).join("\n").toLowerCase();
}

function matches(entry) {
  const device = $("filter-device").value;
  const operation = $("filter-operation").value;
  const result = $("filter-result").value;
  const words = $("filter-text").value.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length) {
    const text = searchable(entry);
    if (!words.every((word) => text.includes(word))) return false;
  }
  if (device && entry.device !== device) return false;
  if (operation && entry.operation !== operation) return false;
  if (result === "accepted" && !entry.accepted) return false;
  if (result === "rejected" && (entry.accepted || entry.fault)) return false;
  if (result === "fault" && !entry.fault) return false;
  if (result === "checks" && !(entry.checks || []).length) return false;
  if (result.startsWith("code:") && entry.code !== result.slice(5)) return false;
  return true;
}

// The marks of a request in the list: the files it carried, the values flagged.
function marksNode(entry) {
  const node = el("span", {});
  if (entry.attachments)
    node.append(el("span", { class: "mark attached", title: "files attached to the request" },
                   entry.attachments + (entry.attachments === 1 ? " file" : " files")));
  const checks = entry.checks || [];
  if (checks.length)
    node.append(entry.attachments ? " " : "", el("span", { class: "mark flagged", title: checks.map((c) => c.element + ": " + c.problem).join("\n") },
                   checks.length + " flagged"));
  return node;
}

function requestRow(entry, fresh) {
  const row = el("tr", { class: [rowClass(entry), fresh ? "fresh" : ""].join(" ").trim(), "data-id": entry.id },
    el("td", { class: "time" }, utcNode(dateTime(entry.time), entry.time)),
    el("td", { class: "peer mono" }, entry.peer),
    el("td", { class: "device" }, deviceNode(entry)),
    el("td", { class: "session" }, sessionNode(entry)),
    el("td", {}, entry.operation || el("span", { class: "muted" }, "unknown")),
    el("td", { class: "marks" }, marksNode(entry)),
    el("td", { class: "http" }, entry.http_status ? String(entry.http_status) : "dropped"),
    el("td", { class: "result" }, resultNode(entry),
       entry.raw ? el("a", { href: rawUrl(entry.raw), class: "tag", download: entry.raw,
                             title: "the bytes of this request as received" }, "raw bytes") : null));
  row.addEventListener("click", (event) => {
    if (event.target.closest("a")) return;
    location.hash = "#/request/" + entry.id;
  });
  return row;
}

// Adds a value seen to a filter's choices, kept sorted after the select's fixed options.
function addOption(select, set, value, label) {
  if (!value || set.has(value)) return;
  set.add(value);
  const fixed = Number(select.dataset.fixed || 1);
  const chosen = select.value;
  while (select.options.length > fixed) select.remove(fixed);
  for (const v of Array.from(set).sort()) select.append(el("option", { value: v }, label ? label(v) : v));
  select.value = chosen;
}

// --- filters in the address, and export

function readFilters() {
  const query = new URLSearchParams(location.search);
  for (const [name, id] of Object.entries(FILTERS)) {
    const value = query.get(name) || "";
    const input = $(id);
    if (input.tagName === "SELECT" && value && !Array.from(input.options).some((o) => o.value === value)) {
      // Not seen yet in this page: offered at once, so that a shared link filters as it says.
      if (id === "filter-device") addOption(input, state.devices, value);
      else if (id === "filter-operation") addOption(input, state.operations, value);
      else if (value.startsWith("code:")) addOption(input, state.codes, value, (v) => v.slice(5) + " only");
    }
    input.value = value;
  }
}

function writeFilters() {
  const query = new URLSearchParams();
  for (const [name, id] of Object.entries(FILTERS)) {
    const value = $(id).value.trim();
    if (value) query.set(name, value);
  }
  const text = query.toString();
  history.replaceState(null, "", location.pathname + (text ? "?" + text : "") + location.hash);
}

function shownEntries() { return state.entries.filter(matches); }

function saveText(text, name, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = el("a", { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The list as shown, oldest first, one JSON object a line.
function exportList() {
  const lines = shownEntries().reverse().map((entry) => JSON.stringify(entry) + "\n");
  saveText(lines.join(""), "korvane-requests.jsonl", "application/x-ndjson");
}

function renderList(freshIds) {
  const body = $("requests").tBodies[0];
  clear(body);
  let shown = 0;
  for (const entry of state.entries) {
    if (!matches(entry)) continue;
    body.append(requestRow(entry, freshIds && freshIds.has(entry.id)));
    ++shown;
  }
  $("no-requests").hidden = state.entries.length > 0;
  $("shown").textContent = state.entries.length
    ? (shown === state.entries.length ? shown + " requests" : shown + " of " + state.entries.length + " requests")
    : "";
}

function takeEntries(entries) {
  if (!entries.length) return;
  const fresh = new Set();
  for (const entry of entries) {
    state.entries.unshift(entry);
    fresh.add(entry.id);
    state.last = Math.max(state.last, entry.id);
    addOption($("filter-device"), state.devices, entry.device);
    addOption($("filter-operation"), state.operations, entry.operation);
    if (entry.code && !entry.accepted)
      addOption($("filter-result"), state.codes, "code:" + entry.code, (v) => v.slice(5) + " only");
  }
  if (state.entries.length > MOST_ROWS) state.entries.length = MOST_ROWS;
  renderList(fresh);
  const device = shownDevice();
  if (device !== null) renderDevice(device);
}

// --- the header and the side panel

function renderState(s) {
  $("service-url").textContent = s.url;
  const counts = $("counts");
  clear(counts);
  counts.append(el("span", {}, s.counts.requests + " requests"),
                el("span", {}, s.counts.accepted + " accepted"),
                el("span", {}, s.counts.rejected + " rejected"));
  if (s.counts.faulted) counts.append(el("span", {}, s.counts.faulted + " scripted faults"));

  const body = $("sessions").tBodies[0];
  clear(body);
  for (const session of s.sessions) {
    body.append(el("tr", {},
      el("td", {}, session.device),
      el("td", {}, el("span", { class: "mono" }, session.session), el("span", { class: "tag" }, "#" + session.number)),
      el("td", { class: "since" }, utcNode(clock(session.since).slice(0, 8), session.since)),
      el("td", {}, String(session.calls))));
  }
  $("sessions").hidden = s.sessions.length === 0;
  $("no-sessions").hidden = s.sessions.length > 0;

  $("faults").hidden = s.faults.length === 0;
  const rules = $("fault-rules");
  clear(rules);
  for (const rule of s.faults) rules.append(el("li", { class: "mono" }, rule));
}

function setOnline(online) {
  if (state.online === online) return;
  state.online = online;
  const live = $("live");
  live.className = "live " + (online ? "on" : "off");
  live.textContent = online ? "live" : "service not reachable";
}

let polls = 0;
async function poll() {
  try {
    const page = await getJson("/api/requests?after=" + state.last);
    takeEntries(page.entries);
    if (polls++ % 2 === 0) renderState(await getJson("/api/state"));
    setOnline(true);
  } catch (error) {
    setOnline(false);
  }
  setTimeout(poll, POLL_MS);
}

// --- one request

function summaryPairs(d) {
  const pairs = [
    ["time", utcNode(dateTime(d.time), d.time)],
    ["peer", d.peer],
    ["device", deviceNode(d)],
    ["session", sessionNode(d)],
    ["operation", d.operation || "not recognised"],
    ["HTTP status", d.http_status ? String(d.http_status) : "none: the connection was dropped"],
    ["result", resultNode(d)],
  ];
  if (d.fault) pairs.push(["scripted fault", el("span", { class: "mono" }, d.fault)]);
  if (d.record) pairs.push(["stored", "record " + d.record + " of records.jsonl"]);
  if (d.repeat_of) pairs.push(["repeat", "of record " + d.repeat_of + ": answered as the first time, not stored again"]);
  pairs.push(["body", bytes(d.body_bytes)]);
  if (d.attachments) pairs.push(["attached", d.attachments + (d.attachments === 1 ? " file" : " files")]);
  if (d.raw) {
    pairs.push(["raw bytes", el("span", {},
      el("a", { href: rawUrl(d.raw), download: d.raw }, d.raw),
      " ", el("span", { class: "muted" }, bytes(d.raw_bytes) + (d.raw_cut ? ", the first bytes only" : ""))) ]);
  }
  return pairs;
}

function renderDetail(d) {
  $("detail-title").textContent = "Request " + d.id + (d.operation ? ": " + d.operation : "");
  const summary = $("detail-summary");
  clear(summary);
  for (const [label, value] of summaryPairs(d)) summary.append(el("dt", {}, label), el("dd", {}, value));

  // Pictures as thumbnails (click for full size), a video as a download.
  const pictures = $("pictures");
  clear(pictures);
  for (const file of d.files) {
    const caption = el("figcaption", {}, file.element + " · " + bytes(file.bytes));
    if (file.type.startsWith("image/")) {
      pictures.append(el("figure", {},
        el("a", { href: fileUrl(file.file), target: "_blank", rel: "noopener", title: "full size" },
           el("img", { src: fileUrl(file.file), alt: file.element, loading: "eager" })),
        caption));
    } else {
      pictures.append(el("figure", {},
        el("div", { class: "video" }, el("a", { href: fileUrl(file.file), download: file.file, title: file.file },
                                         "download the " + (file.type.startsWith("video/") ? "video" : "file"))),
        caption));
    }
  }
  $("detail-pictures").hidden = d.files.length === 0;

  const checks = $("checks");
  clear(checks);
  for (const c of d.checks) {
    checks.append(el("li", {}, el("span", { class: "mono" }, c.parameter || c.element), " ",
                     el("span", { class: "mono" }, JSON.stringify(c.value)), ": ", c.problem));
  }
  $("detail-checks").hidden = d.checks.length === 0;

  const values = $("values").tBodies[0];
  clear(values);
  for (const p of d.parameters) {
    const absent = p.value === null;
    const problems = d.checks.filter((c) => p.element && c.element === p.element).map((c) => c.problem);
    values.append(el("tr", { class: [absent ? "absent" : "", problems.length ? "flagged" : ""].join(" ").trim() },
      el("td", {}, p.number ? String(p.number) : "–"),
      el("td", { class: "mono" }, p.name),
      el("td", { class: "mono" }, p.element || "–"),
      el("td", { class: "value" }, absent ? p.note : p.value),
      el("td", { class: "check" }, problems.join("; "))));
  }
  $("detail-values").hidden = d.parameters.length === 0;

  const dime = $("dime").tBodies[0];
  clear(dime);
  d.dime.forEach((record, i) => {
    dime.append(el("tr", {},
      el("td", {}, String(i + 1)),
      el("td", { class: "mono" }, record.type),
      el("td", { class: "mono" }, record.id || "–"),
      el("td", {}, bytes(record.length)),
      el("td", {}, record.file ? el("a", { href: fileUrl(record.file), download: record.file }, record.file)
                               : el("span", { class: "muted" }, i === 0 ? "the envelope" : "–"))));
  });
  $("detail-dime").hidden = d.dime.length === 0;

  const headers = $("headers").tBodies[0];
  clear(headers);
  headers.append(el("tr", {}, el("th", {}, d.method), el("td", { class: "mono" }, d.target)));
  for (const [name, value] of d.headers) headers.append(el("tr", {}, el("th", {}, name), el("td", { class: "mono" }, value)));

  $("export-one").href = "/api/requests/" + encodeURIComponent(d.id) + "?download=1";
  $("export-one").setAttribute("download", "korvane-request-" + d.id + ".json");
  state.envelope = d;
  renderEnvelope();
}

// The envelope one element a line, indented by depth; an element holding only text stays on
// one line. Whitespace between elements is left out: the envelope as received is one click
// away (and the kept raw bytes of a refused request a link).
function indentXml(xml) {
  const tokens = xml.match(/<!\[CDATA\[[\s\S]*?\]\]>|<!--[\s\S]*?-->|<[^>]*>|<[^>]*$|[^<]+/g) || [];
  const lines = [];
  let depth = 0;
  const pad = () => "  ".repeat(depth);
  const isTag = (t) => t !== undefined && t.startsWith("<") && !t.startsWith("<![CDATA[");
  const isClose = (t) => t !== undefined && t.startsWith("</");
  for (let i = 0; i < tokens.length; ++i) {
    const token = tokens[i];
    if (isClose(token)) {
      depth = Math.max(0, depth - 1);
      lines.push(pad() + token);
    } else if (isTag(token) && !/^<[?!]/.test(token) && !token.endsWith("/>") && token.endsWith(">")) {
      if (isClose(tokens[i + 1])) {
        lines.push(pad() + token + tokens[i + 1]);
        i += 1;
      } else if (tokens[i + 1] !== undefined && !isTag(tokens[i + 1]) && isClose(tokens[i + 2])) {
        lines.push(pad() + token + tokens[i + 1] + tokens[i + 2]);
        i += 2;
      } else {
        lines.push(pad() + token);
        ++depth;
      }
    } else if (token.trim()) {
      lines.push(pad() + (isTag(token) ? token : token.trim()));
    }
  }
  return lines.join("\n");
}

function renderEnvelope() {
  const d = state.envelope;
  if (!d) return;
  const toggle = $("envelope-toggle");
  toggle.setAttribute("aria-pressed", String(state.asReceived));
  toggle.textContent = state.asReceived ? "indented" : "as received";
  toggle.title = state.asReceived ? "one element a line, indented" : "the envelope exactly as received";
  $("envelope").textContent = (state.asReceived ? d.envelope : indentXml(d.envelope)) + (d.envelope_cut ? "\n… (cut)" : "");
}

// --- one device: what the service remembers of its requests

function renderDevice(device) {
  const mine = state.entries.filter((e) => e.device === device);  // newest first
  $("device-title").textContent = "Device " + device;
  $("device-requests").href = "/?device=" + encodeURIComponent(device);
  const byOperation = new Map();
  let refused = 0, failed = 0, received = 0, flagged = 0;
  for (const e of mine) {
    const name = e.operation || "unknown";
    if (!byOperation.has(name)) byOperation.set(name, { calls: 0, accepted: 0, refused: 0, failed: 0, last: e.time });
    const row = byOperation.get(name);
    ++row.calls;
    // A failure is the service's (a scripted fault, a 5xx, a dropped connection); a refusal
    // is the request's.
    const failure = !e.accepted && (e.fault || e.http_status === 0 || e.http_status >= 500);
    if (e.accepted) ++row.accepted;
    else if (failure) { ++row.failed; ++failed; }
    else { ++row.refused; ++refused; }
    received += e.body_bytes || 0;
    flagged += (e.checks || []).length;
  }
  const summary = $("device-summary");
  clear(summary);
  const pairs = [
    ["last seen", mine.length ? utcNode(dateTime(mine[0].time), mine[0].time) : "never, as far as the service remembers"],
    ["calls", String(mine.length)],
    ["refusals", String(refused)],
    ["failures", String(failed)],
    ["bytes received", bytes(received) + (received >= 1024 ? " (" + received + " B)" : "")],
    ["values flagged", String(flagged)],
  ];
  for (const [label, value] of pairs) summary.append(el("dt", {}, label), el("dd", { "data-field": label }, value));

  const table = $("device-operations").tBodies[0];
  clear(table);
  for (const name of Array.from(byOperation.keys()).sort()) {
    const row = byOperation.get(name);
    table.append(el("tr", {}, el("td", {}, name), el("td", {}, String(row.calls)), el("td", {}, String(row.accepted)),
                    el("td", {}, String(row.refused)), el("td", {}, String(row.failed)),
                    el("td", { class: "time" }, utcNode(dateTime(row.last), row.last))));
  }
  const checks = $("device-checks").tBodies[0];
  clear(checks);
  for (const e of mine) {
    for (const c of e.checks || []) {
      checks.append(el("tr", {},
        el("td", {}, el("a", { href: "#/request/" + e.id }, String(e.id))),
        el("td", { class: "time" }, utcNode(dateTime(e.time), e.time)),
        el("td", {}, e.operation),
        el("td", { class: "mono" }, c.parameter || c.element),
        el("td", { class: "mono" }, c.value),
        el("td", {}, c.problem)));
    }
  }
  $("device-checks-part").hidden = flagged === 0;
}

function shownDevice() {
  const match = /^#\/device\/(.+)$/.exec(location.hash);
  return match ? decodeURIComponent(match[1]) : null;
}

function showView(id) {
  for (const view of ["list-view", "detail-view", "device-view"]) $(view).hidden = view !== id;
}

async function showDetail(id) {
  showView("detail-view");
  $("detail-title").textContent = "Request " + id;
  try {
    renderDetail(await getJson("/api/requests/" + encodeURIComponent(id)));
  } catch (error) {
    $("detail-title").textContent = "Request " + id + " is no longer in the service's memory";
    for (const part of ["detail-pictures", "detail-values", "detail-dime", "detail-checks"]) $(part).hidden = true;
    clear($("detail-summary"));
  }
  window.scrollTo(0, 0);
}

function route() {
  const match = /^#\/request\/(\d+)$/.exec(location.hash);
  const device = shownDevice();
  if (match) {
    showDetail(match[1]);
  } else if (device !== null) {
    showView("device-view");
    renderDevice(device);
    window.scrollTo(0, 0);
  } else {
    showView("list-view");
  }
}

document.addEventListener("DOMContentLoaded", () => {
  readFilters();
  for (const id of ["filter-device", "filter-operation", "filter-result"])
    $(id).addEventListener("change", () => { writeFilters(); renderList(null); });
  $("filter-text").addEventListener("input", () => { writeFilters(); renderList(null); });
  $("filters").addEventListener("submit", (event) => event.preventDefault());
  $("export-list").addEventListener("click", exportList);
  $("envelope-toggle").addEventListener("click", () => { state.asReceived = !state.asReceived; renderEnvelope(); });
  window.addEventListener("popstate", () => { readFilters(); renderList(null); });
  window.addEventListener("hashchange", route);
  route();
  poll();
});
