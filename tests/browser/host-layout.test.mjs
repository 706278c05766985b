// The host page's layout at the window sizes it meets, in each engine, with screenshots in
// tests/artifacts/ for a look by eye.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { ENGINE } from "./driver.mjs";
import { artifactPath, browserSession } from "./harness.mjs";
import { PALETTE, entry, fake, openHost, rgb, settle, startHostFlitz, status } from "./host-fixtures.mjs";

const session = browserSession({ startShared: startHostFlitz });

const now = new Date().toISOString();
const RECEIVED = [
  entry("IMG_4711.HEIC", 2345678, now),
  entry("Urlaubsfotos vom Sommer am Meer mit der ganzen Familie und dem Hund.zip", 1288490189, now),
  entry("Notiz.txt", 512, now),
];
const OUTBOX = [entry("Präsentation.pdf", 1536, now), entry("Rechnung März.pdf", 183500, now)];
const SETTINGS = { autostart: false, geraetename: "Mein Rechner", runtime: "darwin", ton: true, zielordner: "/home/nutzer/Downloads" };

async function filledHost(width, height) {
  session.page = await openHost(session.browser, session.flitz, {
    width,
    height,
    before: async (p) => {
      fake(p, "/api/received", () => RECEIVED);
      fake(p, "/api/outbox", () => OUTBOX);
      fake(p, "/api/settings", () => SETTINGS);
    },
  });
  await session.page.waitForFunction(() => document.querySelectorAll(".liste > li").length === 5);
  await session.page.waitForFunction(() => [...document.images].every((img) => img.complete));
}

const box = (selector) =>
  session.page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  });

