// One small page API over three browser engines, so that every test is
// written once and runs in each:
//   chromium  Debian's chromium through playwright-core (CDP)
//   firefox   Debian's firefox-esr through puppeteer-core (WebDriver BiDi)
//   webkit    WebKitGTK's MiniBrowser through WebKitWebDriver and
//             selenium-webdriver (WebDriver classic; needs an X display,
//             run.sh starts Xvfb)
// run.sh runs every test file once per engine with FLITZBOX_ENGINE set.
//
// A new test file, set up as the test files here are (harness.mjs starts
// the program and holds the browser of the file):
//
//   import assert from "node:assert/strict";
//   import { describe, test } from "node:test";
//
//   import { ENGINE, only } from "./driver.mjs";
//   import { browserSession, startFlitz, waitFor } from "./harness.mjs";
//
//   // One browser for the file; each test's page and program go after it.
//   const session = browserSession();
//
//   describe(`pickup page (${ENGINE})`, () => {
//     test("shows its title", async () => {
//       session.flitz = await startFlitz({ config: { ton: false } });
//       session.page = await session.browser.newPage({ width: 390, height: 844, phone: true });
//       await session.page.goto("/abholen");  // through the page's own proxy
//       assert.equal(await session.page.title(), "…");
//       await waitFor(() => session.flitz.list().length === 0, { what: "an empty folder" });
//     });
//     // An engine that cannot do a step: the reason goes into the name.
//     only(["chromium", "firefox"], "WebDriver classic cannot synthesise X", "does X", async () => { … });
//   });
//
// Every page talks to the program through a proxy of its own (proxy.mjs):
// page.route / page.requests / page.addInitScript work the same in every
// engine. page.evaluate takes a function that runs in the page; it must not
// use variables of the test (pass them as the argument) and its result
// crosses as JSON (undefined stays undefined).
//
// The engine-dependent part is small: each engine launches its browser and
// opens pages of a size, and each of its pages does the few things of the
// interface below (EnginePage) its own way. Page holds one such engine page
// and builds everything else on evaluate.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { startProxy } from "./proxy.mjs";

export const ENGINES = ["chromium", "firefox", "webkit"];

// How long a wait for something the page should show may take before the
// test fails. Generous: the program runs under AddressSanitizer, and a
// loaded CI machine stretches an upload's round trip well past a second;
// a passing wait returns as soon as its condition holds.
export const kWaitMs = 15000;
export const ENGINE = process.env.FLITZBOX_ENGINE || "chromium";
if (!ENGINES.includes(ENGINE)) throw new Error(`FLITZBOX_ENGINE must be one of ${ENGINES.join(", ")}`);

// What an engine's driver can do beyond the common set.
export const CAN = {
  // A time zone per page; WebKitGTK takes one per browser, at launch.
  pageTimezone: ENGINE !== "webkit",
  // A download a click starts, saved where the test can read it
  // (page.download). WebDriver classic has no hold of downloads, and
  // MiniBrowser would save into the real home folder.
  download: ENGINE !== "webkit",
};

