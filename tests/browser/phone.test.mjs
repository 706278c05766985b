// The phone page in a phone-sized browser against the real program.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";

import { ENGINE } from "./driver.mjs";
import { formParts } from "./proxy.mjs";
import { PALETTE, artifactPath, browserSession, rgb, startFlitz, waitFor } from "./harness.mjs";

const OK_ONE = "Zack! 1 Datei ist drüben.";
const OK_TWO = "Zack! 2 Dateien sind drüben.";
const FAILED = "Das hat nicht geklappt. Probier es nochmal.";
const OFFLINE = "Keine Verbindung zum PC.";
const SENDING = "Fliegt rüber …";

const session = browserSession();

// A program with its sound off and, unless told, the default target folder.
async function open(config = {}) {
  session.flitz = await startFlitz({ config: { ton: false, ...config } });
  session.page = await session.browser.newPage({ width: 390, height: 844, phone: true });
  session.page.catchFileChoosers();
  await session.page.goto("/");
  return session.page;
}

const status = () =>
  session.page.$eval("#status", (el) => ({ text: el.textContent, className: el.className, color: getComputedStyle(el).color }));
const barHidden = () => session.page.$eval("#balken", (el) => el.hidden && getComputedStyle(el).display === "none");
const selectedCount = () => session.page.$eval("#dateien", (el) => el.files.length);

async function waitForStatus(text) {
  await session.page.waitForFunction((t) => document.getElementById("status").textContent === t, text);
  return status();
}

function file(name, content) {
  return { name, mimeType: "application/octet-stream", buffer: Buffer.from(content) };
}

