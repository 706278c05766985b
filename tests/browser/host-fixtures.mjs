// Pieces shared by the host page tests: a desktop-sized page on "/host" of the
// real program, fake list and settings answers, and readers for what the
// page shows. Engine-neutral: everything goes through driver.mjs's page.
import fs from "node:fs";
import path from "node:path";

import { startFlitz, waitFor } from "./harness.mjs";
import { kWaitMs } from "./driver.mjs";
import { formParts } from "./proxy.mjs";

export const TEXT = {
  okOne: "Zack! 1 Datei liegt bereit.",
  okTwo: "Zack! 2 Dateien liegen bereit.",
  uploadFailed: "Das hat nicht geklappt. Probier es nochmal.",
  offline: "Keine Verbindung.",
  sending: "Fliegt rüber …",
  deleteFailed: "Konnte die Datei nicht entfernen.",
  saving: "Speichere …",
  saved: "Gespeichert!",
  saveFailed: "Fehler beim Speichern.",
  loadFailed: "Einstellungen konnten nicht geladen werden.",
  emptyReceived: "Noch nichts empfangen. Wirf vom iPhone was rüber.",
  emptyOutbox: "Nichts bereitgestellt. Zieh eine Datei rein.",
};

// Both pages declare the same palette; it lives in harness.mjs.
export { PALETTE, rgb } from "./harness.mjs";

// The program with its sound off, so uploads in the tests stay silent.
export function startHostFlitz(config = {}) {
  return startFlitz({ config: { ton: false, ...config } });
}

// The phone URL as the program announced it in its start-up log line.
export async function phoneUrlOf(flitz) {
  const line = await waitFor(() => flitz.log().split("\n").find((l) => l.includes("iPhone: ")), {
    what: "the start-up log line with the phone URL",
  });
  return line.slice(line.indexOf("iPhone: ") + "iPhone: ".length).trim();
}

// A desktop-sized page on "/host". `frozen` replaces the page's timers with a
// paused clock, so the 3-second refreshes run only when a test advances it
// (page.clock.runFor); requests themselves are not affected. `before(page)`
// runs before the page loads (routes, init scripts).
export async function openHost(browser, flitz, { width = 1060, height = 720, timezone, frozen = false, before } = {}) {
  const page = await browser.newPage({ width, height, timezone });
  if (frozen) page.installClock();
  page.catchFileChoosers();
  if (before) await before(page);
  await page.goto("/host");
  return page;
}

// Answers GET `pathname` from whatever `answer()` gives at the moment of the
// request: a JS value (sent as JSON), or a function of the route.
export function fake(page, pathname, answer) {
  page.route(pathname, (route) => {
    if (route.request.method !== "GET") return route.fallback();
    const a = answer();
    return typeof a === "function" ? a(route) : route.fulfill({ json: a });
  });
}

// Counts the requests the page sent as "METHOD /path", in the order sent,
// and which of them have ended (answered or failed).
export function recordRequests(page) {
  const key = (r) => `${r.method} ${r.path}`;
  return {
    all: () => page.requests.map(key),
    count: (what) => page.requests.filter((r) => key(r) === what).length,
    ended: (what) => page.requests.filter((r) => r.ended && key(r) === what).length,
  };
}

export const entry = (name, size = 1, modified = "2025-03-04T05:06:07.1234Z") => ({ name, size, modified });

// What a list shows: one record per row.
export function rows(page, listId) {
  return page.$$eval(`#${listId} > li`, (items) =>
    items.map((li) => ({
      name: li.querySelector(".name").textContent,
      title: li.querySelector(".name").title,
      meta: li.querySelector(".meta").textContent,
      chip: li.querySelector(".chip").className,
      remove: li.querySelector("button")?.textContent ?? null,
    })),
  );
}

export const names = async (page, listId) => (await rows(page, listId)).map((r) => r.name);

export function visible(page, selector) {
  return page.$eval(selector, (el) => !el.hidden && getComputedStyle(el).display !== "none");
}

// Text, look and colour of a status line.
export function status(page, id) {
  return page.$eval(`#${id}`, (el) => ({ text: el.textContent, className: el.className, color: getComputedStyle(el).color }));
}

export async function waitForStatus(page, id, text) {
  await page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text]);
  return status(page, id);
}

export async function waitForNames(page, listId, expected, timeout = kWaitMs) {
  await page.waitForFunction(
    ([id, want]) => JSON.stringify([...document.querySelectorAll(`#${id} > li .name`)].map((n) => n.textContent)) === want,
    [listId, JSON.stringify(expected)],
    { timeout },
  );
}

export function file(name, content) {
  return { name, mimeType: "application/octet-stream", buffer: Buffer.from(content) };
}

// Uploads files the way the phone page does: one "files" part for each.
export async function uploadFromPhone(flitz, files) {
  const form = new FormData();
  for (const f of files) form.append("files", new Blob([f.buffer]), f.name);
  const res = await fetch(flitz.base + "/upload", { method: "POST", body: form });
  if (res.status !== 200) throw new Error(`upload answered ${res.status}: ${await res.text()}`);
}

export function putInOutbox(flitz, name, content) {
  fs.mkdirSync(flitz.outbox, { recursive: true });
  fs.writeFileSync(path.join(flitz.outbox, name), content);
}

// Lets requests that the page has started reach the recorder; used where a
// test checks that something did NOT happen.
export const settle = (ms = 250) => new Promise((r) => setTimeout(r, ms));

// The multipart uploads the page sent, each as its parts
// [field name, file name as written on the wire, size].
export function sentForms(page, pathname) {
  return page.requests.filter((r) => r.method === "POST" && r.path === pathname).map(formParts);
}
