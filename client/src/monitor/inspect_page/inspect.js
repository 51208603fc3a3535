// The inspector's page: a live list of what crossed the tunnel, the detail
// of one entry, and replay of a request to the origin. Everything captured
// is shown through textContent or as an image from its own bytes, never as
// markup, so a body cannot run in this page.
"use strict";

(() => {
  // Values hidden until clicked: they open accounts.
  const SECRET = new Set(["authorization", "proxy-authorization", "cookie", "set-cookie"]);
  const HTTP_KINDS = new Set(["request", "stream", "replay"]);

  const entries = new Map(); // id -> summary
  const rows = new Map(); // id -> <tr>
  let selected = 0;
  let selectedDetail = null;
  let clearedUpTo = 0;

  const $ = (sel) => document.querySelector(sel);
  const tbody = $("#list tbody");
  const detail = $("#detail");
  const filters = {
    kind: $("#f-kind"),
    method: $("#f-method"),
    status: $("#f-status"),
    path: $("#f-path"),
  };

  // --- small helpers -------------------------------------------------------

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v);
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function bytesOf(base64) {
    const bin = atob(base64 || "");
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function base64Of(bytes) {
    let bin = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(bin);
  }

  // UTF-8 text, or null for bytes that are not. A cut body may end inside
  // a character: up to three bytes are let go at its end.
  function textOf(bytes, cut) {
    const decoder = new TextDecoder("utf-8", { fatal: true });
    for (let drop = 0; drop <= (cut ? 3 : 0) && drop <= bytes.length; drop++) {
      try {
        const text = decoder.decode(bytes.subarray(0, bytes.length - drop));
        // Control bytes other than white space make it binary.
        if (/[\u0000-\u0008\u000e-\u001f]/.test(text)) return null;
        return text;
      } catch (_) {
        /* try a shorter cut */
      }
    }
    return null;
  }

  function hexDump(bytes, limit) {
    const lines = [];
    const n = Math.min(bytes.length, limit);
    for (let off = 0; off < n; off += 16) {
      const row = bytes.subarray(off, Math.min(off + 16, n));
      const hex = Array.from(row, (b) => b.toString(16).padStart(2, "0")).join(" ");
      const ascii = Array.from(row, (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : ".")).join("");
      lines.push(off.toString(16).padStart(8, "0") + "  " + hex.padEnd(48) + "  " + ascii);
    }
    return lines.join("\n");
  }

  function size(n) {
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(1) + " MiB";
  }

  function duration(us) {
    if (us < 0) return "";
    if (us < 1000) return us + " µs";
    if (us < 1e6) return (us / 1000).toFixed(1) + " ms";
    return (us / 1e6).toFixed(2) + " s";
  }

  function clock(ms) {
    const d = new Date(ms);
    const pad = (v, n) => String(v).padStart(n, "0");
    return pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2) + ":" + pad(d.getSeconds(), 2) + "." + pad(d.getMilliseconds(), 3);
  }

  function headerValue(headers, name) {
    const want = name.toLowerCase();
    const found = (headers || []).find(([n]) => n.toLowerCase() === want);
    return found ? found[1] : "";
  }

  function isHTTP(e) {
    return HTTP_KINDS.has(e.kind);
  }

  // --- the list ------------------------------------------------------------

  function statusText(e) {
    if (e.status > 0) return e.upgrade ? e.status + " " + e.upgrade : String(e.status);
    if (e.error) return "error";
    if (e.open) return "…";
    return e.ended || "";
  }

  function statusClass(e) {
    if (e.status > 0) return "status s" + String(e.status)[0];
    if (e.error || e.ended === "failed") return "status err";
    return "status muted";
  }

  function target(e) {
    if (isHTTP(e)) return e.path || (e.open ? "(waiting for the request head)" : "");
    const parts = [];
    if (e.peer) parts.push(e.peer);
    if (e.note) parts.push("→ " + e.note);
    if (!parts.length && e.ref) parts.push(e.ref);
    return parts.join(" ");
  }

  function sizeText(e) {
    if (e.kind === "request" || e.kind === "replay") return size(e.response_size);
    return "↑" + size(e.bytes_up) + " ↓" + size(e.bytes_down);
  }

  function fillRow(tr, e) {
    tr.replaceChildren(
      el("td", { class: "muted", text: clock(e.started_ms) }),
      el("td", {}, el("span", { class: "badge " + e.kind, text: e.kind === "request" ? "http" : e.kind })),
      el("td", { class: "method", text: e.method || "" }),
      el("td", { class: "path", text: target(e), title: target(e) }),
      el("td", { class: statusClass(e), text: statusText(e), title: e.error || e.ended || "" }),
      el("td", { class: "duration", text: e.open ? "…" : duration(e.ended_us) }),
      el("td", { class: "size", text: sizeText(e) }),
    );
  }

  function matches(e) {
    if (e.id <= clearedUpTo) return false;
    const kind = filters.kind.value;
    if (kind === "http" && !isHTTP(e)) return false;
    if (kind && kind !== "http" && e.kind !== kind) return false;
    if (filters.method.value && e.method !== filters.method.value) return false;
    const st = filters.status.value;
    if (st === "open" && !e.open) return false;
    if (st === "error" && !(e.error || e.ended === "failed" || e.status >= 500)) return false;
    if (/^[2-5]$/.test(st) && String(e.status)[0] !== st) return false;
    const path = filters.path.value.trim().toLowerCase();
    if (path && !target(e).toLowerCase().includes(path)) return false;
    return true;
  }

  function upsert(e, fresh) {
    entries.set(e.id, e);
    let tr = rows.get(e.id);
    if (!tr) {
      tr = el("tr", { class: "entry", "data-id": e.id, onclick: () => select(e.id) });
      if (fresh) {
        // New while the page watches: lit for a moment.
        tr.classList.add("fresh");
        setTimeout(() => tr.classList.remove("fresh"), 800);
      }
      // Newest first: a new ID goes above every row with a smaller one.
      let before = tbody.firstChild;
      while (before && Number(before.dataset.id) > e.id) before = before.nextSibling;
      tbody.insertBefore(tr, before);
      rows.set(e.id, tr);
    }
    if (e.id === selected) tr.classList.add("selected");
    fillRow(tr, e);
    tr.hidden = !matches(e);
  }

  function forget(id) {
    entries.delete(id);
    const tr = rows.get(id);
    if (tr) tr.remove();
    rows.delete(id);
  }

  function refilter() {
    for (const [id, e] of entries) rows.get(id).hidden = !matches(e);
    showEmpty();
  }

  function showEmpty() {
    const any = Array.from(rows.values()).some((tr) => !tr.hidden);
    $("#empty").hidden = any;
  }

  function knowMethods() {
    const have = new Set(Array.from(filters.method.options, (o) => o.value));
    const add = new Set();
    for (const e of entries.values()) if (e.method && !have.has(e.method)) add.add(e.method);
    for (const m of Array.from(add).sort()) filters.method.append(el("option", { value: m, text: m }));
  }

  function apply(msg) {
    if (msg.full) {
      for (const id of Array.from(entries.keys())) forget(id);
    }
    let touchedSelected = false;
    for (const e of msg.entries) {
      upsert(e, !msg.full);
      if (e.id === selected) touchedSelected = true;
    }
    if (msg.oldest > 0) {
      for (const id of Array.from(entries.keys())) if (id < msg.oldest) forget(id);
    }
    knowMethods();
    showEmpty();
    const replayed = $("#replay-result");
    if (touchedSelected && selectedDetail && !(replayed && replayed.hasChildNodes())) {
      const now = entries.get(selected);
      // A finished entry has its bodies now; a live one only its counts.
      if (selectedDetail.open && now && !now.open) load(selected);
      else if (now) refreshCounts(now);
    }
  }

  function connect() {
    const live = $("#live");
    const source = new EventSource("api/events");
    source.addEventListener("entries", (ev) => apply(JSON.parse(ev.data)));
    source.onopen = () => {
      live.textContent = "live";
      live.className = "live on";
    };
    // EventSource connects again by itself; the next message is a full list.
    source.onerror = () => {
      live.textContent = "reconnecting";
      live.className = "live off";
    };
  }

  // --- one entry -----------------------------------------------------------

  async function select(id) {
    for (const tr of tbody.querySelectorAll("tr.selected")) tr.classList.remove("selected");
    const tr = rows.get(id);
    if (tr) tr.classList.add("selected");
    selected = id;
    await load(id);
  }

  async function load(id) {
    const res = await fetch("api/entries/" + id, { cache: "no-store" });
    if (id !== selected) return;
    if (!res.ok) {
      selectedDetail = null;
      detail.className = "empty";
      detail.replaceChildren(el("p", { class: "hint", text: "This entry has left the ring." }));
      return;
    }
    selectedDetail = await res.json();
    renderDetail(selectedDetail);
  }

  function refreshCounts(e) {
    const counts = detail.querySelector(".counts");
    if (counts) counts.textContent = "↑ " + size(e.bytes_up) + " to the server, ↓ " + size(e.bytes_down) + " to the local side";
  }

  function secretValue(value) {
    const button = el("button", { class: "secret", type: "button", title: "Hidden: click to show", text: "•••••• show" });
    button.addEventListener("click", () => button.replaceWith(document.createTextNode(value)), { once: true });
    return button;
  }

  function headersTable(headers) {
    if (!headers || !headers.length) return el("p", { class: "muted", text: "(no header fields)" });
    return el(
      "table",
      { class: "headers" },
      ...headers.map(([name, value]) =>
        el("tr", {}, el("td", { text: name }), el("td", {}, SECRET.has(name.toLowerCase()) ? secretValue(value) : value)),
      ),
    );
  }

  function bodyView(body, headers, sampled) {
    const box = el("div", { class: "body-view" });
    if (!body || body.size === 0) {
      box.append(el("p", { class: "muted", text: "(no body)" }));
      return box;
    }
    const bytes = bytesOf(body.base64);
    if (sampled) box.append(el("p", { class: "note", text: "The first bytes after the head, as the stream carried them." }));
    if (body.cut) box.append(el("p", { class: "note", text: "Cut: " + size(bytes.length) + " kept of " + size(body.size) + "." }));
    const type = headerValue(headers, "Content-Type").toLowerCase();
    if (type.startsWith("image/") && !body.cut) {
      const url = URL.createObjectURL(new Blob([bytes], { type: type.split(";")[0] }));
      box.append(el("img", { class: "body", src: url, alt: "image body, " + size(body.size) }));
      return box;
    }
    const text = textOf(bytes, body.cut);
    if (text === null) {
      const limit = 64 * 1024;
      box.append(el("pre", { class: "body hex", text: hexDump(bytes, limit) }));
      if (bytes.length > limit) box.append(el("p", { class: "note", text: "Hex shows the first " + size(limit) + "." }));
      return box;
    }
    const looksJSON = type.includes("json") || /^\s*[[{]/.test(text);
    if (looksJSON && !body.cut) {
      try {
        box.append(el("pre", { class: "body json", text: JSON.stringify(JSON.parse(text), null, 2) }));
        return box;
      } catch (_) {
        /* shown as text */
      }
    }
    box.append(el("pre", { class: "body text", text: text }));
    return box;
  }

  function timings(d) {
    const steps = [
      ["received", 0],
      [d.kind === "tcp" || d.kind === "udp" ? "local connected" : "origin connected", d.connected_us],
      ["answered", d.answered_us],
      [d.kind === "request" ? "replied" : "ended", d.ended_us],
    ].filter(([, us]) => us >= 0);
    const total = Math.max(1, ...steps.map(([, us]) => us));
    const grid = el("div", { class: "timings" });
    for (const [name, us] of steps) {
      const bar = el("div", { class: "bar" });
      const fill = el("span");
      fill.style.width = Math.max(0.5, (100 * us) / total) + "%";
      bar.append(fill);
      grid.append(el("span", { text: name }), bar, el("span", { text: duration(us) }));
    }
    return grid;
  }

  function answerView(d, title, cls) {
    const sampled = d.kind === "stream";
    return el(
      "div",
      { class: cls },
      el("h3", { text: title }),
      el("p", { class: "status-line " + statusClass(d) }, d.status > 0 ? "HTTP " + d.status : statusText(d), d.upgrade ? " · " + d.upgrade : ""),
      d.error ? el("p", { class: "err error-text", text: d.error }) : null,
      headersTable(d.response_headers),
      bodyView(d.response_body, d.response_headers, sampled && (d.upgrade !== "" || d.response_body.cut)),
    );
  }

  function renderDetail(d) {
    detail.className = "";
    const kids = [];
    const title = isHTTP(d) ? (d.method || "") + " " + (d.path || "") : d.kind.toUpperCase() + " " + target(d);
    kids.push(el("h2", { text: title.trim() || d.kind }));
    const badges = el("div", { class: "summary" });
    badges.append(el("span", { class: "badge " + d.kind, text: d.kind === "request" ? "buffered request" : d.kind }));
    if (d.open) badges.append(el("span", { class: "badge open", text: "in progress" }));
    if (d.replay_of) {
      badges.append(el("a", { href: "#", text: "replay of #" + d.replay_of, onclick: (ev) => (ev.preventDefault(), select(d.replay_of)) }));
    }
    badges.append(el("span", { class: "muted", text: "#" + d.id + " · " + new Date(d.started_ms).toLocaleString() }));
    if (d.ref) badges.append(el("span", { class: "muted", text: "ID " + d.ref }));
    if (d.ended) badges.append(el("span", { class: "muted", text: "ended: " + d.ended }));
    kids.push(badges);
    kids.push(timings(d));
    if (!isHTTP(d) || d.kind === "stream") {
      kids.push(el("p", { class: "counts" }));
    }
    if (!isHTTP(d)) {
      if (d.peer) kids.push(el("p", { text: "Public peer: " + d.peer }));
      if (d.note) kids.push(el("p", { text: "Local side: " + d.note }));
      if (d.error) kids.push(el("p", { class: "err error-text", text: d.error }));
    } else {
      kids.push(el("h3", { text: "Request" }));
      kids.push(headersTable(d.request_headers));
      kids.push(bodyView(d.request_body, d.request_headers, d.kind === "stream" && d.request_body.cut));
      kids.push(el("div", { id: "answers", class: "columns" }, answerView(d, d.kind === "replay" ? "Answer to the replay" : "Answer", "original")));
      if (d.method && !d.upgrade) kids.push(replayForm(d));
    }
    detail.replaceChildren(...kids);
    refreshCounts(d);
  }

  // --- replay --------------------------------------------------------------

  function headerRow(name, value) {
    const secret = SECRET.has(name.toLowerCase());
    const valueInput = el("input", { class: "value", type: secret ? "password" : "text", spellcheck: "false" });
    valueInput.value = value;
    const nameInput = el("input", { class: "name", type: "text", spellcheck: "false" });
    nameInput.value = name;
    const row = el("div", { class: "row header-row" }, nameInput, valueInput);
    if (secret) {
      row.append(el("button", { type: "button", class: "small", text: "show", onclick: (ev) => ((valueInput.type = "text"), ev.target.remove()) }));
    }
    row.append(el("button", { type: "button", class: "small", text: "✕", title: "Leave this field out", onclick: () => row.remove() }));
    return row;
  }

  function replayForm(d) {
    const body = d.request_body;
    const bytes = bytesOf(body.base64);
    const text = textOf(bytes, false);
    const form = el("fieldset", { id: "replay" }, el("legend", { text: "Replay to the origin" }));
    if (body.cut) {
      form.append(el("p", { class: "note", text: "The body was cut when it was captured; a replay sends only the part kept." }));
    }
    const method = el("input", { id: "replay-method", type: "text", size: "8" });
    method.value = d.method;
    const path = el("input", { id: "replay-path", type: "text", class: "value" });
    path.value = d.path;
    form.append(el("div", { class: "row" }, method, path));
    const fields = el("div", { id: "replay-headers" }, ...d.request_headers.map(([n, v]) => headerRow(n, v)));
    form.append(fields);
    form.append(el("button", { type: "button", class: "small", text: "+ field", onclick: () => fields.append(headerRow("", "")) }));
    let bodyInput = null;
    if (text !== null) {
      bodyInput = el("textarea", { id: "replay-body", spellcheck: "false" });
      bodyInput.value = text;
      form.append(el("h3", { text: "Body" }), bodyInput);
    } else {
      form.append(el("p", { class: "muted", text: "The binary body (" + size(bytes.length) + ") is sent as captured." }));
    }
    const status = el("span", { class: "muted" });
    const send = el("button", { id: "replay-send", type: "button", class: "primary", text: "Replay" });
    send.addEventListener("click", async () => {
      const headers = Array.from(fields.querySelectorAll(".header-row"))
        .map((r) => [r.querySelector(".name").value.trim(), r.querySelector(".value").value])
        .filter(([n]) => n !== "");
      const payload = {
        replay_of: d.kind === "replay" && d.replay_of ? d.replay_of : d.id,
        method: method.value.trim(),
        path: path.value,
        headers: headers,
        body: bodyInput ? base64Of(new TextEncoder().encode(bodyInput.value)) : body.base64,
      };
      send.disabled = true;
      status.textContent = "sending…";
      try {
        const res = await fetch("api/replay", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(payload),
        });
        if (!res.ok) throw new Error((await res.text()).trim() || "HTTP " + res.status);
        const answer = await res.json();
        status.textContent = "";
        showReplay(d, answer);
      } catch (err) {
        status.textContent = "replay failed: " + err.message;
      } finally {
        send.disabled = false;
      }
    });
    form.append(el("div", { class: "row" }, send, status));
    form.append(el("div", { id: "replay-result" }));
    return form;
  }

  function showReplay(original, answer) {
    const answers = $("#answers");
    answers.replaceChildren(
      answerView(original, "Captured answer", "original"),
      answerView(answer, "Replayed answer (#" + answer.id + ", " + duration(answer.ended_us) + ")", "replayed"),
    );
    $("#replay-result").replaceChildren(el("p", { class: "muted", text: "Replayed as #" + answer.id + "; it is in the list too." }));
    answers.scrollIntoView({ block: "nearest" });
  }

  // --- start ---------------------------------------------------------------

  for (const f of Object.values(filters)) f.addEventListener("input", refilter);
  $("#filters").addEventListener("submit", (ev) => ev.preventDefault());
  $("#clear").addEventListener("click", () => {
    clearedUpTo = Math.max(0, ...entries.keys());
    refilter();
  });
  connect();
})();
