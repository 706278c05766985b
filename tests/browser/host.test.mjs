// The host page end to end: a desktop-sized browser on "/host" of the real
// program, with the real upload, outbox and settings routes behind it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { ENGINE } from "./driver.mjs";
import { browserSession } from "./harness.mjs";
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

const session = browserSession();

describe(`host page served by the program (${ENGINE})`, () => {
  test("carries the phone URL in the QR card and no placeholder anywhere", async () => {
    session.flitz = await startHostFlitz();
    const phoneUrl = await phoneUrlOf(session.flitz);
    assert.match(phoneUrl, /^http:\/\/[^/]+:5757$/);

    const served = await (await fetch(session.flitz.base + "/host")).text();
    assert.ok(!served.includes("__PHONEURL__"), "placeholder left in the served page");
    assert.equal(served.split(phoneUrl).length - 1, 1, "the phone URL appears exactly once");

    session.page = await openHost(session.browser, session.flitz);
    assert.ok(!(await session.page.content()).includes("__PHONEURL__"));
    assert.equal(await session.page.textContent("#qrKarte .qrurl"), phoneUrl);
    assert.equal(await visible(session.page, "#qrKarte"), false, "QR card is closed at load");

    await session.page.click("#qrKnopf");
    assert.equal(await visible(session.page, "#qrKarte"), true);
    const qr = await session.page.waitForFunction(() => {
      const img = document.querySelector("#qrKarte img");
      return img.complete && img.naturalWidth > 0 && { src: img.getAttribute("src"), alt: img.alt, width: img.getBoundingClientRect().width };
    });
    assert.deepEqual(qr, { src: "/qr", alt: "QR-Code", width: 200 });
  });

  test("shows its German texts, the empty hints and the palette at load", async () => {
    session.flitz = await startHostFlitz();
    session.page = await openHost(session.browser, session.flitz);
    await session.page.waitForFunction(() => document.querySelector(".marke img").complete);

    assert.equal(await session.page.title(), "Flitzbox Transferplattform");
    assert.equal(await session.page.$eval("html", (el) => el.lang), "de");
    assert.equal(await session.page.$eval("meta[charset]", (el) => el.getAttribute("charset")), "utf-8");
    assert.equal(await session.page.$eval("meta[name=viewport]", (el) => el.content), "width=device-width, initial-scale=1");
    assert.equal(await session.page.$eval("link[rel=icon]", (el) => el.getAttribute("href")), "/logo.png");
    assert.ok(await session.page.$eval(".marke img", (img) => img.naturalWidth > 0), "logo loads from /logo.png");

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
      const got = await session.page.$eval(
        selector,
        (el, w) => (w === "text" ? el.textContent : w === "label" ? el.closest("label").textContent.trim() : el.getAttribute(w)),
        what,
      );
      assert.equal(got, want, `${what} of ${selector}`);
    }

    const fields = await session.page.$$eval("#einstKarte input[type=text]", (inputs) =>
      inputs.map((i) => [i.id, i.getAttribute("autocomplete"), i.spellcheck, i.maxLength]),
    );
    assert.deepEqual(fields, [
      ["zielordner", "off", false, -1],
      ["geraetename", "off", false, 40],
    ]);
    assert.equal(await session.page.$eval("#wahl", (el) => el.type === "file" && el.multiple), true);

    // Empty program: both lists answer [] and the hints stay.
    await settle(300);
    assert.equal(await visible(session.page, "#empfangLeer"), true);
    assert.equal(await visible(session.page, "#ausLeer"), true);
    for (const hidden of ["#qrKarte", "#einstKarte", "#autostartZeile", "#balken", "#wahl"]) {
      assert.equal(await visible(session.page, hidden), false, `${hidden} hidden at load`);
    }

    const palette = await session.page.evaluate(
      (keys) => keys.map((k) => getComputedStyle(document.documentElement).getPropertyValue(k).trim().toUpperCase()),
      Object.keys(PALETTE),
    );
    assert.deepEqual(palette, Object.values(PALETTE));
  });
});