// A test that runs in some engines only; the others show it skipped with
// the reason in its name.
export function only(engines, reason, name, fn) {
  if (engines.includes(ENGINE)) return test(name, fn);
  return test(`${name} [skipped in ${ENGINE}: ${reason}]`, { skip: reason }, fn);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks fn (sync or async) every `every` ms until it returns a truthy value,
// and returns that value; after `timeout` ms it throws, naming `what` (a
// text, or a function that gives one at that moment).
export async function poll(fn, { timeout = kWaitMs, every = 25, what = "a condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await sleep(every);
  }
}

// Headless chromium needs these to stay off the network: without them it
// dials out at every start for update and sync hosts.
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Launches the engine of this run. `timezone` (an IANA name) sets the zone
// the whole browser runs in.
//
// browser.newPage({ width, height, phone, timezone }): a fresh page whose
// viewport is width × height CSS pixels. `phone` asks for a phone's touch
// screen at device scale 2 where the engine can (chromium: touch, scale and
// a mobile viewport; firefox: scale only; webkit: neither). `timezone` needs
// CAN.pageTimezone.
export async function launchBrowser({ timezone } = {}) {
  const env = { ...process.env, ...(timezone ? { TZ: timezone } : {}) };
  const browser =
    ENGINE === "chromium" ? await launchChromium(env) : ENGINE === "firefox" ? await launchFirefox(env) : await launchWebKit(env, timezone);
  // Pages a failed test left open are closed with the browser: their
  // proxies would keep the test process alive.
  const pages = new Set();
  return {
    engine: browser.engine,
    async newPage({ width = 1060, height = 720, phone = false, timezone } = {}) {
      const engine = await browser.newPage({ width, height, phone, timezone });
      const page = new Page(await startProxy(), { width, height }, engine, () => pages.delete(page));
      pages.add(page);
      return page;
    },
    async close() {
      for (const page of [...pages]) await page.close();
      await browser.close();
    },
  };
}

// ---------------------------------------------------------------------------
// The common page: everything above the engine's primitives.

// An in-page expression that yields the JSON of fn(arg), "u" for undefined.
function call(fn, arg, prefix = "") {
  return `Promise.resolve((${fn.toString()})(${prefix}${JSON.stringify(arg ?? null)})).then(v => v === undefined ? "u" : JSON.stringify(v))`;
}

// EnginePage: what every engine's page does its own way (an engine's
// newPage returns one); Page calls nothing else of the engine.
//
//   goto(url)                        navigates
//   evaluate(expression)             the value of a JavaScript expression
//                                    (call() below makes it a JSON text)
//   click(selector)                  a real click on the element
//   clickAt(x, y)                    a real click at viewport coordinates
//   press(key)                       a real key press ("Enter", "Escape",
//                                    "Space", "Tab" or a character)
//   fill(selector, text)             types into the focused, selected field
//   setFiles(selector, paths)        picks files in an input[type=file]
//   screenshot(file, { fullPage })   writes a PNG
//   download(selector, timeout)      clicks and returns { name, bytes } of
//                                    the download (only with CAN.download)
//   close()
class Page {
  constructor(proxy, size, engine, onClose = () => {}) {
    this.proxy = proxy;
    this.base = proxy.base;
    this.size = size;
    this.requests = proxy.requests;
    this.clock = { runFor: (ms) => this.evaluate((t) => window.__testClock.runFor(t), ms) };
    this.engine = engine;
    this.onClose = onClose;
    // Folders of picked files: the browser reads a file when it sends it,
    // not when it is picked, so they go with the page.
    this.pickDirs = [];
  }

  // A real click on the element of `selector`. The host page re-renders its
  // lists every 3 s; an element replaced between the driver finding it and
  // clicking it is looked up again, as a user's next click would find it.
  async click(selector) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.engine.click(selector);
      } catch (err) {
        if (attempt === 3 || !/detached|stale/i.test(String(err?.message ?? err))) throw err;
      }
    }
  }

  // A picture of the viewport (fullPage: of the whole document, where the
  // engine can). Two animation frames first: WebKitGTK takes its picture
  // from the last frame it drew, which may predate the latest change.
  async screenshot(file, options) {
    await this.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    return this.engine.screenshot(file, options);
  }

  // A real click at viewport coordinates (CSS pixels).
  clickAt(x, y) {
    return this.engine.clickAt(x, y);
  }

  // A real key press: "Enter", "Escape", "Space", "Tab" or a character.
  press(key) {
    return this.engine.press(key);
  }

  // Navigates to a path of the program (through this page's proxy).
  goto(pathname) {
    return this.engine.goto(this.base + pathname);
  }

  async evaluate(fn, arg) {
    const text = await this.engine.evaluate(call(fn, arg));
    return text === "u" ? undefined : JSON.parse(text);
  }

  $eval(selector, fn, arg) {
    const wrapped = `(([s, a]) => { const el = document.querySelector(s); if (!el) throw new Error("no element " + s); return (${fn})(el, a); })`;
    return this.evaluate(wrapped, [selector, arg ?? null]);
  }

  $$eval(selector, fn, arg) {
    const wrapped = `(([s, a]) => (${fn})([...document.querySelectorAll(s)], a))`;
    return this.evaluate(wrapped, [selector, arg ?? null]);
  }

  waitForFunction(fn, arg, { timeout = kWaitMs } = {}) {
    return poll(() => this.evaluate(fn, arg), { timeout, what: fn.toString().slice(0, 200) });
  }

  // Waits for a request the proxy saw; `answered` also waits for its status.
  waitForRequest(predicate, { timeout = kWaitMs, answered = false } = {}) {
    const seen = this.requests.length;
    return poll(
      () => {
        const r = this.requests.slice(seen).find(predicate);
        return r && (!answered || r.status !== undefined) ? r : undefined;
      },
      { timeout, every: 20, what: "a request" },
    );
  }

  route(match, handler) {
    this.proxy.route(match, handler);
  }

  unroute(match) {
    this.proxy.unroute(match);
  }

  // Runs source (a function or a string) in every document before the
  // page's own scripts. Call before goto.
  addInitScript(source, arg) {
    this.proxy.addInitScript(typeof source === "function" ? `(${source})(${JSON.stringify(arg ?? null)});` : source);
  }

  // Replaces the page's timers with a clock that stands still until
  // page.clock.runFor(ms) lets time pass; requests are not affected.
  installClock() {
    this.addInitScript(fakeTimers);
  }

  // Clicks on input[type=file] open no dialog; they are counted instead, so
  // a test sees "the chooser would open" the same way in every engine.
  catchFileChoosers() {
    this.addInitScript(() => {
      window.__choosers = [];
      const click = HTMLInputElement.prototype.click;
      HTMLInputElement.prototype.click = function () {
        if (this.type === "file") window.__choosers.push({ id: this.id, multiple: this.multiple });
        else click.call(this);
      };
    });
  }

  choosers() {
    return this.evaluate(() => window.__choosers);
  }

  textContent(selector) {
    return this.$eval(selector, (el) => el.textContent);
  }

  inputValue(selector) {
    return this.$eval(selector, (el) => el.value);
  }

  isChecked(selector) {
    return this.$eval(selector, (el) => el.checked);
  }

  isVisible(selector) {
    return this.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      return !el.hidden && getComputedStyle(el).display !== "none" && r.width > 0 && r.height > 0;
    });
  }

  title() {
    return this.evaluate(() => document.title);
  }

  content() {
    return this.evaluate(() => document.documentElement.outerHTML);
  }

  focus(selector) {
    return this.$eval(selector, (el) => el.focus());
  }

  // Clicks `target` inside the first of `rows` whose `label` element has
  // exactly the text `text` (a row picked by what it shows).
  async clickIn(rows, label, text, target) {
    await this.$$eval(
      rows,
      (els, [l, t, g]) => {
        for (const el of document.querySelectorAll("[data-test-hit]")) el.removeAttribute("data-test-hit");
        const row = els.find((el) => el.querySelector(l)?.textContent === t);
        if (!row) throw new Error("no row showing " + t);
        row.querySelector(g).setAttribute("data-test-hit", "");
      },
      [label, text, target],
    );
    await this.click("[data-test-hit]");
  }

  async fill(selector, text) {
    await this.$eval(selector, (el) => {
      el.focus();
      el.select();
    });
    await this.engine.fill(selector, text);
  }

  async setChecked(selector, want) {
    if ((await this.isChecked(selector)) !== want) await this.click(selector);
  }

  // files: [{ name, buffer }] (written to a temporary folder under their
  // names) or paths of files on disk. Set through the driver, as a user's
  // pick would be.
  async setInputFiles(selector, files) {
    const list = Array.isArray(files) ? files : [files];
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "flitz-pick-"));
    this.pickDirs.push(dir);
    const paths = list.map((f, i) => {
      if (typeof f === "string") return f;
      const sub = path.join(dir, String(i));
      fs.mkdirSync(sub);
      const p = path.join(sub, f.name);
      fs.writeFileSync(p, f.buffer);
      return p;
    });
    await this.engine.setFiles(selector, paths);
  }

  // Clicks the element of `selector` and waits for the download it starts:
  // { name: the file name the browser chose, bytes: a Buffer }. Needs
  // CAN.download.
  download(selector, { timeout = 10000 } = {}) {
    if (!this.engine.download) throw new Error(`${ENGINE}: the driver cannot save downloads`);
    return this.engine.download(selector, timeout);
  }

  async close() {
    this.onClose();
    await this.engine.close().catch(() => {});
    await this.proxy.close();
    for (const d of this.pickDirs) fs.rmSync(d, { recursive: true, force: true });
  }
}

