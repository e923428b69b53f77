// The quorle playground: the source on the left, its trees on the right, through the JSON API
// of `quorle web` (docs/web.md). Content is only ever put into the page as text, never as HTML.
"use strict";

const $ = (id) => document.getElementById(id);
const state = { uast: null, nodes: [], language: "", bytes: [], timer: 0, seq: 0 };

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function api(path, body) {
  const r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                body: JSON.stringify(body) });
  const json = await r.json().catch(() => ({ error: r.status + " " + r.statusText }));
  if (!r.ok && !json.error) json.error = r.status + " " + r.statusText;
  return json;
}

// UAST offsets count bytes of UTF-8; the text area counts UTF-16 units. bytes[i] is the byte
// offset of unit i (and of the end at i = length).
function indexBytes(text) {
  const bytes = new Array(text.length + 1);
  let b = 0;
  for (let i = 0; i < text.length; i++) {
    bytes[i] = b;
    const c = text.charCodeAt(i);
    if (c < 0x80) b += 1;
    else if (c < 0x800) b += 2;
    else if (c >= 0xd800 && c < 0xdc00) { bytes[++i] = b; b += 4; }
    else b += 3;
  }
  bytes[text.length] = b;
  return bytes;
}
function unitAt(offset) {
  let lo = 0, hi = state.bytes.length - 1;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (state.bytes[mid] < offset) lo = mid + 1; else hi = mid; }
  return lo;
}

function request() {
  return { content: $("source").value, language: $("language").value, filename: state.filename || "" };
}

async function parse() {
  const seq = ++state.seq;
  const body = request();
  const r = await api("/api/parse", body);
  if (seq !== state.seq) return;  // a newer edit is on its way
  state.bytes = indexBytes(body.content);
  state.language = r.language || "";
  $("detected").textContent = r.language ? "language: " + r.language : "";
  $("errors").textContent = r.error || (r.errors || []).join("\n");
  $("stats").textContent = r.error ? "" :
      `parsed in ${r.elapsed_ms.toFixed(1)} ms, ${r.nodes} nodes, ${r.uast_bytes} bytes`;
  state.uast = r.uast || null;
  renderUast();
  renderMarks(body.content);
  document.body.dataset.parses = String(seq);  // for scripts that wait for a tree
  if ($("query").value) runQuery();
  if (!$("native").hidden) loadNative();
}

function renderUast() {
  const root = $("uast");
  root.replaceChildren();
  state.nodes = [];
  if (state.uast) root.append(renderNode(state.uast));
}

function renderNode(n) {
  const index = state.nodes.length;
  const box = el("div", "node");
  state.nodes.push({ n, box });
  if ((n.roles || []).includes("Incomplete")) box.classList.add("incomplete");
  const head = el("div", "head");
  const kids = n.children || [];
  head.append(el("span", "toggle", kids.length ? "▾" : " "), el("span", "type", n.type));
  for (const role of n.roles || []) head.append(el("span", "role", role));
  if (n.token) head.append(el("span", "token", JSON.stringify(n.token)));
  const props = Object.entries(n.properties || {}).map(([k, v]) => k + "=" + v).join(" ");
  if (props) head.append(el("span", "props", props));
  head.dataset.index = index;
  head.addEventListener("click", (e) => {
    if (e.target.classList.contains("toggle")) { box.classList.toggle("collapsed"); return; }
    selectNode(index, true);
  });
  box.append(head);
  if (kids.length) {
    const children = el("div", "children");
    for (const k of kids) children.append(renderNode(k));
    box.append(children);
  }
  return box;
}

function selectNode(index, showSource) {
  document.querySelectorAll(".node.selected").forEach((e) => e.classList.remove("selected"));
  const entry = state.nodes[index];
  if (!entry) return;
  entry.box.classList.add("selected");
  entry.box.scrollIntoView({ block: "nearest" });
  const n = entry.n;
  if (showSource && n.start && n.end) {
    const src = $("source");
    src.focus();
    src.setSelectionRange(unitAt(n.start[0]), unitAt(n.end[0]));
  }
}

// The innermost node whose range holds the cursor: the last such node in pre-order.
function nodeAtCursor() {
  const offset = state.bytes[$("source").selectionStart] ?? 0;
  let found = -1;
  state.nodes.forEach(({ n }, i) => {
    if (n.start && n.end && n.start[0] <= offset && offset < Math.max(n.end[0], n.start[0] + 1)) found = i;
  });
  if (found >= 0) selectNode(found, false);
}

