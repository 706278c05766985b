// The host page end to end: a desktop-sized browser on "/host" of the real
// program, with the real upload, outbox and settings routes behind it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { ENGINE } from "./driver.mjs";
import { launchBrowser } from "./harness.mjs";
import {
  PALETTE,
  TEXT,
  file,
  names,
  openHost,
  phoneUrlOf,
  putInOutbox,
  sentForms,
  rows,
  settle,
  startHostFlitz,
  status,
  uploadFromPhone,
  visible,
  waitForNames,
  waitForStatus,
} from "./host-fixtures.mjs";

let browser;
let flitz;
let page;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
afterEach(async () => {
  await page?.close();
  page = undefined;
  await flitz?.stop();
  flitz = undefined;
});

describe(`host page served by the program (${ENGINE})`, () => {
  test("carries the phone URL in the QR card and no placeholder anywhere", async () => {
    flitz = await startHostFlitz();
    const phoneUrl = await phoneUrlOf(flitz);
    assert.match(phoneUrl, /^http:\/\/[^/]+:5757$/);

    const served = await (await fetch(flitz.base + "/host")).text();
    assert.ok(!served.includes("__PHONEURL__"), "placeholder left in the served page");
    assert.equal(served.split(phoneUrl).length - 1, 1, "the phone URL appears exactly once");

    page = await openHost(browser, flitz);
    assert.ok(!(await page.content()).includes("__PHONEURL__"));
    assert.equal(await page.textContent("#qrKarte .qrurl"), phoneUrl);
    assert.equal(await visible(page, "#qrKarte"), false, "QR card is closed at load");

    await page.click("#qrKnopf");
    assert.equal(await visible(page, "#qrKarte"), true);
    const qr = await page.waitForFunction(() => {
      const img = document.querySelector("#qrKarte img");
      return img.complete && img.naturalWidth > 0 && { src: img.getAttribute("src"), alt: img.alt, width: img.getBoundingClientRect().width };
    });
    assert.deepEqual(qr, { src: "/qr", alt: "QR-Code", width: 200 });
  });

  test("shows its German texts, the empty hints and the palette at load", async () => {
    flitz = await startHostFlitz();
    page = await openHost(browser, flitz);
    await page.waitForFunction(() => document.querySelector(".marke img").complete);

    assert.equal(await page.title(), "Flitzbox Transferplattform");
    assert.equal(await page.$eval("html", (el) => el.lang), "de");
    assert.equal(await page.$eval("meta[charset]", (el) => el.getAttribute("charset")), "utf-8");
    assert.equal(await page.$eval("meta[name=viewport]", (el) => el.content), "width=device-width, initial-scale=1");
    assert.equal(await page.$eval("link[rel=icon]", (el) => el.getAttribute("href")), "/logo.png");
    assert.ok(await page.$eval(".marke img", (img) => img.naturalWidth > 0), "logo loads from /logo.png");

    const texts = [
      [".marke img", "alt", "Flitzbox-Logo"],
      [".wortmarke", "text", "Flitzbox"],
      [".unterzeile", "text", "Transferplattform"],
      ["#qrKnopf", "text", "QR für dein iPhone"],
      ["#einstKnopf", "text", "⚙"],
      ["#einstKnopf", "title", "Einstellungen"],
      ["#einstKnopf", "aria-label", "Einstellungen"],
      ["#qrKarte .qrtipp", "text", "Ohne App: QR mit der iPhone-Kamera scannen. Gleiches WLAN, mehr braucht’s nicht."],
      ["#einstKarte h2", "text", "Einstellungen"],
      ["#speichern", "text", "Speichern"],
      ["#ton", "label", "Ton beim Empfangen"],
      ["#autostart", "label", "Mit Windows starten"],
      ["#zielordner", "label", "Zielordner"],
      ["#geraetename", "label", "Gerätename"],
      [".empfang .etikett", "text", "Empfangen"],
      [".empfang .notiz", "text", "landet in deinem Zielordner"],
      [".senden .etikett", "text", "An dein iPhone senden"],
      ["#zone .zone1", "text", "Dateien hierher ziehen"],
      ["#zone .zone2", "text", "oder klicken und auswählen"],
      ["#zone", "aria-label", "Dateien für dein iPhone auswählen"],
      ["#zone", "role", "button"],
      ["#zone", "tabindex", "0"],
      ["#empfangLeer", "text", TEXT.emptyReceived],
      ["#ausLeer", "text", TEXT.emptyOutbox],
      ["#einstStatus", "text", ""],
      ["#ausStatus", "text", ""],
    ];
    for (const [selector, what, want] of texts) {
      const got = await page.$eval(
        selector,
        (el, w) => (w === "text" ? el.textContent : w === "label" ? el.closest("label").textContent.trim() : el.getAttribute(w)),
        what,
      );
      assert.equal(got, want, `${what} of ${selector}`);
    }

    const fields = await page.$$eval("#einstKarte input[type=text]", (inputs) =>
      inputs.map((i) => [i.id, i.getAttribute("autocomplete"), i.spellcheck, i.maxLength]),
    );
    assert.deepEqual(fields, [
      ["zielordner", "off", false, -1],
      ["geraetename", "off", false, 40],
    ]);
    assert.equal(await page.$eval("#wahl", (el) => el.type === "file" && el.multiple), true);

    // Empty program: both lists answer [] and the hints stay.
    await settle(300);
    assert.equal(await visible(page, "#empfangLeer"), true);
    assert.equal(await visible(page, "#ausLeer"), true);
    for (const hidden of ["#qrKarte", "#einstKarte", "#autostartZeile", "#balken", "#wahl"]) {
      assert.equal(await visible(page, hidden), false, `${hidden} hidden at load`);
    }

    const palette = await page.evaluate(
      (keys) => keys.map((k) => getComputedStyle(document.documentElement).getPropertyValue(k).trim().toUpperCase()),
      Object.keys(PALETTE),
    );
    assert.deepEqual(palette, Object.values(PALETTE));
  });
});