// Timers that run only when the test says so; see Page.installClock.
const fakeTimers = `(() => {
  let now = 0, nextId = 1;
  const timers = new Map();
  const add = (fn, ms, args, repeat) => {
    const id = nextId++;
    const d = Math.max(0, Number(ms) || 0);
    timers.set(id, { fn, at: now + d, every: repeat ? Math.max(1, d) : 0, args });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  window.__testClock = {
    runFor(ms) {
      const end = now + ms;
      for (;;) {
        let id = 0, t = null;
        for (const [i, x] of timers) if (x.at <= end && (!t || x.at < t.at)) { id = i; t = x; }
        if (!t) break;
        now = t.at;
        if (t.every) t.at += t.every; else timers.delete(id);
        try { typeof t.fn === "function" ? t.fn(...t.args) : (0, eval)(t.fn); } catch (e) { console.error(e); }
      }
      now = end;
    },
  };
})();`;

// ---------------------------------------------------------------------------
// chromium

async function launchChromium(env) {
  const { chromium } = await import("playwright-core");
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    env,
  });
  return {
    engine: "chromium",
    async newPage({ width, height, phone, timezone }) {
      const context = await browser.newContext({
        viewport: { width, height },
        locale: "de-DE",
        timezoneId: timezone,
        ...(phone ? { deviceScaleFactor: 2, isMobile: true, hasTouch: true } : {}),
      });
      const pw = await context.newPage();
      return {
        goto: (url) => pw.goto(url),
        evaluate: (expr) => pw.evaluate(expr),
        click: (sel) => pw.click(sel),
        clickAt: (x, y) => pw.mouse.click(x, y),
        press: (key) => pw.keyboard.press(key),
        fill: (sel, text) => pw.fill(sel, text),
        setFiles: (sel, paths) => pw.setInputFiles(sel, paths),
        screenshot: (file, { fullPage = false } = {}) => pw.screenshot({ path: file, fullPage }),
        async download(sel, timeout) {
          const [download] = await Promise.all([pw.waitForEvent("download", { timeout }), pw.click(sel)]);
          const saved = await download.path();
          const result = { name: download.suggestedFilename(), bytes: fs.readFileSync(saved) };
          await download.delete();
          return result;
        },
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}

// ---------------------------------------------------------------------------
// firefox

async function launchFirefox(env) {
  const puppeteer = (await import("puppeteer-core")).default;
  // Puppeteer's BiDi side has no download behaviour; these preferences make
  // Firefox save every download into a folder of this run without asking.
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), "flitz-firefox-downloads-"));
  const browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: process.env.FIREFOX || "/usr/bin/firefox-esr",
    headless: true,
    env,
    extraPrefsFirefox: {
      "intl.accept_languages": "de-DE, de",
      // A machine without a route: no captive-portal or telemetry probes.
      "network.captive-portal-service.enabled": false,
      "network.connectivity-service.enabled": false,
      "browser.download.dir": downloads,
      "browser.download.folderList": 2,
      "browser.download.useDownloadDir": true,
      "browser.download.always_ask_before_handling_new_types": false,
      "browser.download.start_downloads_in_tmp_dir": false,
    },
  });
  return {
    engine: "firefox",
    async newPage({ width, height, phone, timezone }) {
      const context = await browser.createBrowserContext();
      const pp = await context.newPage();
      if (timezone) await pp.emulateTimezone(timezone);
      await pp.setViewport({ width, height, deviceScaleFactor: phone ? 2 : 1 });
      return {
        goto: (url) => pp.goto(url),
        evaluate: (expr) => pp.evaluate(expr),
        click: (sel) => pp.click(sel),
        clickAt: (x, y) => pp.mouse.click(x, y),
        press: (key) => pp.keyboard.press(key === "Space" ? " " : key),
        fill: (sel, text) => pp.type(sel, text),
        async setFiles(sel, paths) {
          const input = await pp.$(sel);
          await input.uploadFile(...paths);
        },
        screenshot: (file, { fullPage = false } = {}) => pp.screenshot({ path: file, fullPage }),
        async download(sel, timeout) {
          const before = new Set(fs.readdirSync(downloads));
          await pp.click(sel);
          // Firefox first makes an empty file of the final name, writes into
          // a ".part" twin and renames that over it at the end. Done when the
          // twin was seen and is gone, or (a download too quick to catch) the
          // file has stayed as it is for a second without a twin.
          let sawPart = false;
          let last = null;
          let now = [];
          return poll(
            () => {
              now = fs.readdirSync(downloads);
              const name = now.find((n) => !before.has(n) && !n.endsWith(".part"));
              const part = name && now.includes(name + ".part");
              sawPart ||= part;
              if (!name || part) return undefined;
              const file = path.join(downloads, name);
              const size = fs.statSync(file).size;
              if (last?.size !== size) last = { size, since: Date.now() };
              if (!sawPart && Date.now() - last.since < 1000) return undefined;
              const result = { name, bytes: fs.readFileSync(file) };
              fs.rmSync(file);
              return result;
            },
            { timeout, every: 50, what: () => `a download in ${timeout} ms: ${now.join(", ")}` },
          );
        },
        close: () => context.close(),
      };
    },
    async close() {
      await browser.close();
      fs.rmSync(downloads, { recursive: true, force: true });
    },
  };
}

