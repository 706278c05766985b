// The host page's own behaviour: formatting, the cards, the refresh timers,
// the drop zone and the failure texts. The page comes from the real program;
// the answers it reacts to are fed in by route interception where a test
// needs answers the program would not give on demand.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { CAN, ENGINE } from "./driver.mjs";
import { browserSession, launchBrowser, waitFor } from "./harness.mjs";
import {
  PALETTE,
  TEXT,
  entry,
  fake,
  file,
  names,
  openHost,
  sentForms,
  recordRequests,
  rgb,
  rows,
  settle,
  startHostFlitz,
  status,
  visible,
  waitForNames,
  waitForStatus,
} from "./host-fixtures.mjs";

const session = browserSession({ startShared: startHostFlitz });

// Page with both lists and the settings answered by the test.
async function hostWith({ received = [], outbox = [], settings, in: other, ...options } = {}) {
  const state = { received, outbox, settings };
  session.page = await openHost(other ?? session.browser, session.flitz, {
    ...options,
    before: async (p) => {
      fake(p, "/api/received", () => state.received);
      fake(p, "/api/outbox", () => state.outbox);
      if (settings) fake(p, "/api/settings", () => state.settings);
      await options.before?.(p);
    },
  });
  return state;
}

describe(`list entries (${ENGINE})`, () => {
  test("sizes use B, KB, MB and GB with a decimal point whatever the locale", async () => {
    const sizes = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      [1048575, "1024.0 KB"],
      [1048576, "1.0 MB"],
      [1073741823, "1024.0 MB"],
      [1073741824, "1.00 GB"],
      [1610612736, "1.50 GB"],
      [5 * 1073741824 + 5 * 1048576, "5.00 GB"],
    ];
    // German writes a decimal comma; the page must not.
    await hostWith({ received: sizes.map(([b], i) => entry(`f${i}`, b)) });
    await session.page.waitForFunction((n) => document.querySelectorAll("#empfangListe > li").length === n, sizes.length);
    const shown = (await rows(session.page, "empfangListe")).map((r) => r.meta.split(" · ")[0]);
    assert.deepEqual(shown, sizes.map(([, text]) => text));
  });

  const zones = [
    ["UTC", "23:59", "08:05"],
    ["Europe/Berlin", "00:59", "09:05"],
    ["America/New_York", "18:59", "03:05"],
    ["Asia/Kolkata", "05:29", "13:35"],
  ];
  for (const [timezone, late, early] of zones) {
    test(`times show hour and minute in the browser's zone (${timezone})`, async () => {
      // Engines without a zone per page get a browser of their own, started
      // in that zone.
      const own = CAN.pageTimezone ? null : await launchBrowser({ timezone });
      try {
        await hostWith({
          received: [entry("spaet.txt", 1, "2025-03-04T23:59:00Z"), entry("frueh.txt", 1, "2025-03-04T08:05:07.123456789Z")],
          outbox: [entry("raus.txt", 1, "2025-03-04T23:59:59.5Z")],
          timezone,
          in: own,
        });
        await session.page.waitForFunction(() => document.querySelectorAll("#empfangListe > li, #ausListe > li").length === 3);
        const meta = [...(await rows(session.page, "empfangListe")), ...(await rows(session.page, "ausListe"))].map((r) => r.meta);
        assert.deepEqual(meta, [`1 B · ${late}`, `1 B · ${early}`, `1 B · ${late}`]);
      } finally {
        await session.page?.close();
        session.page = undefined;
        await own?.close();
      }
    });
  }

  test("a long name is cut with an ellipsis and shows in full as the tooltip", async () => {
    const long = "Urlaub_" + "am_Meer_".repeat(30) + "Ende.jpg";
    await hostWith({ received: [entry(long, 2048)], outbox: [entry(long, 2048)] });
    await session.page.waitForFunction(() => document.querySelectorAll("#empfangListe > li, #ausListe > li").length === 2);
    for (const list of ["#empfangListe", "#ausListe"]) {
      const name = await session.page.$eval(`${list} .name`, (el) => ({
        text: el.textContent,
        title: el.title,
        cut: el.scrollWidth > el.clientWidth,
        overflow: getComputedStyle(el).textOverflow,
        row: el.closest("li").getBoundingClientRect().width <= el.closest(".liste").getBoundingClientRect().width,
        remove: el.closest("li").querySelector(".entfernen")?.getBoundingClientRect().width ?? 0,
      }));
      assert.equal(name.text, long, list);
      assert.equal(name.title, long, list);
      assert.equal(name.cut, true, `${list}: the name is cut`);
      assert.equal(name.overflow, "ellipsis", list);
      assert.equal(name.row, true, `${list}: the row stays inside its list`);
      if (list === "#ausListe") assert.ok(name.remove > 0, "the delete button stays visible");
    }
  });

  test("names are shown as text, never as markup", async () => {
    const evil = '<img src=x onerror="window.hit=1">.txt';
    await hostWith({ received: [entry(evil)], outbox: [entry(evil)] });
    await waitForNames(session.page, "empfangListe", [evil]);
    await waitForNames(session.page, "ausListe", [evil]);
    assert.equal(await session.page.evaluate(() => document.querySelectorAll("#empfangListe img, #ausListe img").length), 0);
    assert.equal(await session.page.evaluate(() => window.hit), undefined);
  });

  test("rows carry the arrow drawings and only the outbox has a delete button", async () => {
    await hostWith({ received: [entry("rein.txt")], outbox: [entry("raus.txt")] });
    await session.page.waitForFunction(() => document.querySelectorAll("#empfangListe > li, #ausListe > li").length === 2);
    const arrows = await session.page.$$eval(".liste svg", (svgs) =>
      svgs.map((s) => ({
        box: [s.getBoundingClientRect().width, s.getBoundingClientRect().height],
        viewBox: s.getAttribute("viewBox"),
        stroke: s.getAttribute("stroke"),
        width: s.getAttribute("stroke-width"),
        caps: [s.getAttribute("stroke-linecap"), s.getAttribute("stroke-linejoin"), s.getAttribute("fill")],
        paths: [...s.querySelectorAll("path")].map((p) => p.getAttribute("d")),
        chip: getComputedStyle(s.parentElement).backgroundColor,
      })),
    );
    const common = { box: [18, 18], viewBox: "0 0 24 24", width: "2.6", caps: ["round", "round", "none"] };
    assert.deepEqual(arrows, [
      { ...common, stroke: "#1B1813", paths: ["M12 5L12 19", "M19 12L12 19L5 12"], chip: rgb(PALETTE["--limette"]) },
      { ...common, stroke: "#FFFFFF", paths: ["M12 19L12 5", "M5 12L12 5L19 12"], chip: rgb(PALETTE["--kirsche"]) },
    ]);
    const buttons = await session.page.$$eval(".liste button", (bs) => bs.map((b) => [b.closest("ul").id, b.textContent, b.title]));
    assert.deepEqual(buttons, [["ausListe", "✕", "Entfernen"]]);
  });

  test("the delete path is the name encoded as a URI component", async () => {
    const name = "Bericht #3 & Über ?(1)!.pdf";
    await hostWith({ outbox: [entry(name)] });
    await waitForNames(session.page, "ausListe", [name]);
    const sent = [];
    session.page.route(
      (r) => r.path.startsWith("/outbox/"),
      (route) => {
        sent.push(`${route.request.method} ${route.request.url}`);
        return route.fulfill({ status: 200, body: "entfernt" });
      },
    );
    await session.page.click("#ausListe .entfernen");
    await waitFor(() => sent.length > 0, { what: "the delete request" });
    await settle();
    assert.deepEqual(sent, [`DELETE /outbox/Bericht%20%233%20%26%20%C3%9Cber%20%3F(1)!.pdf`]);
  });
});