describe(`received list (${ENGINE})`, () => {
  test("an upload from the phone appears within one refresh, newest first", async () => {
    session.flitz = await startHostFlitz();
    // The page's clock is paused, so each refresh below is the one tick that
    // the test lets pass.
    session.page = await openHost(session.browser, session.flitz, { frozen: true });
    await settle();
    const tick = () => session.page.clock.runFor(3000);

    await uploadFromPhone(session.flitz, [file("erste.txt", "hallo")]);
    await settle();
    assert.deepEqual(await names(session.page, "empfangListe"), [], "nothing shows before the next refresh");
    await tick();
    await waitForNames(session.page, "empfangListe", ["erste.txt"]);
    assert.equal(await visible(session.page, "#empfangLeer"), false);

    await uploadFromPhone(session.flitz, [file("zweite.bin", "x".repeat(2048)), file("dritte.bin", "y".repeat(1536))]);
    await tick();
    await waitForNames(session.page, "empfangListe", ["dritte.bin", "zweite.bin", "erste.txt"]);

    const shown = await rows(session.page, "empfangListe");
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
    session.flitz = await startHostFlitz();
    session.page = await openHost(session.browser, session.flitz);

    await session.page.setInputFiles("#wahl", [file("a.txt", "eins"), file("b.txt", "zwei!")]);
    const st = await waitForStatus(session.page, "ausStatus", TEXT.okTwo);
    assert.equal(st.className.includes("ok"), true);
    assert.deepEqual(sentForms(session.page, "/outbox"), [[["files", "a.txt", 4], ["files", "b.txt", 5]]], "one \"files\" part for each file, nothing else");

    // Both files may carry the same time, so their order is the server's business.
    await session.page.waitForFunction(() => document.querySelectorAll("#ausListe > li").length === 2);
    assert.deepEqual((await names(session.page, "ausListe")).sort(), ["a.txt", "b.txt"]);
    assert.deepEqual(session.flitz.list(session.flitz.outbox), ["a.txt", "b.txt"]);
    assert.equal(fs.readFileSync(path.join(session.flitz.outbox, "b.txt"), "utf8"), "zwei!");
    assert.equal(await visible(session.page, "#ausLeer"), false);
    assert.equal(await visible(session.page, "#balken"), false);
    assert.equal(await session.page.$eval("#wahl", (el) => el.files.length), 0, "input cleared after the upload");

    const shown = await rows(session.page, "ausListe");
    for (const r of shown) {
      assert.equal(r.chip, "chip hoch");
      assert.equal(r.remove, "✕");
    }

    await session.page.setInputFiles("#wahl", [file("c.txt", "drei")]);
    await waitForStatus(session.page, "ausStatus", TEXT.okOne);
    await session.page.waitForFunction(() => document.querySelector("#ausListe > li .name")?.textContent === "c.txt");
  });

  test("the delete button removes the entry and leaves the status line alone", async () => {
    session.flitz = await startHostFlitz();
    session.page = await openHost(session.browser, session.flitz);
    await session.page.setInputFiles("#wahl", [file("Über uns.pdf", "%PDF-1.4")]);
    await waitForStatus(session.page, "ausStatus", TEXT.okOne);
    await waitForNames(session.page, "ausListe", ["Über uns.pdf"]);

    const deleted = session.page.waitForRequest((r) => r.method === "DELETE", { answered: true });
    await session.page.click("#ausListe .entfernen");
    const res = await deleted;
    assert.equal(res.url, "/outbox/%C3%9Cber%20uns.pdf");
    assert.equal(res.status, 200);

    await waitForNames(session.page, "ausListe", []);
    assert.equal(await visible(session.page, "#ausLeer"), true);
    assert.deepEqual(session.flitz.list(session.flitz.outbox), []);
    const st = await status(session.page, "ausStatus");
    assert.equal(st.text, TEXT.okOne, "a successful delete keeps the last upload's text");
    assert.equal(st.className.includes("ok"), true);
  });

  test("deleting an entry that is already gone reports it and drops the entry", async () => {
    session.flitz = await startHostFlitz();
    putInOutbox(session.flitz, "weg.txt", "bald weg");
    putInOutbox(session.flitz, "bleibt.txt", "bleibt");
    // A paused clock keeps the 3-second refresh from noticing the removal first.
    session.page = await openHost(session.browser, session.flitz, { frozen: true });
    await session.page.waitForFunction(() => document.querySelectorAll("#ausListe > li").length === 2);

    fs.rmSync(path.join(session.flitz.outbox, "weg.txt"));
    const deleted = session.page.waitForRequest((r) => r.method === "DELETE", { answered: true });
    await session.page.clickIn("#ausListe > li", ".name", "weg.txt", ".entfernen");
    assert.equal((await deleted).status, 404);

    const st = await waitForStatus(session.page, "ausStatus", TEXT.deleteFailed);
    assert.equal(st.className.includes("err"), true);
    await waitForNames(session.page, "ausListe", ["bleibt.txt"]);
  });
});