// ---------------------------------------------------------------------------
// webkit

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function miniBrowser() {
  if (process.env.MINIBROWSER) return process.env.MINIBROWSER;
  const lib = "/usr/lib";
  for (const dir of fs.readdirSync(lib)) {
    for (const api of ["webkit2gtk-4.1", "webkit2gtk-4.0", "webkitgtk-6.0"]) {
      const p = path.join(lib, dir, api, "MiniBrowser");
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error("no MiniBrowser found; install webkit2gtk-driver");
}

async function launchWebKit(env, timezone) {
  if (!process.env.DISPLAY) throw new Error("WebKitGTK needs an X display (run.sh starts Xvfb)");
  const { Builder, By, Key } = await import("selenium-webdriver");
  const port = await freePort();
  // MiniBrowser's toolbar keeps its window at least 447 px wide; a GTK style
  // sheet of its own shrinks the toolbar so that a phone's 390 px fit. Only
  // the configuration folder moves: with the cache folder moved too, mesa
  // finds no shader cache and WebKit's screenshots come out blank.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "flitz-webkit-"));
  fs.mkdirSync(path.join(home, "gtk-3.0"));
  fs.writeFileSync(
    path.join(home, "gtk-3.0", "gtk.css"),
    "entry, button, toolbar, toolbutton, headerbar, label, image { font-size: 1px; min-width: 0; min-height: 0; padding: 0; margin: 0; border-width: 0; -gtk-icon-transform: scale(0.1); }\n",
  );
  const server = spawn(process.env.WEBKIT_WEBDRIVER || "WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: { ...env, XDG_CONFIG_HOME: home, LANGUAGE: "de_DE" },
    stdio: ["ignore", "ignore", "inherit"],
  });
  try {
    await poll(async () => (await fetch(`http://127.0.0.1:${port}/status`).catch(() => null))?.ok, {
      timeout: 10000,
      every: 50,
      what: "WebKitWebDriver to start",
    });
  } catch (err) {
    server.kill();
    throw err;
  }
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: "MiniBrowser",
      "webkitgtk:browserOptions": {
        binary: miniBrowser(),
        args: ["--automation", ...(timezone ? [`--time-zone=${timezone}`] : [])],
      },
    })
    .build();
  const keys = { Enter: Key.ENTER, Escape: Key.ESCAPE, Space: Key.SPACE, Tab: Key.TAB };
  let open = null;

  return {
    engine: "webkit",
    // One window for the whole browser: MiniBrowser's windows share one
    // profile anyway, and every page gets its own origin through its proxy.
    async newPage({ width, height }) {
      if (open) throw new Error("webkit: close the previous page first");
      await driver.get("about:blank");
      // The window's outer size includes its frame, and the window manager
      // answers late: set, measure, correct until the viewport fits.
      let [w, h] = [width, height];
      for (let i = 0; i < 5; i++) {
        await driver.manage().window().setRect({ width: w, height: h });
        await sleep(100);
        const [iw, ih] = await driver.executeScript("return [innerWidth, innerHeight]");
        if (iw === width && ih === height) break;
        [w, h] = [Math.max(100, w + width - iw), Math.max(100, h + height - ih)];
      }
      open = {
        goto: (url) => driver.get(url),
        evaluate: (expr) => driver.executeScript(`return ${expr}`),
        click: async (sel) => (await driver.findElement(By.css(sel))).click(),
        clickAt: (x, y) => driver.actions().move({ x: Math.round(x), y: Math.round(y), origin: "viewport" }).click().perform(),
        press: (key) => driver.actions().sendKeys(keys[key] ?? key).perform(),
        fill: async (sel, text) => {
          const el = await driver.findElement(By.css(sel));
          await el.clear();
          await el.sendKeys(text);
        },
        setFiles: async (sel, paths) => (await driver.findElement(By.css(sel))).sendKeys(paths.join("\n")),
        async screenshot(file) {
          fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
        },
        close: async () => {
          open = null;
          await driver.get("about:blank");
        },
      };
      return open;
    },
    async close() {
      await driver.quit().catch(() => {});
      server.kill();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}