describe(`refreshing the lists (${ENGINE})`, () => {
  test("both lists load at once, received first, then every 3000 ms each", async () => {
    let requests;
    await hostWith({ frozen: true, before: async (p) => (requests = recordRequests(p)) });
    // The reachability check (GET /api/pruefung) has a slower timer of its
    // own, the texts card (GET /api/texts) one of its own as well.
    const lists = () =>
      requests.all().filter((r) => r.startsWith("GET /api/") && r !== "GET /api/pruefung" && r !== "GET /api/texts");
    await waitFor(() => lists().length === 2, { what: "the refreshes at load" });
    await settle();
    assert.deepEqual(lists(), ["GET /api/received", "GET /api/outbox"]);

    await session.page.clock.runFor(2900);
    await settle(200);
    assert.equal(lists().length, 2, "nothing before 3000 ms");
    await session.page.clock.runFor(100);
    await waitFor(() => lists().length === 4, { what: "the first timed refreshes" });
    assert.deepEqual(lists().slice(2).sort(), ["GET /api/outbox", "GET /api/received"]);
    await session.page.clock.runFor(6000);
    await waitFor(() => requests.count("GET /api/received") === 4 && requests.count("GET /api/outbox") === 4, {
      what: "two more refreshes of each list",
    });
    await settle();
    assert.equal(lists().length, 8);
  });

  test("a slow refresh does not hold up the next one", async () => {
    let requests;
    const held = [];
    await hostWith({
      frozen: true,
      before: async (p) => {
        requests = recordRequests(p);
        p.route(
          "/api/received",
          (route) => held.push(route),
        );
      },
    });
    await session.page.clock.runFor(6000);
    await waitFor(() => requests.count("GET /api/received") === 3, {
      what: "every tick to start a request while earlier ones hang",
    });
    assert.equal(requests.ended("GET /api/received"), 0);
    for (const route of held) await route.fulfill({ json: [] }).catch(() => {});
  });

  test("empty hints follow the lists, and failed refreshes keep what is shown", async () => {
    let requests;
    const state = await hostWith({ frozen: true, before: async (p) => (requests = recordRequests(p)) });
    const answered = () => requests.ended("GET /api/received") + requests.ended("GET /api/outbox");
    await waitFor(() => answered() === 2, { what: "the refreshes at load" });
    await settle();
    assert.equal(await visible(session.page, "#empfangLeer"), true);
    assert.equal(await visible(session.page, "#ausLeer"), true);

    // One timer period, then both answers handled. A browser may try a GET
    // whose connection dropped once more (firefox does), so "at least".
    const tick = async () => {
      const before = answered();
      await session.page.clock.runFor(3000);
      await waitFor(() => answered() >= before + 2, { what: "both lists refreshed" });
      await settle(150);
    };
    state.received = [entry("da.txt")];
    state.outbox = [entry("raus.txt")];
    await tick();
    assert.deepEqual(await names(session.page, "empfangListe"), ["da.txt"]);
    assert.deepEqual(await names(session.page, "ausListe"), ["raus.txt"]);
    assert.equal(await visible(session.page, "#empfangLeer"), false);
    assert.equal(await visible(session.page, "#ausLeer"), false);

    const failures = [
      ["status 500 with a text body", (route) => route.fulfill({ status: 500, body: "500 Internal Server Error\n" })],
      ["no connection", (route) => route.abort("connectionrefused")],
      ["an object instead of a list", (route) => route.fulfill({ json: { error: "x" } })],
      ["cut-off JSON", (route) => route.fulfill({ contentType: "application/json", body: '[{"name":"a"' })],
    ];
    for (const [what, answer] of failures) {
      state.received = answer;
      state.outbox = answer;
      await tick();
      assert.deepEqual(await names(session.page, "empfangListe"), ["da.txt"], what);
      assert.deepEqual(await names(session.page, "ausListe"), ["raus.txt"], what);
      assert.equal(await status(session.page, "ausStatus").then((s) => s.text), "", `${what}: no message`);
    }

    state.received = [];
    state.outbox = [];
    await tick();
    assert.deepEqual(await names(session.page, "empfangListe"), []);
    assert.equal(await visible(session.page, "#empfangLeer"), true);
    assert.equal(await visible(session.page, "#ausLeer"), true);
  });
});

