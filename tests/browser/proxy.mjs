// A loopback HTTP proxy in front of the program, one per test page. It gives
// every engine the same means to see and steer the page's traffic, which the
// three automation protocols do not share: WebDriver classic (WebKitGTK) has
// no request interception and no scripts that run before the page's own.
//
//   - records every request (method, path, headers, body, status, ended);
//   - answers, holds or drops requests through routes (newest route first);
//   - injects init scripts at the top of every HTML document it passes on.
//
// Requests a route passes on go to the program unchanged except for Host,
// Origin and Referer, which name the program's own address so that its
// origin check sees what a browser talking to it directly would send.
// Every answer carries "Connection: close": a browser retries a request whose
// reused keep-alive connection drops, which would turn one dropped request
// into two.
import http from "node:http";

const UPSTREAM = { host: "127.0.0.1", port: 5757 };

export async function startProxy({ upstream = UPSTREAM } = {}) {
  const routes = [];
  const initScripts = [];
  const requests = [];
  const listeners = new Set();
  const upstreamBase = `http://${upstream.host}:${upstream.port}`;
  const sockets = new Set();

  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const record = {
      method: req.method,
      path: new URL(req.url, "http://x").pathname,
      url: req.url,
      headers: { ...req.headers },
      body: Buffer.concat(chunks),
      status: undefined,
      ended: false,
    };
    requests.push(record);
    for (const l of listeners) l(record);
    res.on("close", () => (record.ended = true));

    const finish = (status, headers, body) => {
      if (res.destroyed || res.headersSent) return;
      record.status = status;
      res.writeHead(status, { ...headers, "content-length": body.length, connection: "close" });
      res.end(body);
    };
    const forward = () =>
      new Promise((resolve) => {
        const headers = { ...req.headers, host: `${upstream.host}:${upstream.port}` };
        const base = `http://${req.headers.host}`;
        for (const h of ["origin", "referer"]) {
          if (headers[h]?.startsWith(base)) headers[h] = upstreamBase + headers[h].slice(base.length);
        }
        delete headers.connection;
        headers["content-length"] = String(record.body.length);
        delete headers["transfer-encoding"];
        const up = http.request({ ...upstream, method: req.method, path: req.url, headers }, async (upRes) => {
          const parts = [];
          for await (const c of upRes) parts.push(c);
          let body = Buffer.concat(parts);
          const out = { ...upRes.headers };
          delete out["content-length"];
          delete out["transfer-encoding"];
          delete out.connection;
          delete out["keep-alive"];
          if (initScripts.length && String(out["content-type"]).startsWith("text/html")) {
            body = injectScripts(body, initScripts);
          }
          finish(upRes.statusCode, out, body);
          resolve();
        });
        // The program is gone: the browser sees what it would see then, a
        // connection that fails.
        up.on("error", () => {
          req.socket.destroy();
          resolve();
        });
        up.end(record.body);
      });

    const route = {
      request: record,
      async fulfill({ status = 200, json, body = "", contentType, headers = {} } = {}) {
        const h = { ...headers };
        let payload = body;
        if (json !== undefined) {
          payload = JSON.stringify(json);
          h["content-type"] = "application/json";
        }
        if (contentType) h["content-type"] = contentType;
        if (!h["content-type"]) h["content-type"] = "text/plain; charset=utf-8";
        finish(status, h, Buffer.from(payload));
      },
      // Drops the connection without an answer: a network error in the page.
      async abort() {
        req.socket.destroy();
      },
      continue: forward,
    };
    try {
      for (let i = routes.length - 1; i >= 0; i--) {
        const r = routes[i];
        if (!r.match(record)) continue;
        let fellBack = false;
        await r.handler({ ...route, fallback: () => (fellBack = true) });
        if (!fellBack) return;
      }
      await forward();
    } catch (err) {
      if (!res.headersSent) finish(599, {}, Buffer.from(String(err)));
    }
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    // match: a path ("/upload"), or a function of the request record.
    route(match, handler) {
      const test = typeof match === "function" ? match : (r) => r.path === match;
      routes.push({ match: test, handler, key: match });
    },
    unroute(match) {
      for (let i = routes.length - 1; i >= 0; i--) if (routes[i].key === match) routes.splice(i, 1);
    },
    addInitScript(source) {
      initScripts.push(source);
    },
    onRequest(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Puts the scripts first into <head> (or the document's start), before any
// script of the page.
function injectScripts(body, scripts) {
  const html = body.toString("utf8");
  const tag = scripts.map((s) => `<script>${s}</script>`).join("");
  const head = html.search(/<head[^>]*>/i);
  if (head < 0) return Buffer.from(tag + html);
  const at = html.indexOf(">", head) + 1;
  return Buffer.from(html.slice(0, at) + tag + html.slice(at));
}

// Splits a multipart/form-data body into [field name, file name, size] per
// part; the file name exactly as the browser wrote it.
export function formParts(record) {
  const type = record.headers["content-type"] || "";
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(type);
  if (!boundary) return [];
  const sep = Buffer.from("--" + (boundary[1] || boundary[2]));
  const parts = [];
  let at = record.body.indexOf(sep);
  while (at >= 0) {
    const start = at + sep.length;
    if (record.body.slice(start, start + 2).toString() === "--") break;
    const next = record.body.indexOf(sep, start);
    if (next < 0) break;
    const part = record.body.slice(start + 2, next - 2);
    const split = part.indexOf("\r\n\r\n");
    const head = part.slice(0, split).toString("utf8");
    const name = /[; ]name="([^"]*)"/.exec(head)?.[1];
    const filename = /filename="([^"]*)"/.exec(head)?.[1];
    parts.push([name, filename, part.length - split - 4]);
    at = next;
  }
  return parts;
}
