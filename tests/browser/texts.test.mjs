// Texts both ways: from the pickup page "/abholen" to the host page's card
// "Texte vom Handy", and from the host page's "Text ans Handy" to the pickup
// page, against the real program. The clipboard itself is the browser's
// and differs per engine and permission; the tests record what the page
// hands it (the Clipboard API on the host page, a selected field and
// execCommand("copy") on the pickup page) in every engine alike. One page
// at a time: WebKitGTK's driver holds one window.
import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, test } from "node:test";

import { ENGINE } from "./driver.mjs";
import { browserSession, waitFor } from "./harness.mjs";
import { openHost, putInOutbox, startHostFlitz, waitForStatus } from "./host-fixtures.mjs";

const session = browserSession();

// Before the page's scripts: navigator.clipboard.writeText and
// document.execCommand("copy") record what they were given and succeed.
function recordClipboard() {
  window.__copied = [];
  const record = (text) => window.__copied.push(text);
  try {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (t) => (record(String(t)), Promise.resolve()) },
    });
  } catch (e) {
    // Left as the engine has it; the host test then fails on __copied.
  }
  document.execCommand = (command) => {
    if (command !== "copy") return false;
    const field = document.activeElement;
    if (!field || field.tagName !== "TEXTAREA") return false;
    record(field.value.substring(field.selectionStart, field.selectionEnd));
    return true;
  };
}

// Closes the page open before, if any, then opens the next.
async function closePage() {
  await session.page?.close();
  session.page = undefined;
}

async function openPickup() {
  await closePage();
  session.page = await session.browser.newPage({ width: 390, height: 844, phone: true });
  session.page.addInitScript(recordClipboard);
  await session.page.goto("/abholen");
  return session.page;
}

async function openHostPage() {
  await closePage();
  session.page = await openHost(session.browser, session.flitz, { before: (p) => p.addInitScript(recordClipboard) });
  return session.page;
}

const copied = (page) => page.evaluate(() => window.__copied);

async function postText(text) {
  const res = await fetch(session.flitz.base + "/api/texts", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ text }),
  });
  assert.equal(res.status, 201, await res.text());
}

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const SCRIPT_LINK = "javascript:window.__pwned=2";

describe(`texts both ways (${ENGINE})`, () => {
  test("a text from the pickup page shows on the host page, whose Kopieren copies it", async () => {
    session.flitz = await startHostFlitz();
    const phone = await openPickup();
    const text = "Einkauf:\nMilch & Brot <3";
    // Pasted rather than typed: WebKitGTK's driver drops a typed line break.
    await phone.$eval("#textAnPc", (el, t) => { el.value = t; }, text);
    await phone.click("#textSenden");
    await waitForStatus(phone, "textStatus", "Ist drüben.");
    assert.equal(await phone.inputValue("#textAnPc"), "");

    const host = await openHostPage();
    await host.waitForFunction(() => document.querySelectorAll("#texteListe > li").length === 1);
    assert.equal(await host.textContent("#texteListe li .textinhalt"), text);
    assert.match(await host.textContent("#texteListe li .meta"), /von 127\.0\.0\.1$/);
    await host.clickIn("#texteListe > li", ".textinhalt", text, ".textknopf");
    await waitForStatus(host, "texteStatus", "Kopiert.");
    assert.deepEqual(await copied(host), [text]);

    // A text that arrives while the page is open shows first at the next refresh.
    await postText("noch einer");
    await host.waitForFunction(() => document.querySelector("#texteListe li .textinhalt")?.textContent === "noch einer");
  });

  test("Text ans Handy shows on the pickup page with a working copy button", async () => {
    session.flitz = await startHostFlitz();
    const host = await openHostPage();
    const text = "https://example.org/pfad?a=1&b=2";
    await host.fill("#textAnsHandy", text);
    await host.click("#textAnsKnopf");
    await waitForStatus(host, "textAnsStatus", "Liegt bereit.");
    const [name] = fs.readdirSync(session.flitz.outbox);
    assert.match(name, /^Text \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}\.txt$/);
    assert.equal(fs.readFileSync(`${session.flitz.outbox}/${name}`, "utf8"), text);

    const phone = await openPickup();
    await phone.waitForFunction((t) => document.querySelector("#textListe li textarea")?.value === t, text);
    assert.equal(await phone.textContent("#textListe li .meta"), name);
    const open = await phone.$eval("#textListe li a", (a) => [a.textContent, a.getAttribute("href"), a.rel, a.target]);
    assert.deepEqual(open, ["Öffnen", text, "noopener noreferrer", "_blank"]);
    await phone.click("#textListe li button");
    await waitForStatus(phone, "kopierStatus", "Kopiert.");
    assert.deepEqual(await copied(phone), [text]);
  });

  test("markup and a javascript: link stay inert on both pages", async () => {
    session.flitz = await startHostFlitz();
    await postText(HOSTILE);
    await postText(SCRIPT_LINK);
    putInOutbox(session.flitz, "a.txt", HOSTILE);
    putInOutbox(session.flitz, "b.txt", SCRIPT_LINK);

    const host = await openHostPage();
    await host.waitForFunction(() => document.querySelectorAll("#texteListe > li").length === 2);
    const onHost = await host.evaluate(() => ({
      texts: [...document.querySelectorAll("#texteListe .textinhalt")].map((el) => el.textContent),
      images: document.querySelectorAll("#texteListe img").length,
      links: document.querySelectorAll("#texteListe a").length,
      pwned: window.__pwned ?? null,
    }));
    assert.deepEqual(onHost, { texts: [SCRIPT_LINK, HOSTILE], images: 0, links: 0, pwned: null });

    const phone = await openPickup();
    await phone.waitForFunction(() => document.querySelectorAll("#textListe > li").length === 2);
    const onPhone = await phone.evaluate(() => ({
      texts: [...document.querySelectorAll("#textListe textarea")].map((el) => el.value).sort(),
      images: document.querySelectorAll("#textListe img").length,
      links: document.querySelectorAll("#textListe a").length,
      pwned: window.__pwned ?? null,
    }));
    assert.deepEqual(onPhone, { texts: [HOSTILE, SCRIPT_LINK].sort(), images: 0, links: 0, pwned: null });
  });
});