describe(`received list (${ENGINE})`, () => {
  test("an upload from the phone appears within one refresh, newest first", async () => {
    flitz = await startHostFlitz();
    // The page's clock is paused, so each refresh below is the one tick that
    // the test lets pass.
    page = await openHost(browser, flitz, { frozen: true });
    await settle();
    const tick = () => page.clock.runFor(3000);

    await uploadFromPhone(flitz, [file("erste.txt", "hallo")]);
    await settle();
    assert.deepEqual(await names(page, "empfangListe"), [], "nothing shows before the next refresh");
    await tick();
    await waitForNames(page, "empfangListe", ["erste.txt"]);
    assert.equal(await visible(page, "#empfangLeer"), false);

    await uploadFromPhone(flitz, [file("zweite.bin", "x".repeat(2048)), file("dritte.bin", "y".repeat(1536))]);
    await tick();
    await waitForNames(page, "empfangListe", ["dritte.bin", "zweite.bin", "erste.txt"]);

    const shown = await rows(page, "empfangListe");
    assert.deepEqual(
      shown.map((r) => [r.name, r.title, r.meta.split(" · ")[0], r.chip, r.remove]),
      [
        ["dritte.bin", "dritte.bin", "1.5 KB", "chip runter", null],
        ["zweite.bin", "zweite.bin", "2.0 KB", "chip runter", null],
        ["erste.txt", "erste.txt", "5 B", "chip runter", null],
      ],
    );
    for (const r of shown) assert.match(r.meta, /^[^·]+ · \d\d:\d\d$/, r.meta);
  });
});

