// The pickup page "/abholen" on a phone-sized screen against the real
// program: files are put straight into its outbox folder, the page lists
// them and downloads them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { CAN, ENGINE, only } from "./driver.mjs";
import { PALETTE, artifactPath, browserSession, rgb, startFlitz, waitFor } from "./harness.mjs";

const EMPTY = "Gerade nichts zum Abholen.";
const FAILED = "Verbindung fehlgeschlagen";
// Berlin: times on the page are local, and an hour off UTC shows whether
// they are. WebKitGTK takes its zone once, for the whole browser.
const ZONE = "Europe/Berlin";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const session = browserSession({ launch: { timezone: ZONE } });

// A file in the outbox folder with a given modification time (seconds).
function put(name, content, mtime) {
  fs.mkdirSync(session.flitz.outbox, { recursive: true });
  const file = path.join(session.flitz.outbox, name);
  fs.writeFileSync(file, content);
  if (mtime !== undefined) fs.utimesSync(file, mtime, mtime);
  return file;
}

// The program, and the pickup page on a phone-sized screen; `files` go into
// the outbox before the page loads.
async function open({ files = [] } = {}) {
  session.flitz = await startFlitz({ config: { ton: false } });
  for (const [name, content, mtime] of files) put(name, content, mtime);
  session.page = await session.browser.newPage({ width: 390, height: 844, phone: true, ...(CAN.pageTimezone ? { timezone: ZONE } : {}) });
  await session.page.goto("/abholen");
  return session.page;
}

// What the page itself gets when it follows the link of the first row.
const fetchFirstLink = () =>
  session.page.evaluate(async () => {
    const res = await fetch(document.querySelector("#liste a").href);
    const bytes = new Uint8Array(await res.arrayBuffer());
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { status: res.status, base64: btoa(text) };
  });

const rows = () =>
  session.page.$$eval("#liste > li", (items) =>
    items.map((li) => {
      const a = li.querySelector("a");
      return {
        name: li.querySelector(".name").textContent,
        meta: li.querySelector(".meta").textContent,
        href: a.getAttribute("href"),
        download: a.getAttribute("download"),
      };
    }),
  );
const names = async () => (await rows()).map((r) => r.name);
const waitForNames = (want) =>
  waitFor(async () => JSON.stringify(await names()) === JSON.stringify(want), {
    timeoutMs: 8000,
    what: `the list ${JSON.stringify(want)}`,
  });
const status = () => session.page.$eval("#status", (el) => ({ text: el.textContent, className: el.className, color: getComputedStyle(el).color }));
const emptyHintShown = () => session.page.$eval("#leer", (el) => !el.hidden && getComputedStyle(el).display !== "none");

// 2025-03-04 23:59:30 UTC and 2025-03-04 08:05:00 UTC.
const LATE = Date.UTC(2025, 2, 4, 23, 59, 30) / 1000;
const EARLY = Date.UTC(2025, 2, 4, 8, 5, 0) / 1000;