describe(`reachability hint (${ENGINE})`, () => {
  const vpn = { art: "vpn", text: "Der Weg ins Internet führt über das VPN „wg0“.", rat: "Trenne es." };
  const ufw = { art: "ufw", text: "Die Firewall ufw ist aktiv.", rat: "Freigeben mit: sudo ufw allow Flitzbox" };
  const hint = () =>
    session.page.evaluate(() => {
      const lines = document.querySelectorAll("#qrKarte .qrbefund");
      return { count: lines.length, text: lines[0]?.textContent ?? null, after: lines[0]?.previousElementSibling?.className ?? null };
    });

  test("a finding adds one line under the phone URL; none leaves the card as it was", async () => {
    const state = { befunde: [vpn, ufw] };
    await hostWith({ frozen: true, before: async (p) => fake(p, "/api/pruefung", () => ({ befunde: state.befunde, verkehr: {} })) });
    await session.page.waitForFunction(() => document.querySelector("#qrKarte .qrbefund") !== null);
    assert.deepEqual(await hint(), {
      count: 1,
      text: "⚠ Der Weg ins Internet führt über das VPN „wg0“. Trenne es. (+1 weitere: „flitzbox prüfen“)",
      after: "qrurl",
    });
    const withHint = await session.page.evaluate(() => document.getElementById("qrKarte").children.length);

    state.befunde = [];
    // Step by step: a page's refresh timers fire on the way.
    for (let i = 0; i < 10; i++) await session.page.clock.runFor(3000);
    await session.page.waitForFunction(() => document.querySelector("#qrKarte .qrbefund") === null);
    assert.equal(await session.page.evaluate(() => document.getElementById("qrKarte").children.length), withHint - 1);
  });

  test("a page without findings never gets the line", async () => {
    let requests;
    await hostWith({
      frozen: true,
      before: async (p) => {
        requests = recordRequests(p);
        fake(p, "/api/pruefung", () => ({ befunde: [], verkehr: {} }));
      },
    });
    await waitFor(() => requests.ended("GET /api/pruefung") === 1, { what: "the check at load" });
    await settle();
    assert.deepEqual(await hint(), { count: 0, text: null, after: null });
  });
});

