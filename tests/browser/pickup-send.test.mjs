// The send area of the pickup page "/abholen": files go to the program in
// chunks through the resumable upload route and arrive whole after cut
// connections, a stalled chunk and a reload, without the user doing more
// than picking the file (again, after a reload).
//
// The test proxy takes the browser's whole request before it passes it on,
// so a "cut mid-chunk" here is: half the chunk reaches the program, then
// both connections drop; the browser sees its request fail without answer.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { ENGINE } from "./driver.mjs";
import { PORT, artifactPath, browserSession, startFlitz, waitFor } from "./harness.mjs";

const MiB = 1048576;
const CHUNK = 8 * MiB;
const WEG = "Verbindung weg – geht gleich weiter";
const ANLASSEN = "Bildschirm anlassen hilft";
const STORE_KEY = "flitzbox.offeneUploads";
// A 64 MiB upload against the sanitizer build on a loaded machine, with a
// 15 s stall and back-offs inside: minutes, not seconds, to be safe.
const LONG = { timeoutMs: 240000 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const session = browserSession();

// Files to pick, on disk under fixed paths: picking the same path again is
// picking the same file (name, size and modification time).
let pickDir;
before(() => {
  pickDir = fs.mkdtempSync(path.join(os.tmpdir(), "flitz-send-"));
});
after(() => fs.rmSync(pickDir, { recursive: true, force: true }));

// Bytes that differ everywhere, so a chunk sent twice or at the wrong
// offset cannot go unnoticed.
function pickable(name, size) {
  const data = Buffer.alloc(size);
  let x = 0x9e3779b9;
  for (let i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    data.writeUInt32LE(x >>> 0, i);
  }
  const file = path.join(pickDir, name);
  fs.writeFileSync(file, data);
  return { file, data };
}

async function open() {
  session.flitz ??= await startFlitz({ config: { ton: false } });
  session.page = await session.browser.newPage({ width: 390, height: 844, phone: true });
  await session.page.goto("/abholen");
  return session.page;
}

const patches = (page, from = 0) => page.requests.slice(from).filter((r) => r.method === "PATCH");
const isPatch = (r) => r.method === "PATCH";

// Half of the chunk to the program, then both connections are dropped.
async function cutMidChunk(route) {
  const r = route.request;
  const headers = { ...r.headers, host: `127.0.0.1:${PORT}` };
  if (headers.origin) headers.origin = `http://127.0.0.1:${PORT}`;
  delete headers.referer;
  delete headers.connection;
  const up = http.request({ host: "127.0.0.1", port: PORT, method: r.method, path: r.url, headers });
  up.on("error", () => {});
  up.write(r.body.subarray(0, r.body.length >> 1));
  await sleep(300);
  up.destroy();
  await route.abort();
}

// The texts the send area showed, kept from now on.
const watchTexts = (page) =>
  page.evaluate(() => {
    window.__texte = new Set();
    const note = () => {
      for (const el of document.querySelectorAll("#sendStatus, .sendzustand")) window.__texte.add(el.textContent);
    };
    new MutationObserver(note).observe(document.getElementById("senden"), { childList: true, subtree: true, characterData: true });
  });
const textsSeen = (page) => page.evaluate(() => [...window.__texte]);

const row = (page) =>
  page.$eval("#sendListe li", (li) => ({
    name: li.querySelector(".sendname").textContent,
    meta: li.querySelector(".sendmeta").textContent,
    percent: li.querySelector(".sendprozent").textContent,
    state: li.querySelector(".sendzustand").textContent,
  }));

const arrived = (name) => waitFor(() => session.flitz.list().includes(name), { ...LONG, what: `${name} in the target folder` });
const stored = (page) => page.evaluate((k) => localStorage.getItem(k), STORE_KEY);
const hiddenFiles = () => session.flitz.list().filter((n) => n.startsWith("."));

describe(`sending from the pickup page (${ENGINE})`, () => {
  test("a 64 MiB file arrives whole through two cut chunks and a stalled one, without help", async () => {
    const { file, data } = pickable("Urlaub.mp4", 64 * MiB);
    const page = await open();
    await watchTexts(page);
    let n = 0;
    page.route(isPatch, async (route) => {
      n += 1;
      if (n === 2 || n === 5) return cutMidChunk(route);
      // Held without an answer: the page must notice the silence itself.
      if (n === 4) return;
      route.fallback();
    });
    await page.setInputFiles("#sendWahl", file);
    await arrived("Urlaub.mp4");
    assert.ok(fs.readFileSync(path.join(session.flitz.downloads, "Urlaub.mp4")).equals(data), "the stored bytes differ");
    // The file is there a moment before the last answer reaches the page.
    await waitFor(async () => (await row(page)).state === "Angekommen", { what: "the row saying it arrived" });

    // Every chunk counted once and in order; the failed ones were sent
    // again from where the program stood, which the page asked for first.
    const all = patches(page);
    const counted = all.filter((r) => r.status === 204 || r.status === 200);
    assert.deepEqual(counted.map((r) => Number(r.headers["upload-offset"])), [0, 1, 2, 3, 4, 5, 6, 7].map((i) => i * CHUNK));
    assert.ok(counted.every((r) => r.body.length === CHUNK));
    assert.ok(all.length >= counted.length + 3, "two cut chunks and a stalled one were sent again");
    assert.ok(page.requests.filter((r) => r.method === "HEAD").length >= 3, "the offset was asked after each failure");
    for (const r of all) assert.match(r.headers["content-digest"], /^crc32c=:[A-Za-z0-9+/]{6}==:$/);

    assert.deepEqual(await row(page), { name: "Urlaub.mp4", meta: "64.0 MB von 64.0 MB", percent: "100 %", state: "Angekommen" });
    assert.equal(await page.textContent("#sendGesamtText"), "Gesamt: 64.0 MB von 64.0 MB · 100 %");
    assert.equal(await page.textContent("#sendStatus"), "");
    const seen = await textsSeen(page);
    assert.ok(seen.includes(WEG) && seen.includes(ANLASSEN), JSON.stringify(seen));
    assert.equal(await stored(page), null);
    assert.deepEqual(hiddenFiles(), []);
    await page.screenshot(artifactPath("pickup-send-done.png"));
  });

  test("after a reload the same file picked again goes on from the program's offset", async () => {
    const { file, data } = pickable("Film.mkv", 64 * MiB);
    let page = await open();
    let held;
    page.route(isPatch, (route) => {
      if (route.request.headers["upload-offset"] === String(2 * CHUNK)) held = route;
      else route.fallback();
    });
    await page.setInputFiles("#sendWahl", file);
    await waitFor(() => held, { ...LONG, what: "the third chunk" });

    // The reload: same page, same proxy, the third chunk never arrives.
    page.unroute(isPatch);
    const from = page.requests.length;
    await page.goto("/abholen");
    await held.abort();
    const waiting = "Noch nicht fertig: Film.mkv – 16.0 MB von 64.0 MB";
    await waitFor(async () => (await page.textContent("#sendOffen")) === waiting, { what: waiting });
    assert.equal(await page.evaluate(() => document.querySelectorAll("#sendListe li").length), 0);

    await page.setInputFiles("#sendWahl", file);
    await arrived("Film.mkv");
    assert.ok(fs.readFileSync(path.join(session.flitz.downloads, "Film.mkv")).equals(data), "the stored bytes differ");
    const again = patches(page, from);
    assert.equal(again[0].headers["upload-offset"], String(2 * CHUNK));
    assert.equal(again.reduce((s, r) => s + r.body.length, 0), data.length - 2 * CHUNK, "bytes sent after the reload");
    assert.equal(page.requests.slice(from).filter((r) => r.method === "POST").length, 0, "no new upload was made");
    await waitFor(async () => (await page.textContent("#sendOffen")) === "", { what: "the reminder gone" });
    assert.equal(await stored(page), null);
  });

  test("shows progress per file and in total, and cancel removes the upload on the program", async () => {
    const { file } = pickable("Bericht 100% – Köln.pdf", 24 * MiB);
    const page = await open();
    assert.equal(await page.$eval("footer a", (a) => a.getAttribute("href")), "#senden");
    let held;
    page.route(isPatch, (route) => {
      if (route.request.headers["upload-offset"] === String(CHUNK)) held = route;
      else route.fallback();
    });
    await page.setInputFiles("#sendWahl", file);
    await waitFor(() => held, { ...LONG, what: "the second chunk" });

    // The second chunk has left the browser whole (the proxy holds it):
    // 16 of 24 MB, whatever the rate is.
    const size = /^16\.0 MB von 24\.0 MB( · \d+(\.\d)? (B|KB|MB)\/s)?$/;
    await waitFor(async () => size.test((await row(page)).meta), { what: "16.0 MB von 24.0 MB" });
    const r = await row(page);
    assert.equal(r.name, "Bericht 100% – Köln.pdf");
    assert.equal(r.percent, "66 %");
    assert.match(await page.textContent("#sendGesamtText"), /^Gesamt: 16\.0 MB von 24\.0 MB( · \d+(\.\d)? (B|KB|MB)\/s)? · 66 %$/);
    assert.equal(await page.textContent("#sendStatus"), ANLASSEN);
    assert.equal(await page.$eval(".sendab", (b) => b.getAttribute("aria-label")), "Bericht 100% – Köln.pdf abbrechen");
    // Nothing wider than the phone's screen (a classic scrollbar, as
    // Firefox draws one on a long page, takes its width off both).
    const fit = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      zone: getComputedStyle(document.getElementById("sendZone")).display !== "none",
    }));
    assert.deepEqual(fit, { overflow: 0, zone: true });
    await page.screenshot(artifactPath("pickup-send-progress.png"));
    const id = JSON.parse(await stored(page))[0].id;
    assert.match(id, /^[A-Za-z0-9_-]{22,}$/);

    const from = page.requests.length;
    await page.click(".sendab");
    const del = await waitFor(() => page.requests.slice(from).find((q) => q.method === "DELETE" && q.status !== undefined), {
      what: "the DELETE answered",
    });
    assert.deepEqual([del.path, del.status], [`/api/uploads/${id}`, 204]);
    await held.abort();
    assert.equal(await page.evaluate(() => document.querySelectorAll("#sendListe li").length), 0);
    assert.equal(await page.isVisible("#sendGesamt"), false);
    assert.equal(await stored(page), null);
    await waitFor(() => hiddenFiles().length === 0, { what: "the upload's data gone" });
    assert.equal(await page.evaluate(async (u) => (await fetch(u, { method: "HEAD" })).status, `/api/uploads/${id}`), 404);
    assert.deepEqual(session.flitz.list(), []);
  });
});