describe(`settings card (${ENGINE})`, () => {
  test("loads the live settings and saves exactly the three shown keys", async () => {
    session.flitz = await startHostFlitz({ geraetename: "Schreibtisch" });
    session.page = await openHost(session.browser, session.flitz);

    await session.page.click("#einstKnopf");
    await session.page.waitForFunction(() => document.getElementById("geraetename").value === "Schreibtisch");
    assert.equal(await session.page.inputValue("#zielordner"), session.flitz.downloads);
    assert.equal(await session.page.isChecked("#ton"), false);
    assert.equal(await visible(session.page, "#autostartZeile"), false, "the program reports no windows runtime");

    const target = path.join(session.flitz.root, "neu");
    fs.mkdirSync(target);
    await session.page.fill("#zielordner", target);
    await session.page.fill("#geraetename", "Testbox");
    await session.page.setChecked("#ton", true);
    const saved = session.page.waitForRequest((r) => r.method === "POST" && r.path === "/api/settings");
    await session.page.click("#speichern");
    const req = await saved;
    assert.equal(req.headers["content-type"], "application/json");
    assert.equal(req.body.toString(), JSON.stringify({ zielordner: target, geraetename: "Testbox", ton: true }));

    const st = await waitForStatus(session.page, "einstStatus", TEXT.saved);
    assert.equal(st.className.includes("ok"), true);
    assert.equal(await visible(session.page, "#einstKarte"), true, "saving keeps the card open");
    const live = await (await fetch(session.flitz.base + "/api/settings")).json();
    assert.deepEqual([live.zielordner, live.geraetename, live.ton], [target, "Testbox", true]);
  });

  test("a refused save shows the program's reason in the failure look", async () => {
    session.flitz = await startHostFlitz();
    session.page = await openHost(session.browser, session.flitz);
    await session.page.click("#einstKnopf");
    await session.page.waitForFunction(() => document.getElementById("zielordner").value !== "");

    const cases = [
      ["relativ/ordner", "Zielordner muss ein absoluter Pfad sein."],
      [path.join(session.flitz.root, "fehlt"), "Zielordner existiert nicht oder ist kein Ordner."],
    ];
    for (const [folder, reason] of cases) {
      await session.page.fill("#zielordner", folder);
      await session.page.click("#speichern");
      const st = await waitForStatus(session.page, "einstStatus", reason);
      assert.equal(st.className.includes("err"), true, folder);
    }
    const live = await (await fetch(session.flitz.base + "/api/settings")).json();
    assert.equal(live.zielordner, session.flitz.downloads, "nothing was changed");
  });
});
