// Shared pieces of the browser tests: the real program with its own HOME and
// XDG folders, and the lifecycle of a test file (browserSession). The
// browsers are in driver.mjs, whose head shows a test file's set-up.
//
// The program announces itself by multicast on every interface, so
// startFlitz refuses to run outside a private network namespace
// (tests/in-netns.sh, which `make browser` and run.sh use).
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before } from "node:test";
import { fileURLToPath } from "node:url";

import { ENGINE, kWaitMs, launchBrowser, poll } from "./driver.mjs";

export { launchBrowser };

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PORT = 5757;
export const BASE = `http://127.0.0.1:${PORT}`;
export const ARTIFACTS = path.join(ROOT, "tests", "artifacts");

export function binaryPath() {
  return path.resolve(process.env.FLITZBOX_BIN || path.join(ROOT, "build", "flitzbox"));
}

export function inPrivateNetns() {
  if (process.env.FLITZBOX_IN_NETNS === "1") return true;
  try {
    return fs.readlinkSync("/proc/self/ns/net") !== fs.readlinkSync("/proc/1/ns/net");
  } catch {
    return false;
  }
}

export function portOpen(port = PORT, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    const done = (open) => {
      socket.destroy();
      resolve(open);
    };
    socket.setTimeout(200, () => done(false));
    socket.once("connect", () => done(true));
    socket.once("error", () => done(false));
  });
}

// Starts the program. `config` (an object) is written as its config.json
// before the start; keys not given keep the program's defaults.
export async function startFlitz({ config, env = {}, timeoutMs = 10000 } = {}) {
  if (!inPrivateNetns()) {
    throw new Error("run the browser tests through tests/in-netns.sh");
  }
  if (await portOpen()) throw new Error(`port ${PORT} is still taken by an earlier run`);

  const root = fs.mkdtempSync(path.join(os.tmpdir(), "flitz-browser-"));
  const home = path.join(root, "home");
  const configHome = path.join(root, "xdg-config");
  const cacheHome = path.join(root, "xdg-cache");
  const downloads = path.join(home, "Downloads");
  for (const dir of [home, configHome, cacheHome, downloads]) fs.mkdirSync(dir, { recursive: true });
  if (config) {
    const dir = path.join(configHome, "Flitzbox");
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(config));
  }

  const logPath = path.join(root, "flitzbox.log");
  const logFd = fs.openSync(logPath, "w");
  const child = spawn(binaryPath(), [], {
    cwd: root,
    env: {
      PATH: process.env.PATH || "/usr/bin:/bin",
      HOME: home,
      XDG_CONFIG_HOME: configHome,
      XDG_CACHE_HOME: cacheHome,
      FLITZBOX_LEISE: "1",
      LANG: "C.UTF-8",
      TZ: process.env.TZ || "UTC",
      ...env,
    },
    stdio: ["ignore", logFd, logFd],
  });
  fs.closeSync(logFd);
  let exitCode = null;
  const exited = once(child, "exit").then(([code, signal]) => {
    exitCode = code ?? signal;
  });

  const log = () => {
    try {
      return fs.readFileSync(logPath, "utf8");
    } catch {
      return "";
    }
  };

  const flitz = {
    base: BASE,
    root,
    home,
    downloads,
    outbox: path.join(cacheHome, "Flitzbox"),
    configFile: path.join(configHome, "Flitzbox", "config.json"),
    log,
    // Files in a folder, sorted, without the folder.
    list: (dir = downloads) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []),
    running: () => exitCode === null,
    async stop({ keepFiles = false } = {}) {
      if (exitCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
        await exited;
        clearTimeout(timer);
      }
      await poll(async () => !(await portOpen()), { timeout: 5000, every: 50 }).catch(() => {});
      if (!keepFiles) fs.rmSync(root, { recursive: true, force: true });
      return exitCode;
    },
  };

  const listening = () => {
    if (exitCode !== null) throw new Error(`flitzbox exited with ${exitCode}: ${log()}`);
    return portOpen();
  };
  try {
    await poll(listening, { timeout: timeoutMs, every: 20 });
  } catch (err) {
    if (exitCode !== null) throw err;
    await flitz.stop({ keepFiles: true });
    throw new Error(`flitzbox did not start listening: ${log()}`);
  }
  return flitz;
}

// Where a screenshot goes; the engine's name comes first.
// The eight named colours every page declares, and how a computed style
// spells one.
export const PALETTE = {
  "--creme": "#FBF3E4",
  "--karte": "#FFFDEE",
  "--kirsche": "#E8541F",
  "--kirsche-text": "#C23E10",
  "--limette": "#C6E14B",
  "--tinte": "#1B1813",
  "--grau": "#6E6A62",
  "--moos": "#587703",
};

export const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

export function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, `${ENGINE}-${name}`);
}

// Polls fn until it returns a truthy value; returns that value.
export function waitFor(fn, { timeoutMs = kWaitMs, what = "condition" } = {}) {
  return poll(fn, { timeout: timeoutMs, what });
}

// The lifecycle every test file shares: one browser for the file; each
// test's page is closed after it. `startShared` starts one program for the
// whole file; without it a test starts its own into session.flitz and it is
// stopped after that test, so no test sees another's files.
export function browserSession({ launch = {}, startShared } = {}) {
  const session = { browser: undefined, flitz: undefined, page: undefined };
  before(async () => {
    session.browser = await launchBrowser(launch);
    if (startShared) session.flitz = await startShared();
  });
  after(async () => {
    await session.browser?.close();
    if (startShared) await session.flitz?.stop();
  });
  afterEach(async () => {
    await session.page?.close();
    session.page = undefined;
    if (!startShared) {
      await session.flitz?.stop();
      session.flitz = undefined;
    }
  });
  return session;
}