describe(`pickup page (${ENGINE})`, () => {
  test("lists the outbox newest first with sizes, times and encoded links", async () => {
    await open({
      files: [
        ["alt.txt", Buffer.alloc(1023, 0x61), EARLY],
        ["Über uns.pdf", Buffer.alloc(1536, 0x62), EARLY + 60],
        ["neu 100% #1&2.bin", Buffer.alloc(1048576, 0x63), LATE],
      ],
    });
    await waitForNames(["neu 100% #1&2.bin", "Über uns.pdf", "alt.txt"]);
    assert.deepEqual(await rows(), [
      // Berlin is UTC+1 in March: 23:59 UTC is 00:59 the next day there.
      { name: "neu 100% #1&2.bin", meta: "1.0 MB · 00:59", href: "/outbox/neu%20100%25%20%231%262.bin", download: "neu 100% #1&2.bin" },
      { name: "Über uns.pdf", meta: "1.5 KB · 09:06", href: "/outbox/%C3%9Cber%20uns.pdf", download: "Über uns.pdf" },
      { name: "alt.txt", meta: "1023 B · 09:05", href: "/outbox/alt.txt", download: "alt.txt" },
    ]);
    assert.equal(await emptyHintShown(), false);
    assert.deepEqual(await status(), { text: "", className: "status", color: rgb(PALETTE["--grau"]) });

    assert.equal(await session.page.title(), "Abholen");
    assert.equal(await session.page.$eval("html", (el) => el.lang), "de");
    assert.equal(await session.page.textContent("h1"), "Abholen");
    assert.equal(await session.page.textContent(".wortmarke"), "Flitzbox");
    const logo = await session.page.$eval(".kopf img", (el) => ({ alt: el.alt, src: el.getAttribute("src") }));
    assert.deepEqual(logo, { alt: "Flitzbox-Logo", src: "/logo.png" });
    const declared = await session.page.evaluate((want) => {
      const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(want.map((n) => [n, style.getPropertyValue(n).trim().toUpperCase()]));
    }, Object.keys(PALETTE));
    assert.deepEqual(declared, PALETTE);
    const card = await session.page.$eval(".karte", (el) => {
      const s = getComputedStyle(el);
      return [s.backgroundColor, s.borderTopWidth, s.borderRadius];
    });
    assert.deepEqual(card, [rgb(PALETTE["--karte"]), "3px", "24px"]);
    await session.page.screenshot(artifactPath("pickup.png"));

    // One document, one image, one list, and the small text file once to be
    // shown inline; only the list is fetched again.
    await sleep(3500);
    const requested = session.page.requests.map((r) => r.path);
    assert.deepEqual([...new Set(requested)].sort(), ["/abholen", "/api/outbox", "/logo.png", "/outbox/alt.txt"]);
    assert.equal(requested.filter((p) => p === "/outbox/alt.txt").length, 1);
    assert.ok(requested.filter((p) => p === "/api/outbox").length >= 2, requested.join());
    // Nothing set a cookie: no later request carries one.
    assert.deepEqual(session.page.requests.filter((r) => r.headers.cookie), []);
    assert.equal(await session.page.evaluate(() => document.cookie), "");
  });

  describe("a file with blanks and umlauts in its name", () => {
    const name = "Grüße aus Köln – Straße 1.bin";
    const content = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31 + 7) % 256));
    const encoded = "/outbox/" + encodeURIComponent(name);

    test("its link gives the same bytes", async () => {
      await open({ files: [[name, content]] });
      await waitForNames([name]);
      const got = await fetchFirstLink();
      assert.equal(got.status, 200);
      assert.ok(Buffer.from(got.base64, "base64").equals(content), "fetched bytes differ");
      assert.equal(session.page.requests.filter((r) => r.path === encoded && r.status === 200).length, 1);
    });

    only(["chromium", "firefox"], "WebDriver classic cannot save a download", "a click downloads it under its name with the same bytes", async () => {
      await open({ files: [[name, content]] });
      await waitForNames([name]);
      const download = await session.page.download("#liste a");
      assert.equal(download.name, name);
      assert.ok(download.bytes.equals(content), `downloaded bytes differ: ${download.bytes.length} of ${content.length}`);
      assert.ok(session.page.requests.some((r) => r.method === "GET" && r.path === encoded && r.status === 200));
    });
  });

  test("shows the empty hint, then follows the outbox every few seconds in place", async () => {
    await open();
    await waitFor(emptyHintShown, { what: "the empty hint" });
    assert.equal(await session.page.textContent("#leer"), EMPTY);
    assert.deepEqual(await names(), []);

    put("eins.txt", "1", EARLY);
    await waitForNames(["eins.txt"]);
    assert.equal(await emptyHintShown(), false);

    // Rows that stay are the same elements: a refresh that changes nothing
    // changes nothing on screen, and a new file is only inserted.
    await session.page.$eval("#liste > li", (li) => { li.dataset.alt = "ja"; });
    await session.page.evaluate(() => {
      window.changes = 0;
      new MutationObserver((m) => { window.changes += m.length; })
        .observe(document.getElementById("liste"), { childList: true, subtree: true, characterData: true, attributes: true });
    });
    await sleep(3500);
    assert.equal(await session.page.evaluate(() => window.changes), 0, "an unchanged list was redrawn");

    put("zwei.txt", "22", LATE);
    await waitForNames(["zwei.txt", "eins.txt"]);
    assert.deepEqual(await session.page.$$eval("#liste > li", (items) => items.map((li) => li.dataset.alt ?? null)), [null, "ja"]);

    fs.rmSync(path.join(session.flitz.outbox, "zwei.txt"));
    fs.rmSync(path.join(session.flitz.outbox, "eins.txt"));
    await waitForNames([]);
    await waitFor(emptyHintShown, { what: "the empty hint again" });
  });

  test("says when a refresh fails and keeps the list", async () => {
    await open({ files: [["bleibt.txt", "x", EARLY]] });
    await waitForNames(["bleibt.txt"]);
    await session.flitz.stop();
    session.flitz = undefined;
    await session.page.waitForFunction((t) => document.getElementById("status").textContent === t, FAILED, { timeout: 8000 });
    assert.deepEqual(await status(), { text: FAILED, className: "status err", color: rgb(PALETTE["--kirsche-text"]) });
    assert.deepEqual(await names(), ["bleibt.txt"]);
    assert.equal(await emptyHintShown(), false);
  });

  test("fits a phone screen and shows hostile names as text", async () => {
    const long = "Urlaub_" + "am_Meer_".repeat(20) + "Ende.jpg";
    const evil = '<img src=x onerror="window.hit=1">.txt';
    await open({ files: [[long, "l", LATE], [evil, "e", EARLY]] });
    await waitForNames([long, evil]);
    assert.equal(await session.page.evaluate(() => document.querySelectorAll("#liste img").length), 0);
    assert.equal(await session.page.evaluate(() => window.hit), undefined);
    const fit = await session.page.evaluate(() => {
      const name = document.querySelector("#liste .name");
      const card = document.querySelector(".karte").getBoundingClientRect();
      const row = name.closest("li").getBoundingClientRect();
      return {
        // Nothing wider than the screen (a classic scrollbar, as Firefox
        // draws one on a long page, takes its width off both).
        overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        cut: name.scrollWidth > name.clientWidth,
        ellipsis: getComputedStyle(name).textOverflow,
        rowInside: row.left >= card.left && row.right <= card.right,
        meta: getComputedStyle(document.querySelector("#liste .meta")).display !== "none",
      };
    });
    assert.deepEqual(fit, { overflow: 0, cut: true, ellipsis: "ellipsis", rowInside: true, meta: true });
    await session.page.screenshot(artifactPath("pickup-phone.png"));
  });
});