describe(`header cards (${ENGINE})`, () => {
  const darwin = { autostart: false, geraetename: "Mein Rechner", runtime: "darwin", ton: true, zielordner: "/home/u/Downloads" };
  const open = () =>
    session.page.evaluate(() => ({
      qr: !document.getElementById("qrKarte").hidden,
      settings: !document.getElementById("einstKarte").hidden,
    }));

  test("toggle, close each other and close on a click elsewhere; settings load on opening only", async () => {
    let requests;
    await hostWith({ settings: darwin, before: async (p) => (requests = recordRequests(p)) });
    const loads = () => requests.count("GET /api/settings");

    await session.page.click("#qrKnopf");
    assert.deepEqual(await open(), { qr: true, settings: false });
    await session.page.click("#qrKarte .qrtipp");
    assert.deepEqual(await open(), { qr: true, settings: false }, "a click inside the QR card keeps it");
    await session.page.click("#qrKnopf");
    assert.deepEqual(await open(), { qr: false, settings: false });

    await session.page.click("#qrKnopf");
    await session.page.click("#einstKnopf");
    assert.deepEqual(await open(), { qr: false, settings: true }, "settings close the QR card");
    await session.page.waitForFunction(() => document.getElementById("geraetename").value === "Mein Rechner");
    assert.equal(loads(), 1);
    assert.equal(await session.page.inputValue("#zielordner"), "/home/u/Downloads");
    assert.equal(await session.page.isChecked("#ton"), true);

    await session.page.click("#zielordner");
    await session.page.click("#einstKarte h2");
    assert.deepEqual(await open(), { qr: false, settings: true }, "clicks inside the settings card keep it");
    await session.page.press("Escape");
    assert.deepEqual(await open(), { qr: false, settings: true }, "Escape closes nothing");

    await session.page.click("#einstKnopf");
    assert.deepEqual(await open(), { qr: false, settings: false });
    assert.equal(loads(), 1, "closing loads nothing");

    await session.page.click("#einstKnopf");
    // The click returns before the page's fetch reaches the proxy (seen in
    // WebKitGTK), so wait for the load rather than count at once.
    await waitFor(() => loads() === 2, { what: "every opening loads" });
    await session.page.click("#qrKnopf");
    assert.deepEqual(await open(), { qr: true, settings: false }, "the QR button closes the settings");
    assert.equal(loads(), 2);

    await session.page.clickAt(500, 600);
    assert.deepEqual(await open(), { qr: false, settings: false }, "a click on the page closes the QR card");
    await session.page.click("#einstKnopf");
    await session.page.click(".empfang .etikett");
    assert.deepEqual(await open(), { qr: false, settings: false }, "a click on the page closes the settings card");

    await session.page.focus("#qrKnopf");
    await session.page.press("Enter");
    assert.deepEqual(await open(), { qr: true, settings: false }, "keyboard activation acts as a click");
    assert.equal(loads(), 3);
  });

  test("a windows runtime shows the autostart row for good and sends its state last", async () => {
    const state = await hostWith({ settings: { ...darwin, runtime: "windows", autostart: true } });
    await session.page.click("#einstKnopf");
    await session.page.waitForFunction(() => !document.getElementById("autostartZeile").hidden);
    assert.equal(await session.page.isChecked("#autostart"), true);

    const saved = session.page.waitForRequest((r) => r.method === "POST");
    session.page.route(
      "/api/settings",
      (route) => (route.request.method === "POST" ? route.fulfill({ json: {} }) : route.fallback()),
    );
    await session.page.setChecked("#autostart", false);
    await session.page.click("#speichern");
    assert.equal((await saved).body.toString(), JSON.stringify({ zielordner: "/home/u/Downloads", geraetename: "Mein Rechner", ton: true, autostart: false }));
    await waitForStatus(session.page, "einstStatus", TEXT.saved);

    state.settings = darwin;
    await session.page.click("#einstKnopf");
    await session.page.click("#einstKnopf");
    await session.page.waitForFunction(() => document.getElementById("einstStatus").textContent === "");
    assert.equal(await visible(session.page, "#autostartZeile"), true, "a later darwin answer hides nothing");
  });

  test("a failed load says so and keeps the fields", async () => {
    const state = await hostWith({ settings: darwin });
    await session.page.click("#einstKnopf");
    await session.page.waitForFunction(() => document.getElementById("zielordner").value === "/home/u/Downloads");
    await session.page.click("#einstKnopf");

    const failures = [
      ["no connection", (route) => route.abort("connectionrefused")],
      ["a body that is not JSON", (route) => route.fulfill({ status: 200, body: "<html>" })],
    ];
    for (const [what, answer] of failures) {
      state.settings = answer;
      await session.page.click("#einstKnopf");
      const st = await waitForStatus(session.page, "einstStatus", TEXT.loadFailed);
      assert.equal(st.className.includes("err"), true, what);
      assert.equal(st.color, rgb(PALETTE["--kirsche-text"]), what);
      assert.equal(await session.page.inputValue("#zielordner"), "/home/u/Downloads", what);
      await session.page.click("#einstKnopf");
    }

    state.settings = darwin;
    await session.page.click("#einstKnopf");
    const st = await waitForStatus(session.page, "einstStatus", "");
    assert.equal(st.className.includes("err"), false, "a good load clears the failure look");
  });

  test("saving shows progress, then the outcome in its look", async () => {
    await hostWith({ settings: darwin });
    await session.page.click("#einstKnopf");
    await session.page.waitForFunction(() => document.getElementById("geraetename").value === "Mein Rechner");

    const outcomes = [
      ["2xx", (r) => r.fulfill({ status: 204 }), TEXT.saved, "ok", "--moos"],
      ["400 with the reason", (r) => r.fulfill({ status: 400, json: { error: "Zielordner muss ein absoluter Pfad sein." } }), "Zielordner muss ein absoluter Pfad sein.", "err", "--kirsche-text"],
      ["400 with an empty reason", (r) => r.fulfill({ status: 400, json: { error: "" } }), TEXT.saveFailed, "err", "--kirsche-text"],
      ["500 with plain text", (r) => r.fulfill({ status: 500, body: "kaputt\n" }), TEXT.saveFailed, "err", "--kirsche-text"],
      ["no connection", (r) => r.abort("connectionreset"), TEXT.offline, "err", "--kirsche-text"],
    ];
    let pending;
    session.page.route(
      "/api/settings",
      (route) => (route.request.method === "POST" ? (pending = route) : route.fallback()),
    );
    for (const [what, answer, text, look, colour] of outcomes) {
      pending = undefined;
      await session.page.click("#speichern");
      await session.page.waitForFunction(() => document.getElementById("einstStatus").textContent === "Speichere …");
      const during = await status(session.page, "einstStatus");
      assert.equal(during.className, "einststatus status", `${what}: neutral while saving`);
      assert.equal(during.color, rgb(PALETTE["--grau"]), what);
      while (!pending) await settle(20);
      await answer(pending);
      const st = await waitForStatus(session.page, "einstStatus", text);
      assert.ok(st.className.split(" ").includes(look), `${what}: ${st.className}`);
      assert.equal(st.color, rgb(PALETTE[colour]), what);
    }
  });
});