describe(`outbox (${ENGINE})`, () => {
  test("chosen files are uploaded with the count in the success text and listed", async () => {
    flitz = await startHostFlitz();
    page = await openHost(browser, flitz);

    await page.setInputFiles("#wahl", [file("a.txt", "eins"), file("b.txt", "zwei!")]);
    const st = await waitForStatus(page, "ausStatus", TEXT.okTwo);
    assert.equal(st.className.includes("ok"), true);
    assert.deepEqual(sentForms(page, "/outbox"), [[["files", "a.txt", 4], ["files", "b.txt", 5]]], "one \"files\" part for each file, nothing else");

    // Both files may carry the same time, so their order is the server's business.
    await page.waitForFunction(() => document.querySelectorAll("#ausListe > li").length === 2);
    assert.deepEqual((await names(page, "ausListe")).sort(), ["a.txt", "b.txt"]);
    assert.deepEqual(flitz.list(flitz.outbox), ["a.txt", "b.txt"]);
    assert.equal(fs.readFileSync(path.join(flitz.outbox, "b.txt"), "utf8"), "zwei!");
    assert.equal(await visible(page, "#ausLeer"), false);
    assert.equal(await visible(page, "#balken"), false);
    assert.equal(await page.$eval("#wahl", (el) => el.files.length), 0, "input cleared after the upload");

    const shown = await rows(page, "ausListe");
    for (const r of shown) {
      assert.equal(r.chip, "chip hoch");
      assert.equal(r.remove, "✕");
    }

    await page.setInputFiles("#wahl", [file("c.txt", "drei")]);
    await waitForStatus(page, "ausStatus", TEXT.okOne);
    await page.waitForFunction(() => document.querySelector("#ausListe > li .name")?.textContent === "c.txt");
  });

  test("the delete button removes the entry and leaves the status line alone", async () => {
    flitz = await startHostFlitz();
    page = await openHost(browser, flitz);
    await page.setInputFiles("#wahl", [file("Über uns.pdf", "%PDF-1.4")]);
    await waitForStatus(page, "ausStatus", TEXT.okOne);
    await waitForNames(page, "ausListe", ["Über uns.pdf"]);

    const deleted = page.waitForRequest((r) => r.method === "DELETE", { answered: true });
    await page.click("#ausListe .entfernen");
    const res = await deleted;
    assert.equal(res.url, "/outbox/%C3%9Cber%20uns.pdf");
    assert.equal(res.status, 200);

    await waitForNames(page, "ausListe", []);
    assert.equal(await visible(page, "#ausLeer"), true);
    assert.deepEqual(flitz.list(flitz.outbox), []);
    const st = await status(page, "ausStatus");
    assert.equal(st.text, TEXT.okOne, "a successful delete keeps the last upload's text");
    assert.equal(st.className.includes("ok"), true);
  });

  test("deleting an entry that is already gone reports it and drops the entry", async () => {
    flitz = await startHostFlitz();
    putInOutbox(flitz, "weg.txt", "bald weg");
    putInOutbox(flitz, "bleibt.txt", "bleibt");
    // A paused clock keeps the 3-second refresh from noticing the removal first.
    page = await openHost(browser, flitz, { frozen: true });
    await page.waitForFunction(() => document.querySelectorAll("#ausListe > li").length === 2);

    fs.rmSync(path.join(flitz.outbox, "weg.txt"));
    const deleted = page.waitForRequest((r) => r.method === "DELETE", { answered: true });
    await page.clickIn("#ausListe > li", ".name", "weg.txt", ".entfernen");
    assert.equal((await deleted).status, 404);

    const st = await waitForStatus(page, "ausStatus", TEXT.deleteFailed);
    assert.equal(st.className.includes("err"), true);
    await waitForNames(page, "ausListe", ["bleibt.txt"]);
  });
});

describe(`settings card (${ENGINE})`, () => {
  test("loads the live settings and saves exactly the three shown keys", async () => {
    flitz = await startHostFlitz({ geraetename: "Schreibtisch" });
    page = await openHost(browser, flitz);

    await page.click("#einstKnopf");
    await page.waitForFunction(() => document.getElementById("geraetename").value === "Schreibtisch");
    assert.equal(await page.inputValue("#zielordner"), flitz.downloads);
    assert.equal(await page.isChecked("#ton"), false);
    assert.equal(await visible(page, "#autostartZeile"), false, "the program reports no windows runtime");

    const target = path.join(flitz.root, "neu");
    fs.mkdirSync(target);
    await page.fill("#zielordner", target);
    await page.fill("#geraetename", "Testbox");
    await page.setChecked("#ton", true);
    const saved = page.waitForRequest((r) => r.method === "POST" && r.path === "/api/settings");
    await page.click("#speichern");
    const req = await saved;
    assert.equal(req.headers["content-type"], "application/json");
    assert.equal(req.body.toString(), JSON.stringify({ zielordner: target, geraetename: "Testbox", ton: true }));

    const st = await waitForStatus(page, "einstStatus", TEXT.saved);
    assert.equal(st.className.includes("ok"), true);
    assert.equal(await visible(page, "#einstKarte"), true, "saving keeps the card open");
    const live = await (await fetch(flitz.base + "/api/settings")).json();
    assert.deepEqual([live.zielordner, live.geraetename, live.ton], [target, "Testbox", true]);
  });

  test("a refused save shows the program's reason in the failure look", async () => {
    flitz = await startHostFlitz();
    page = await openHost(browser, flitz);
    await page.click("#einstKnopf");
    await page.waitForFunction(() => document.getElementById("zielordner").value !== "");

    const cases = [
      ["relativ/ordner", "Zielordner muss ein absoluter Pfad sein."],
      [path.join(flitz.root, "fehlt"), "Zielordner existiert nicht oder ist kein Ordner."],
    ];
    for (const [folder, reason] of cases) {
      await page.fill("#zielordner", folder);
      await page.click("#speichern");
      const st = await waitForStatus(page, "einstStatus", reason);
      assert.equal(st.className.includes("err"), true, folder);
    }
    const live = await (await fetch(flitz.base + "/api/settings")).json();
    assert.equal(live.zielordner, flitz.downloads, "nothing was changed");
  });
});