// The source again, with every node the parser could not place (role Incomplete) marked.
function renderMarks(text) {
  const marks = $("marks");
  marks.replaceChildren();
  const bad = state.nodes.map(({ n }) => n)
      .filter((n) => (n.roles || []).includes("Incomplete") && n.start && n.end)
      .map((n) => [unitAt(n.start[0]), unitAt(n.end[0])]).sort((a, b) => a[0] - b[0]);
  if (!bad.length) return;
  let at = 0;
  for (const [s, e] of bad) {
    if (s < at) continue;
    marks.append(text.slice(at, s));
    const m = el("mark", "error-mark", text.slice(s, Math.max(e, s + 1)) || " ");
    m.title = "syntax error at line " + (text.slice(0, s).split("\n").length);
    marks.append(m);
    at = Math.max(e, s + 1);
  }
  marks.append(text.slice(at));
}

async function runQuery() {
  document.querySelectorAll(".node.match").forEach((e) => e.classList.remove("match"));
  const query = $("query").value;
  if (!query) { $("query-result").textContent = ""; return; }
  const r = await api("/api/query", { ...request(), language: state.language, query });
  if (r.error) { $("query-result").textContent = r.error; return; }
  if (r.kind !== "nodes") { $("query-result").textContent = JSON.stringify(r.value); return; }
  for (const i of r.matches) state.nodes[i]?.box.classList.add("match");
  $("query-result").textContent = r.matches.length + " match" + (r.matches.length === 1 ? "" : "es");
  if (r.matches.length) state.nodes[r.matches[0]].box.scrollIntoView({ block: "nearest" });
}

// The native tree as the driver wrote it: JSON shown as a collapsible tree, anything else as text.
async function loadNative() {
  const r = await api("/api/native", { ...request(), language: state.language });
  const box = $("native");
  box.replaceChildren();
  if (r.error) { box.append(el("div", "", r.error)); return; }
  let tree;
  try { tree = JSON.parse(r.native); } catch { box.append(el("pre", "", r.native || "")); return; }
  box.append(renderJson(tree.format === "tree-sitter-compact/1" ? expandCompact(tree) : tree, ""));
}

// The tree-sitter drivers' compact form (drivers/treesitter/README.md) as nested nodes: each node
// [type, field, parent (how far back), start row, start column, end row, end column, text?].
function expandCompact(tree) {
  const nodes = tree.nodes.map(n => {
    const node = { type: tree.types[n[0]].type };
    if (n[1]) node.field = tree.fields[n[1]];
    node.range = `${n[3] + 1}:${n[4] + 1}-${n[5] + 1}:${n[6] + 1}`;
    if (n.length > 7) {
      if (n[7] === null) node.missing = true; else node.text = n[7];
    }
    return node;
  });
  nodes.forEach((node, i) => {
    if (i > 0) (nodes[i - tree.nodes[i][2]].children ??= []).push(node);
  });
  return nodes[0];
}

function renderJson(value, key) {
  const box = el("div", "node");
  const head = el("div", "head");
  box.append(head);
  const label = key === "" ? "" : key + ": ";
  if (value === null || typeof value !== "object") {
    head.append(el("span", "toggle", " "), el("span", "props", label), el("span", "token", JSON.stringify(value)));
    return box;
  }
  const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v]) : Object.entries(value);
  const title = typeof value.type === "string" ? value.type : Array.isArray(value) ? `[${value.length}]` : "{}";
  head.append(el("span", "toggle", "▾"), el("span", "props", label), el("span", "type", title));
  head.addEventListener("click", () => box.classList.toggle("collapsed"));
  const children = el("div", "children");
  for (const [k, v] of entries) children.append(renderJson(v, k));
  box.append(children);
  return box;
}

function tab(native) {
  $("tab-uast").classList.toggle("active", !native);
  $("tab-native").classList.toggle("active", native);
  $("uast").hidden = native;
  $("native").hidden = !native;
  if (native) loadNative();
}

async function start() {
  const langs = await fetch("/api/languages").then((r) => r.json()).catch(() => []);
  for (const l of langs) $("language").append(new Option(l, l));
  $("source").addEventListener("input", () => { clearTimeout(state.timer); state.timer = setTimeout(parse, 250); });
  $("language").addEventListener("change", parse);
  $("source").addEventListener("click", nodeAtCursor);
  $("source").addEventListener("keyup", nodeAtCursor);
  $("run-query").addEventListener("click", runQuery);
  $("query").addEventListener("keydown", (e) => { if (e.key === "Enter") runQuery(); });
  $("tab-uast").addEventListener("click", () => tab(false));
  $("tab-native").addEventListener("click", () => tab(true));
  $("file").addEventListener("change", async (e) => {
    const f = e.target.files[0];
    if (!f) return;
    state.filename = f.name;
    $("source").value = await f.text();
    parse();
  });
}
start();