describe(`phone page (${ENGINE})`, () => {
  test("shows its German texts in the page palette", async () => {
    session.flitz = await startFlitz({ config: { ton: false } });
    session.page = await session.browser.newPage({ width: 390, height: 844, phone: true });
    await session.page.goto("/");
    await session.page.waitForFunction(() => document.querySelector(".kopf img").complete);

    assert.equal(await session.page.title(), "Flitzbox");
    assert.equal(await session.page.$eval("html", (el) => el.lang), "de");
    assert.equal(await session.page.$eval("link[rel=icon]", (el) => el.getAttribute("href")), "/logo.png");
    assert.equal(
      await session.page.$eval("meta[name=viewport]", (el) => el.content),
      "width=device-width, initial-scale=1",
    );
    const logo = await session.page.$eval(".kopf img", (el) => ({ alt: el.alt, w: el.naturalWidth, src: el.getAttribute("src") }));
    assert.deepEqual(logo, { alt: "Flitzbox-Logo", w: 256, src: "/logo.png" });
    assert.equal(await session.page.textContent(".wortmarke"), "Flitzbox");
    assert.equal(await session.page.textContent("h1"), "Wirf’s rüber.");
    assert.equal(await session.page.textContent("#knopf"), "Dateien auswählen");
    assert.equal(await session.page.textContent(".hinweis"), "oder hierher ziehen");
    assert.equal(await session.page.textContent("footer p"), "Dateien landen im Zielordner des PCs.");
    assert.equal(
      await session.page.textContent("footer small"),
      "Mit der Flitzbox-App geht’s noch schneller: Teilen → Flitzbox.",
    );
    assert.deepEqual(await status(), { text: "", className: "status", color: rgb(PALETTE["--grau"]) });
    assert.ok(await barHidden(), "progress bar hidden at load");
    assert.equal(await session.page.$eval("#dateien", (el) => [el.type, el.multiple, el.hidden].join()), "file,true,true");

    const declared = await session.page.evaluate((names) => {
      const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim().toUpperCase()]));
    }, Object.keys(PALETTE));
    assert.deepEqual(declared, PALETTE);

    const look = await session.page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      const card = css(".karte");
      const button = css("#knopf");
      const logo = css(".kopf img");
      return {
        body: css("body").backgroundColor,
        text: css("body").color,
        accent: css("h1 span").color,
        claimWeight: css("h1").fontWeight,
        card: [card.backgroundColor, card.borderTopWidth, card.borderTopColor, card.borderRadius, card.boxShadow],
        button: [button.backgroundColor, button.color, button.borderRadius, button.boxShadow, button.fontWeight],
        logo: [logo.width, logo.height, logo.borderRadius, logo.borderTopWidth, logo.backgroundColor],
        hint: css(".hinweis").color,
        footer: [css("footer p").color, css("footer small").color],
      };
    });
    const ink = rgb(PALETTE["--tinte"]);
    assert.deepEqual(look, {
      body: rgb(PALETTE["--creme"]),
      text: ink,
      accent: rgb(PALETTE["--kirsche"]),
      claimWeight: "900",
      card: [rgb(PALETTE["--karte"]), "3px", ink, "24px", `${ink} 4px 4px 0px 0px`],
      button: [rgb(PALETTE["--kirsche"]), "rgb(255, 255, 255)", "22px", `${ink} 0px 5px 0px 0px`, "900"],
      logo: ["42px", "42px", "50%", "3px", rgb(PALETTE["--karte"])],
      hint: rgb(PALETTE["--grau"]),
      footer: [rgb(PALETTE["--grau"]), rgb(PALETTE["--grau"])],
    });

    // The footer sits at the bottom of a phone screen.
    const footerBottom = await session.page.$eval("footer", (el) => el.getBoundingClientRect().bottom);
    assert.ok(Math.abs(footerBottom - (844 - 26)) <= 1, `footer ends at ${footerBottom}`);

    // One document, one image: no script library, font or style sheet.
    assert.deepEqual([...new Set(session.page.requests.map((r) => r.path))].sort(), ["/", "/logo.png"]);
    assert.equal(await session.page.evaluate(() => document.cookie), "");

    await session.page.screenshot(artifactPath("phone-390x844.png"));
  });

  test("keeps its card centred and narrow in a desktop-sized window", async () => {
    session.flitz = await startFlitz({ config: { ton: false } });
    session.page = await session.browser.newPage({ width: 1060, height: 720 });
    await session.page.goto("/");
    await session.page.waitForFunction(() => document.querySelector(".kopf img").complete);
    await session.page.screenshot(artifactPath("phone-1060x720.png"));
    const card = await session.page.$eval(".karte", (el) => {
      const r = el.getBoundingClientRect();
      const page = document.documentElement;
      return { left: r.left, right: r.right, width: r.width, page: page.clientWidth, sideways: page.scrollWidth > page.clientWidth };
    });
    assert.ok(Math.abs(card.left - (card.page - card.right)) <= 1, `card centred: ${JSON.stringify(card)}`);
    assert.equal(card.width, 430);
    assert.equal(card.sideways, false, "no sideways scrolling");
  });

  test("uploads one picked file, then two, and clears the input each time", async () => {
    await open();
    await session.page.click("#knopf");
    assert.deepEqual(await session.page.choosers(), [{ id: "dateien", multiple: true }], "the button opens the file chooser");
    await session.page.setInputFiles("#dateien", [file("eins.txt", "erste Datei")]);
    assert.deepEqual(await waitForStatus(OK_ONE), { text: OK_ONE, className: "status ok", color: rgb(PALETTE["--moos"]) });
    assert.ok(await barHidden());
    assert.equal(await selectedCount(), 0, "input cleared");
    assert.equal(fs.readFileSync(path.join(session.flitz.downloads, "eins.txt"), "utf8"), "erste Datei");

    await session.page.setInputFiles("#dateien", [file("zwei.txt", "zwei"), file("drei.bin", Buffer.from([0, 1, 2, 255]))]);
    assert.equal((await waitForStatus(OK_TWO)).className, "status ok");
    assert.equal(await selectedCount(), 0);
    assert.deepEqual(session.flitz.list(), ["drei.bin", "eins.txt", "zwei.txt"]);
    assert.deepEqual([...fs.readFileSync(path.join(session.flitz.downloads, "drei.bin"))], [0, 1, 2, 255]);
    await session.page.screenshot(artifactPath("phone-ok.png"));

    // The cleared input lets the same file be picked again: a new upload,
    // stored under a free name beside the first.
    await session.page.setInputFiles("#dateien", [file("eins.txt", "noch mal")]);
    await session.page.waitForFunction(() => document.getElementById("status").className === "status ok");
    await waitFor(() => session.flitz.list().length === 4, { what: "the fourth file" });
    assert.deepEqual((await status()).text, OK_ONE);
  });

  test("sends picked file names in the form encoding every engine shares", async () => {
    await open();
    // HTML's multipart/form-data rule: a name goes out raw UTF-8 except for
    // '"', CR and LF, which become %22, %0D and %0A; no RFC 2231 "filename*".
    await session.page.setInputFiles("#dateien", [file("Über uns.pdf", "%PDF"), file('q"x.txt', "q")]);
    await waitForStatus(OK_TWO);
    const sent = session.page.requests.filter((r) => r.path === "/upload").map(formParts);
    assert.deepEqual(sent, [[["files", "Über uns.pdf", 4], ["files", "q%22x.txt", 1]]]);
    assert.equal(fs.readFileSync(path.join(session.flitz.downloads, "Über uns.pdf"), "utf8"), "%PDF");
  });

  test("counts the files it sent, not the ones the server kept", async () => {
    await open();
    // Two parts, but the server answers 200 having stored none.
    session.page.route("/upload", (route) => route.fulfill({ status: 200, body: "0" }));
    await session.page.setInputFiles("#dateien", [file("a.txt", "a"), file("b.txt", "b")]);
    assert.equal((await waitForStatus(OK_TWO)).className, "status ok");
  });

  test("shows the failure text for any status but 200", async () => {
    await open();
    // The target folder turns into a file while the program runs: the
    // server cannot store anything and answers with an error.
    fs.rmSync(session.flitz.downloads, { recursive: true });
    fs.writeFileSync(session.flitz.downloads, "");
    await session.page.setInputFiles("#dateien", [file("x.txt", "x")]);
    assert.deepEqual(await waitForStatus(FAILED), {
      text: FAILED,
      className: "status err",
      color: rgb(PALETTE["--kirsche-text"]),
    });
    assert.ok(await barHidden());
    assert.equal(await selectedCount(), 0, "input cleared after any answer");

    for (const code of [201, 204, 403, 413]) {
      await session.page.$eval("#status", (el) => { el.textContent = ""; el.className = "status"; });
      session.page.route("/upload", (route) => route.fulfill({ status: code, body: "nein" }));
      await session.page.setInputFiles("#dateien", [file("y.txt", "y")]);
      await session.page.waitForFunction(() => document.getElementById("status").className === "status err");
      assert.equal((await status()).text, FAILED, `status ${code}`);
      session.page.unroute("/upload");
    }
  });

  test("shows the progress bar only while a request runs", async () => {
    await open();
    let release;
    const held = new Promise((r) => { release = r; });
    session.page.route("/upload", async (route) => {
      await held;
      await route.continue();
    });
    await session.page.setInputFiles("#dateien", [file("langsam.txt", "warte")]);
    await session.page.waitForFunction(() => !document.getElementById("balken").hidden);
    assert.equal(await session.page.isVisible("#balken"), true);
    assert.deepEqual(await status(), { text: SENDING, className: "status", color: rgb(PALETTE["--grau"]) });
    release();
    await waitForStatus(OK_ONE);
    assert.ok(await barHidden());
    assert.equal(await session.page.$eval("#fuellung", (el) => el.style.width), "0px");
    assert.deepEqual(session.flitz.list(), ["langsam.txt"]);
  });

  test("follows upload progress and resets the fill afterwards", async () => {
    await open();
    // Record every change of the bar as it happens.
    await session.page.evaluate(() => {
      window.seen = [];
      const bar = document.getElementById("balken");
      const fill = document.getElementById("fuellung");
      new MutationObserver(() => window.seen.push({ hidden: bar.hidden, width: fill.style.width }))
        .observe(bar, { attributes: true, subtree: true, attributeFilter: ["hidden", "style"] });
    });
    // From a file on disk: the drivers hand the browser the path instead of
    // shipping the bytes over their protocol.
    const size = 24 * 1024 * 1024;
    const source = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "flitz-gross-")), "gross.bin");
    fs.writeFileSync(source, Buffer.alloc(size, 0x5a));
    try {
      await session.page.setInputFiles("#dateien", source);
      await waitForStatus(OK_ONE);
    } finally {
      fs.rmSync(path.dirname(source), { recursive: true, force: true });
    }
    const seen = await session.page.evaluate(() => window.seen);
    assert.equal(seen[0].hidden, false, JSON.stringify(seen));
    const percents = seen.map((s) => s.width).filter((w) => w.endsWith("%")).map(parseFloat);
    assert.ok(percents.length > 0 && percents.every((p) => p > 0 && p <= 100), JSON.stringify(seen));
    assert.ok(percents.includes(100), JSON.stringify(seen));
    assert.deepEqual(seen.at(-1), { hidden: true, width: "0px" });
    assert.equal(fs.statSync(path.join(session.flitz.downloads, "gross.bin")).size, size);
  });

  test("says when the computer cannot be reached and keeps the selection", async () => {
    await open();
    await session.flitz.stop();
    session.flitz = undefined;
    await session.page.setInputFiles("#dateien", [file("weg.txt", "weg")]);
    assert.deepEqual(await waitForStatus(OFFLINE), {
      text: OFFLINE,
      className: "status err",
      color: rgb(PALETTE["--kirsche-text"]),
    });
    assert.ok(await barHidden());
    assert.equal(await selectedCount(), 1, "selection kept after a network failure");
  });

  test("takes dropped files and marks the card while dragging", async () => {
    await open();
    const drag = (type, names) =>
      session.page.evaluate(
        ({ type, names }) => {
          const dt = new DataTransfer();
          for (const n of names) dt.items.add(new File([`Inhalt von ${n}`], n, { type: "text/plain" }));
          const card = document.getElementById("karte");
          const notCancelled = card.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
          return { cancelled: !notCancelled, over: card.classList.contains("over") };
        },
        { type, names },
      );

    assert.deepEqual(await drag("dragenter", []), { cancelled: true, over: true });
    assert.deepEqual(await drag("dragover", []), { cancelled: true, over: true });
    const overLook = await session.page.waitForFunction(() => {
      const s = getComputedStyle(document.getElementById("karte"));
      return s.backgroundColor === "rgb(243, 247, 216)" && s.borderTopColor === "rgb(232, 84, 31)" &&
        s.boxShadow.startsWith("rgb(232, 84, 31)");
    });
    assert.ok(overLook);
    assert.deepEqual(await drag("dragleave", []), { cancelled: false, over: false });

    // A drop without files changes nothing.
    await drag("dragover", []);
    assert.deepEqual(await drag("drop", []), { cancelled: true, over: false });
    assert.deepEqual(await status(), { text: "", className: "status", color: rgb(PALETTE["--grau"]) });
    assert.ok(await barHidden());

    await drag("dragover", ["gezogen.txt", "auch.txt"]);
    assert.deepEqual(await drag("drop", ["gezogen.txt", "auch.txt"]), { cancelled: true, over: false });
    assert.equal((await waitForStatus(OK_TWO)).className, "status ok");
    assert.deepEqual(session.flitz.list(), ["auch.txt", "gezogen.txt"]);
    assert.equal(fs.readFileSync(path.join(session.flitz.downloads, "gezogen.txt"), "utf8"), "Inhalt von gezogen.txt");
  });

  test("an empty selection changes nothing", async () => {
    await open();
    await session.page.$eval("#dateien", (el) => el.dispatchEvent(new Event("change")));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(session.page.requests.filter((r) => r.path === "/upload").length, 0);
    assert.deepEqual(await status(), { text: "", className: "status", color: rgb(PALETTE["--grau"]) });
    assert.ok(await barHidden());
  });
});
