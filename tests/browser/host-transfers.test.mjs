// What the desktop sees while things move: a phone's upload in progress above
// the received list, "abgeholt" on outbox files a phone fetched whole, and the
// pickup page's address with its QR code. Real program, real uploads and
// downloads from the test acting as the phone.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";

import { ENGINE } from "./driver.mjs";
import { PALETTE, PORT, artifactPath, browserSession, rgb, waitFor } from "./harness.mjs";
import { openHost, phoneUrlOf, putInOutbox, recordRequests, rows, settle, startHostFlitz } from "./host-fixtures.mjs";

const session = browserSession({ startShared: startHostFlitz });

const BOUNDARY = "----flitzPhone";

// A phone's upload that the test holds after `first` body bytes; the rest
// goes out when release() is called. Resolves `answered` with the status line.
function heldUpload(name, size, first) {
  const head = Buffer.from(
    `--${BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="${name}"\r\n` +
      "Content-Type: application/octet-stream\r\n\r\n",
  );
  const body = Buffer.concat([head, Buffer.alloc(size, 0x61), Buffer.from(`\r\n--${BOUNDARY}--\r\n`)]);
  const socket = net.connect({ host: "127.0.0.1", port: PORT });
  let reply = "";
  const answered = new Promise((resolve, reject) => {
    socket.on("data", (d) => {
      reply += d.toString("latin1");
      if (reply.includes("\r\n")) resolve(reply.split("\r\n")[0]);
    });
    socket.on("error", reject);
  });
  socket.write(
    `POST /upload HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
      `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`,
  );
  socket.write(body.subarray(0, first));
  return {
    total: body.length,
    // Sends the next `n` bytes (all that is left without n).
    more(n) {
      const at = (this.sent ??= first);
      const end = n === undefined ? body.length : Math.min(body.length, at + n);
      socket.write(body.subarray(at, end));
      this.sent = end;
    },
    answered,
    close: () => socket.destroy(),
  };
}

// Downloads an outbox file as a phone would, reading `upTo` bytes of the
// body (all without it) before it hangs up with a reset.
function phoneDownload(name, upTo) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port: PORT });
    let got = 0;
    let headerDone = false;
    let buffered = Buffer.alloc(0);
    socket.write(`GET /outbox/${encodeURIComponent(name)} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nConnection: close\r\n\r\n`);
    socket.on("data", (d) => {
      if (!headerDone) {
        buffered = Buffer.concat([buffered, d]);
        const end = buffered.indexOf("\r\n\r\n");
        if (end < 0) return;
        headerDone = true;
        got = buffered.length - end - 4;
      } else {
        got += d.length;
      }
      if (upTo !== undefined && got >= upTo) {
        socket.resetAndDestroy();
        resolve(got);
      }
    });
    socket.on("end", () => resolve(got));
    socket.on("error", reject);
  });
}

const incomingRows = () =>
  session.page.$$eval("#eingangListe > li", (items) =>
    items.map((li) => ({
      name: li.querySelector(".name").textContent,
      meta: li.querySelector(".meta").textContent,
      fill: parseFloat(li.querySelector(".fuellung").style.width),
    })),
  );

// What the program itself reports, asked directly (the page's proxy is not involved).
async function serverTransfers(flitz) {
  return (await fetch(`${flitz.base}/api/transfers`)).json();
}

// Lets the page's frozen clock run `ms` and waits until the list refreshes
// that fall due have been answered.
async function tick(ms, requests) {
  const before = requests.ended("GET /api/received");
  await session.page.clock.runFor(ms);
  if (ms >= 3000) await waitFor(() => requests.ended("GET /api/received") > before, { what: "the received list's refresh" });
  await settle(150);
}

describe(`transfers on the host page (${ENGINE})`, () => {
  test("a phone's upload shows name, progress and rate while it runs and lands in the list when done", async () => {
    let requests;
    session.page = await openHost(session.browser, session.flitz, { frozen: true, before: async (p) => (requests = recordRequests(p)) });
    await waitFor(() => requests.ended("GET /api/received") === 1, { what: "the first refresh" });
    const mb = 1 << 20;
    const upload = heldUpload("Urlaubsvideo.mov", 6 * mb, 2 * mb);
    const serverHas = (n) =>
      waitFor(async () => (await serverTransfers(session.flitz)).incoming.some((u) => u.received === n), { what: `${n} bytes at the program` });
    try {
      await serverHas(2 * mb);
      // Noticed with the next list refresh, then followed once a second.
      await tick(3000, requests);
      const first = await waitFor(async () => (await incomingRows())[0], { what: "the upload's row" });
      assert.equal(first.name, "Urlaubsvideo.mov");
      assert.match(first.meta, /^2\.0 MB von 6\.0 MB/);
      assert.ok(Math.abs(first.fill - (2 * mb * 100) / upload.total) < 0.5, `fill ${first.fill}`);
      assert.equal(await session.page.$eval("#eingangListe", (el) => el.hidden), false);

      upload.more(2 * mb);
      await serverHas(4 * mb);
      await tick(1000, requests);
      const later = await waitFor(
        async () => (await incomingRows()).find((r) => r.meta.startsWith("4.0 MB von 6.0 MB")),
        { what: "the progress after a second" },
      );
      assert.match(later.meta, /^4\.0 MB von 6\.0 MB · [\d.]+ (B|KB|MB)\/s$/);
      assert.ok(later.fill > 60 && later.fill < 70, `fill ${later.fill}`);
      const bar = await session.page.$eval("#eingangListe .balken", (el) => ({
        height: el.getBoundingClientRect().height,
        radius: getComputedStyle(el).borderTopLeftRadius,
        fill: getComputedStyle(el.firstChild).backgroundColor,
      }));
      assert.ok(bar.height >= 8 && bar.height <= 12, `bar height ${bar.height}`);
      assert.equal(bar.radius, "999px");
      assert.equal(bar.fill, rgb(PALETTE["--limette"]));
      await session.page.screenshot(artifactPath("host-1060x720-incoming.png"));

      upload.more();
      assert.match(await upload.answered, /^HTTP\/1\.1 200/);
      await waitFor(async () => (await serverTransfers(session.flitz)).incoming.length === 0, { what: "the upload's end" });
      // One second on, well before the next 3-second refresh: the row goes
      // and the received list is asked at once.
      await tick(1000, requests);
      await session.page.waitForFunction(
        () =>
          document.querySelectorAll("#eingangListe > li").length === 0 &&
          [...document.querySelectorAll("#empfangListe .name")].some((n) => n.textContent === "Urlaubsvideo.mov"),
      );
      assert.equal(await session.page.$eval("#eingangListe", (el) => el.hidden), true);
      // And then it rests: no more questions while nothing runs.
      const asked = requests.count("GET /api/transfers");
      await tick(3000, requests);
      await tick(1000, requests);
      assert.equal(requests.count("GET /api/transfers"), asked);
    } finally {
      upload.close();
    }
  });

  test("an outbox file fetched whole is marked abgeholt, one cut off at half is not", async () => {
    const size = 48 << 20; // more than the socket buffers hold, so a cut-off copy is never sent whole
    putInOutbox(session.flitz, "Bericht.pdf", Buffer.alloc(size, 0x25));
    putInOutbox(session.flitz, "Notiz.txt", "kurz");
    let requests;
    session.page = await openHost(session.browser, session.flitz, { frozen: true, before: async (p) => (requests = recordRequests(p)) });
    await session.page.waitForFunction(() => document.querySelectorAll("#ausListe > li").length === 2);
    const marks = async () =>
      Object.fromEntries(
        await session.page.$$eval("#ausListe > li", (items) =>
          items.map((li) => [li.querySelector(".name").textContent, li.querySelector(".abgeholt")?.textContent ?? null]),
        ),
      );

    assert.ok((await phoneDownload("Bericht.pdf", size / 2)) >= size / 2);
    await settle(300);
    await tick(3000, requests);
    assert.deepEqual(await marks(), { "Bericht.pdf": null, "Notiz.txt": null });
    assert.equal(requests.count("GET /api/transfers"), 0, "a cut-off copy changes nothing the page is told");
    await session.page.screenshot(artifactPath("host-1060x720-cut-download.png"));

    assert.equal(await phoneDownload("Notiz.txt"), 4);
    await tick(3000, requests);
    const marked = await waitFor(async () => ((await marks())["Notiz.txt"] ? marks() : null), { what: "the abgeholt mark" });
    assert.match(marked["Notiz.txt"], /^abgeholt \d\d:\d\d$/);
    assert.equal(marked["Bericht.pdf"], null);
    assert.equal(requests.count("GET /api/transfers"), 1);
    // The row keeps everything it had: name, meta and the delete button.
    const notiz = (await rows(session.page, "ausListe")).find((r) => r.name === "Notiz.txt");
    assert.match(notiz.meta, /^4 B · \d\d:\d\d$/);
    assert.equal(notiz.remove, "✕");
    await session.page.screenshot(artifactPath("host-1060x720-abgeholt.png"));
    fs.rmSync(path.join(session.flitz.outbox, "Bericht.pdf"));
    fs.rmSync(path.join(session.flitz.outbox, "Notiz.txt"));
  });

  test("the outbox card leads to the pickup page's address and its QR code", async () => {
    session.page = await openHost(session.browser, session.flitz);
    const requests = recordRequests(session.page);
    assert.equal(await session.page.isVisible("#abholKarte"), false);
    assert.equal(await session.page.textContent("#abholKnopf"), "Auf dem Handy abholen");
    await session.page.click("#abholKnopf");
    await session.page.waitForFunction(() => {
      const img = document.getElementById("abholQr");
      return img.complete && img.naturalWidth === 480;
    });
    assert.equal(await session.page.isVisible("#abholKarte"), true);
    assert.equal(await session.page.isVisible("#abholQr"), true);
    assert.equal(requests.count("GET /qr/abholen"), 1);

    const address = await session.page.textContent("#abholUrl");
    assert.equal(address, (await phoneUrlOf(session.flitz)) + "/abholen");
    const png = Buffer.from(await (await fetch(`${session.flitz.base}/qr/abholen`)).arrayBuffer());
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "flitz-qr-")), "abholen.png");
    fs.writeFileSync(file, png);
    assert.equal(execFileSync("zbarimg", ["-q", "--raw", file]).toString().trim(), address);
    fs.rmSync(path.dirname(file), { recursive: true, force: true });

    // A second click folds it away again; the header cards are untouched.
    await session.page.click("#abholKnopf");
    assert.equal(await session.page.isVisible("#abholKarte"), false);
    assert.equal(await session.page.isVisible("#qrKarte"), false);
  });

  test("an idle page asks for nothing beyond its two list refreshes", async () => {
    let requests;
    session.page = await openHost(session.browser, session.flitz, { frozen: true, before: async (p) => (requests = recordRequests(p)) });
    // The received list holds the first test's upload, so wait for the answers, not the empty hint.
    await waitFor(() => requests.ended("GET /api/received") === 1 && requests.ended("GET /api/outbox") === 1, {
      what: "the refreshes at load",
    });
    for (let i = 0; i < 3; i++) {
      await session.page.clock.runFor(3000);
      await settle(150);
    }
    await settle(300);
    // The reachability check (GET /api/pruefung) has a slower timer of its
    // own, and the texts card (GET /api/texts) one of its own.
    const api = requests.all().filter((r) => (r.includes("/api/") || r.includes("/qr/")) &&
      r !== "GET /api/pruefung" && r !== "GET /api/texts");
    assert.deepEqual(
      [...new Set(api)].sort(),
      ["GET /api/outbox", "GET /api/received"],
    );
    assert.equal(requests.count("GET /api/received"), 4);
    assert.equal(requests.count("GET /api/outbox"), 4);
  });
});