describe(`drop zone and outbox upload (${ENGINE})`, () => {
  test("a click, Enter and Space open the file chooser; other keys do not", async () => {
    await hostWith();
    const opened = async () => (await session.page.choosers()).length;
    for (const [n, how] of ["click", "Enter", "Space"].entries()) {
      if (how === "click") await session.page.click("#zone");
      else {
        await session.page.focus("#zone");
        await session.page.press(how);
      }
      await waitFor(async () => (await opened()) === n + 1, { timeout: 3000, what: `the chooser after ${how}` });
    }
    assert.deepEqual(await session.page.choosers(), Array(3).fill({ id: "wahl", multiple: true }));

    for (const key of ["a", "Tab", "Escape"]) {
      await session.page.focus("#zone");
      await session.page.press(key);
    }
    await settle(300);
    assert.equal(await opened(), 3);

    const prevented = await session.page.$eval("#zone", (zone) =>
      ["Enter", " ", "x"].map((key) => !zone.dispatchEvent(new KeyboardEvent("keydown", { key, cancelable: true, bubbles: true }))),
    );
    assert.deepEqual(prevented, [true, true, false], "default cancelled for Enter and Space only");
  });

  test("dragging gives the zone its look and a drop uploads the files", async () => {
    await hostWith();
    const result = await session.page.$eval("#zone", (zone) => {
      const dt = new DataTransfer();
      dt.items.add(new File(["eins"], "gezogen-1.txt"));
      dt.items.add(new File(["zwei"], "gezogen-2.txt"));
      const fire = (type) => !zone.dispatchEvent(new DragEvent(type, { dataTransfer: dt, cancelable: true, bubbles: true }));
      const steps = {};
      steps.overPrevented = fire("dragover");
      steps.overLook = zone.classList.contains("over");
      fire("dragleave");
      steps.leftLook = zone.classList.contains("over");
      fire("dragover");
      steps.dropPrevented = fire("drop");
      steps.dropLook = zone.classList.contains("over");
      return steps;
    });
    assert.deepEqual(result, { overPrevented: true, overLook: true, leftLook: false, dropPrevented: true, dropLook: false });
    await waitForStatus(session.page, "ausStatus", TEXT.okTwo);
    assert.deepEqual(sentForms(session.page, "/outbox"), [[["files", "gezogen-1.txt", 4], ["files", "gezogen-2.txt", 4]]]);
  });

  test("drag-over look uses the accent border and tinted background", async () => {
    await hostWith();
    const look = await session.page.$eval("#zone", (zone) => {
      zone.style.transition = "none";
      const before = getComputedStyle(zone);
      const idle = [before.borderTopColor, before.backgroundColor, before.borderTopStyle];
      zone.classList.add("over");
      const after = getComputedStyle(zone);
      return { idle, over: [after.borderTopColor, after.backgroundColor] };
    });
    assert.deepEqual(look, {
      idle: [rgb(PALETTE["--tinte"]), rgb(PALETTE["--karte"]), "dashed"],
      over: [rgb(PALETTE["--kirsche"]), rgb("#FDEBE2")],
    });
  });

  test("progress shows while an upload runs; a refusal is reported and refreshes the list", async () => {
    let requests;
    await hostWith({ frozen: true, before: async (p) => (requests = recordRequests(p)) });
    await waitFor(() => requests.ended("GET /api/outbox") === 1, { what: "the outbox list at load" });
    let pending;
    session.page.route(
      "/outbox",
      (route) => (pending = route),
    );
    await session.page.setInputFiles("#wahl", [file("gross.bin", "z".repeat(200000))]);
    const during = await waitForStatus(session.page, "ausStatus", TEXT.sending);
    assert.equal(during.className, "ausstatus status");
    assert.equal(await visible(session.page, "#balken"), true);
    while (!pending) await settle(20);
    const listsBefore = requests.count("GET /api/outbox");

    await pending.fulfill({ status: 500, body: "Speicherfehler\n" });
    const st = await waitForStatus(session.page, "ausStatus", TEXT.uploadFailed);
    assert.ok(st.className.split(" ").includes("err"));
    assert.equal(st.color, rgb(PALETTE["--kirsche-text"]));
    assert.equal(await visible(session.page, "#balken"), false);
    assert.equal(await session.page.$eval("#wahl", (el) => el.files.length), 0, "input cleared");
    await waitFor(() => requests.count("GET /api/outbox") === listsBefore + 1, { what: "the list refreshed at once" });
  });

  test("an upload without a connection says so and keeps the selection", async () => {
    let requests;
    await hostWith({ frozen: true, before: async (p) => (requests = recordRequests(p)) });
    await waitFor(() => requests.ended("GET /api/outbox") === 1, { what: "the outbox list at load" });
    session.page.route(
      "/outbox",
      (route) => route.abort("connectionreset"),
    );
    const listsBefore = requests.count("GET /api/outbox");
    await session.page.setInputFiles("#wahl", [file("eins.txt", "1"), file("zwei.txt", "2")]);
    const st = await waitForStatus(session.page, "ausStatus", TEXT.offline);
    assert.ok(st.className.split(" ").includes("err"));
    assert.equal(await visible(session.page, "#balken"), false);
    assert.equal(await session.page.$eval("#wahl", (el) => el.files.length), 2, "selection kept");
    await settle(200);
    assert.equal(requests.count("GET /api/outbox"), listsBefore, "no refresh after a network failure");
  });

  test("a delete without a connection is reported and the list refreshed", async () => {
    let requests;
    await hostWith({ outbox: [entry("x.txt")], frozen: true, before: async (p) => (requests = recordRequests(p)) });
    await waitForNames(session.page, "ausListe", ["x.txt"]);
    session.page.route(
      (r) => r.path.startsWith("/outbox/"),
      (route) => route.abort("connectionrefused"),
    );
    await session.page.click("#ausListe .entfernen");
    await waitForStatus(session.page, "ausStatus", TEXT.deleteFailed);
    await waitFor(() => requests.count("GET /api/outbox") === 2, { what: "the list refreshed after the failed delete" });
  });
});