describe(`layout (${ENGINE})`, () => {
  test("two columns side by side in a wide window, header in one row", async () => {
    await filledHost(1060, 720);
    await session.page.screenshot(artifactPath("host-1060x720.png"));

    const [receive, send] = [await box(".empfang"), await box(".senden")];
    assert.equal(receive.top, send.top, "both sections start at the same height");
    assert.equal(Math.round(send.left - receive.right), 26, "26 px between the columns");
    assert.ok(Math.abs(receive.width - send.width) < 1, "equal columns");

    const [brand, qr, gear] = [await box(".marke"), await box("#qrKnopf"), await box("#einstKnopf")];
    assert.ok(qr.top < brand.bottom && gear.top < brand.bottom, "buttons beside the brand");
    assert.ok(Math.abs(1060 - 24 - gear.right) < 0.5, `buttons pushed to the right end (${gear.right})`);

    await session.page.click("#qrKnopf");
    await settle(200);
    await session.page.screenshot(artifactPath("host-1060x720-qr.png"));
    const [header, card] = [await box(".kopf"), await box("#qrKarte")];
    assert.equal(Math.round(card.top - header.bottom), 12, "card 12 px below the header");
    assert.equal(Math.round(card.right), Math.round(header.right), "card flush with the header's right edge");

    await session.page.click("#einstKnopf");
    await session.page.waitForFunction(() => document.getElementById("geraetename").value !== "");
    await session.page.screenshot(artifactPath("host-1060x720-settings.png"));
    const settings = await box("#einstKarte");
    assert.equal(Math.round(settings.width), 340);
    assert.equal(Math.round(settings.right), Math.round(header.right));
  });

  test("one column up to 800 px", async () => {
    for (const width of [800, 700]) {
      await filledHost(width, 900);
      if (width === 700) await session.page.screenshot(artifactPath("host-700x900.png"), { fullPage: true });
      const [receive, send] = [await box(".empfang"), await box(".senden")];
      assert.equal(receive.left, send.left, `${width}: sections stacked`);
      assert.equal(Math.round(send.top - receive.bottom), 26, `${width}: 26 px between the stacked sections`);
      await session.page.close();
    }
    await filledHost(801, 900);
    const [receive, send] = [await box(".empfang"), await box(".senden")];
    assert.equal(receive.top, send.top, "801 px: two columns again");
  });

  test("the brand takes its own row up to 560 px and cards fit the window", async () => {
    await filledHost(560, 800);
    let [brand, qr] = [await box(".marke"), await box("#qrKnopf")];
    assert.ok(qr.top >= brand.bottom, "buttons wrap below the brand");
    await session.page.click("#einstKnopf");
    await session.page.screenshot(artifactPath("host-560x800-settings.png"));
    await session.page.close();

    await filledHost(360, 700);
    await session.page.click("#einstKnopf");
    const card = await box("#einstKarte");
    assert.ok(card.width <= 360 - 48 + 0.5, `settings card ${card.width} px wide in a 360 px window`);
    await session.page.click("#qrKnopf");
    const qrCard = await box("#qrKarte");
    assert.ok(qrCard.width <= 360 - 48 + 0.5 && qrCard.left >= 0, "QR card fits the window");
    await session.page.close();

    await filledHost(561, 800);
    [brand, qr] = [await box(".marke"), await box("#qrKnopf")];
    assert.ok(qr.top < brand.bottom, "561 px: buttons beside the brand");
  });

  test("a phone-sized window shows everything in one column without sideways scrolling", async () => {
    await filledHost(390, 844);
    await session.page.screenshot(artifactPath("host-390x844.png"));
    // clientWidth: firefox on Linux keeps a classic scroll bar inside the 390 px.
    const fit = await session.page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      return {
        sideways: document.documentElement.scrollWidth > width,
        cut: [...document.querySelectorAll(".liste > li, .zone, .kopf button")].filter((el) => el.getBoundingClientRect().right > width).length,
      };
    });
    assert.deepEqual(fit, { sideways: false, cut: 0 });
    const [receive, send] = [await box(".empfang"), await box(".senden")];
    assert.equal(receive.left, send.left, "sections stacked");
  });

  test("sections, chips and status lines use their colours", async () => {
    await filledHost(1060, 720);
    const colours = await session.page.evaluate(() => {
      const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      return {
        body: [css("body", "backgroundColor"), css("body", "color")],
        receive: css(".empfang", "backgroundColor"),
        send: css(".senden", "backgroundColor"),
        receiveChip: [css(".empfang .etikett", "backgroundColor"), css(".empfang .etikett", "color")],
        sendChip: [css(".senden .etikett", "backgroundColor"), css(".senden .etikett", "color")],
        row: [css(".liste > li", "backgroundColor"), css(".liste > li", "boxShadow")],
        save: [css("#speichern", "backgroundColor"), css("#speichern", "color")],
        url: css(".qrurl", "color"),
      };
    });
    assert.deepEqual(colours, {
      body: [rgb(PALETTE["--creme"]), rgb(PALETTE["--tinte"])],
      receive: rgb("#F1F0D2"),
      send: rgb("#FBE9DA"),
      receiveChip: [rgb(PALETTE["--limette"]), rgb(PALETTE["--tinte"])],
      sendChip: [rgb(PALETTE["--kirsche"]), rgb("#FFFFFF")],
      row: [rgb(PALETTE["--karte"]), "rgba(27, 24, 19, 0.85) 0px 3px 0px 0px"],
      save: [rgb(PALETTE["--kirsche"]), rgb("#FFFFFF")],
      url: rgb(PALETTE["--kirsche-text"]),
    });

    const looks = await session.page.$eval("#ausStatus", (el) =>
      ["", "ok", "err"].map((look) => {
        el.className = "ausstatus status " + look;
        return getComputedStyle(el).color;
      }),
    );
    assert.deepEqual(looks, [rgb(PALETTE["--grau"]), rgb(PALETTE["--moos"]), rgb(PALETTE["--kirsche-text"])]);
    assert.equal((await status(session.page, "einstStatus")).color, rgb(PALETTE["--grau"]));
  });
});