describe(`phone address that follows the program (${ENGINE})`, () => {
  const shown = () =>
    session.page.evaluate(() => ({
      url: document.querySelector("#qrKarte .qrurl").textContent,
      warning: document.getElementById("adresseWarnung")?.textContent ?? null,
      qr: document.querySelector("#qrKarte img").getAttribute("src"),
    }));

  test("a loopback URL keeps its warning until the address moves; then URL and QR code follow", async () => {
    const state = { handyUrl: null };
    await hostWith({
      frozen: true,
      before: async (p) =>
        fake(p, "/api/pruefung", () => ({ befunde: [], verkehr: {}, ...(state.handyUrl ? { handyUrl: state.handyUrl } : {}) })),
    });
    // The program in the test's namespace has no LAN: its URL is loopback.
    assert.deepEqual(await shown(), {
      url: "http://127.0.0.1:5757",
      warning: "⚠ Diese Adresse erreicht nur dieser Rechner, kein Handy. Sobald ein Netz da ist, steht hier die richtige.",
      qr: "/qr",
    });
    // No finding meanwhile does not take the warning away.
    for (let i = 0; i < 3; i++) await session.page.clock.runFor(3000);
    await settle();
    assert.notEqual((await shown()).warning, null);

    state.handyUrl = "http://10.77.0.1:5757";
    for (let i = 0; i < 3; i++) await session.page.clock.runFor(3000);
    await session.page.waitForFunction(() => document.getElementById("adresseWarnung") === null);
    const now = await shown();
    assert.equal(now.url, "http://10.77.0.1:5757");
    assert.match(now.qr, /^\/qr\?t=\d+$/);
  });
});
