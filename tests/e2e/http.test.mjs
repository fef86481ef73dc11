// The same host over Streamable HTTP (`serve --http`), driven by the SDK's HTTP
// client: catalogue, replies equal to stdio's, progress, cancellation per session,
// concurrency between sessions, and the token and Origin checks.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  connect, connectHttp, startHttpServer, startFixtureServer, textOf, readFixture, slowMarket, SCREEN, spawnBinary,
} from "./lib.mjs";

const HANGUL = /[\uAC00-\uD7A3]/;

test("tools/list and a tool call over HTTP answer exactly as over stdio", async () => {
  const srv = await startFixtureServer({
    "/fchart.stock.naver.com/sise.nhn": { body: readFixture("naver/fchart_day_005930.xml"), contentType: "text/xml; charset=EUC-KR" },
  });
  const env = { TESSARO_NAVER_BASE_URL: srv.url, TESSARO_NOW: "2026-09-16T17:10:00+09:00" };
  const http = await startHttpServer(env);
  const stdio = await connect(env);
  const h = await connectHttp(http.url);
  try {
    assert.match(h.transport.sessionId, /^[0-9a-f]{32}$/);
    const [viaHttp, viaStdio] = [await h.client.listTools(), await stdio.client.listTools()];
    assert.equal(viaHttp.tools.length, 73);
    assert.deepEqual(viaHttp, viaStdio);
    assert.equal(h.client.getServerVersion().name, "tessaro-mcp");
    assert.equal(h.client.getInstructions(), stdio.client.getInstructions());

    const args = { name: "get_chart", arguments: { code: "005930", count: 5 } };
    const chart = await h.client.callTool(args);
    assert.match(textOf(chart), /^종목 005930 일봉 OHLCV/);
    assert.deepEqual(chart, await stdio.client.callTool(args));
    // A wrong argument is the same readable reply, not a transport error.
    const bad = await h.client.callTool({ name: "get_chart", arguments: { code: ["x"] } });
    assert.equal(bad.isError, true);
    await assert.rejects(h.client.callTool({ name: "no_such_tool", arguments: {} }), (e) => e.code === -32602);
    await h.client.ping();
    assert.equal(http.stdout(), "", "nothing on stdout in HTTP mode");
  } finally {
    await h.close();
    await stdio.close();
    await http.stop();
    await srv.close();
  }
});

test("a screen over HTTP streams growing progress before its reply", async () => {
  const { srv } = await slowMarket(50, 250);
  const http = await startHttpServer({ TESSARO_NAVER_BASE_URL: srv.url, TESSARO_HTTP_TIMEOUT_S: "5", TESSARO_NOW: "2026-12-04T17:10:00+09:00" });
  const h = await connectHttp(http.url);
  try {
    const seen = [];
    const r = await h.client.callTool({ name: "screen_chart", arguments: SCREEN }, undefined, { onprogress: (p) => seen.push(p) });
    assert.equal(r.isError, false);
    assert.doesNotMatch(textOf(r), /^⚠️/);
    assert.ok(seen.length >= 2, `progress notifications: ${JSON.stringify(seen)}`);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, JSON.stringify(seen));
    for (const p of seen) assert.match(p.message, HANGUL);
  } finally {
    await h.close();
    await http.stop();
    await srv.close();
  }
});

// One raw POST in a session; the reply's events (SSE) or its one JSON message.
async function rawPost(url, session, message, accept) {
  const res = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: accept, "Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18" },
    body: JSON.stringify(message),
  });
  return res;
}

async function* sseMessages(res) {
  const decoder = new TextDecoder();
  let buf = "";
  for await (const chunk of res.body) {
    buf += decoder.decode(chunk, { stream: true });
    let cut;
    while ((cut = buf.indexOf("\n\n")) >= 0) {
      const event = buf.slice(0, cut);
      buf = buf.slice(cut + 2);
      const data = event.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)).join("\n");
      if (data) yield JSON.parse(data);
    }
  }
}

test("progress goes as an SSE stream only to a client that takes one; a cancelled stream ends without a reply", { timeout: 60000 }, async () => {
  const { srv, starts } = await slowMarket(50, 400);
  // Without the bar cache the second screen is as slow as the first: served
  // warm, it would finish before its cancel arrives.
  const http = await startHttpServer({ TESSARO_NAVER_BASE_URL: srv.url, TESSARO_HTTP_TIMEOUT_S: "5", TESSARO_NOW: "2026-12-04T17:10:00+09:00", TESSARO_BARS_CACHE: "off" });
  const h = await connectHttp(http.url);
  try {
    const session = h.transport.sessionId;
    const call = (id) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "screen_chart", arguments: SCREEN, _meta: { progressToken: `p${id}` } } });
    // JSON only: the reply alone, no progress.
    const plain = await rawPost(http.url, session, call(101), "application/json");
    assert.equal(plain.status, 200);
    assert.match(plain.headers.get("content-type"), /^application\/json/);
    const reply = await plain.json();
    assert.equal(reply.id, 101);
    assert.equal(reply.result.isError, false);

    // Both accepted: a stream of progress; cancelled after the first, it ends with no reply.
    const streamed = await rawPost(http.url, session, call(102), "application/json, text/event-stream");
    assert.equal(streamed.status, 200);
    assert.match(streamed.headers.get("content-type"), /^text\/event-stream/);
    const seen = [];
    const t0 = Date.now();
    for await (const m of sseMessages(streamed)) {
      seen.push(m);
      if (seen.length === 1) {
        assert.equal(m.method, "notifications/progress");
        assert.equal(m.params.progressToken, "p102");
        const c = await rawPost(http.url, session, { jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 102 } }, "application/json, text/event-stream");
        assert.equal(c.status, 202);
      }
    }
    assert.ok(Date.now() - t0 < 10000, "the stream ended soon after the cancel");
    assert.ok(seen.every((m) => m.method === "notifications/progress"), JSON.stringify(seen.at(-1)));
    assert.ok(starts.length < 100, `${starts.length} charts asked for`);
  } finally {
    await h.close();
    await http.stop();
    await srv.close();
  }
});

test("cancelling in one session stops that call only, though both sessions used the same request id", async () => {
  const { srv, starts } = await slowMarket(50, 1000);
  const http = await startHttpServer({ TESSARO_NAVER_BASE_URL: srv.url, TESSARO_HTTP_TIMEOUT_S: "5", TESSARO_NOW: "2026-12-04T17:10:00+09:00" });
  const a = await connectHttp(http.url);
  const b = await connectHttp(http.url);
  try {
    // Each client numbers its requests from the same start: the two screens share an id.
    const ac = new AbortController();
    const cancelled = a.client.callTool({ name: "screen_chart", arguments: SCREEN }, undefined, { signal: ac.signal })
      .then(() => "answered", () => "aborted");
    const kept = b.client.callTool({ name: "screen_chart", arguments: SCREEN }, undefined, { timeout: 120000 });
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(starts.length > 0, "the screens had started");
    ac.abort("user cancelled");
    assert.equal(await cancelled, "aborted");
    const r = await kept;
    assert.equal(r.isError, false);
    assert.doesNotMatch(textOf(r), /^⚠️/);
    assert.match(textOf(r), /50/);
    // A cancelled screen stops asking: fewer than the 2 x 50 charts two whole screens fetch.
    assert.ok(starts.length < 100, `${starts.length} charts asked for`);
    await a.client.ping();   // the cancelling session still serves
  } finally {
    await a.close();
    await b.close();
    await http.stop();
    await srv.close();
  }
});

test("a slow call in one session does not hold up another session", async () => {
  const slow = await startFixtureServer({ "*": { delayMs: 1500, body: "{}" } });
  const http = await startHttpServer({ TESSARO_NAVER_BASE_URL: slow.url, TESSARO_HTTP_TIMEOUT_S: "5" });
  const a = await connectHttp(http.url);
  const b = await connectHttp(http.url);
  try {
    const pending = a.client.callTool({ name: "get_price", arguments: { code: "005930" } });
    await new Promise((r) => setTimeout(r, 100));
    const t0 = Date.now();
    const clock = await b.client.callTool({ name: "get_market_clock", arguments: {} });
    assert.equal(clock.isError, false);
    assert.ok(Date.now() - t0 < 1000, "the other session answered while get_price waited");
    assert.equal(typeof textOf(await pending), "string");
  } finally {
    await a.close();
    await b.close();
    await http.stop();
    await slow.close();
  }
});

test("with a token, a client without it or with a wrong one is refused, and the token is never logged", async () => {
  const token = "s3cret-token-of-this-test";
  const http = await startHttpServer({ TESSARO_HTTP_TOKEN: token });
  try {
    await assert.rejects(connectHttp(http.url), /401|Unauthorized/);
    await assert.rejects(connectHttp(http.url, { Authorization: "Bearer s3cret-token-of-this-tesT" }), /401|Unauthorized/);
    await assert.rejects(connectHttp(http.url, { Authorization: token }), /401|Unauthorized/);
    const ok = await connectHttp(http.url, { Authorization: `Bearer ${token}` });
    try {
      assert.equal((await ok.client.listTools()).tools.length, 73);
    } finally {
      await ok.close();
    }
    assert.ok(!http.stderr().includes(token), http.stderr());
  } finally {
    await http.stop();
  }
});

test("a page of another site (its Origin) is refused; a loopback page is served", async () => {
  const http = await startHttpServer();
  try {
    await assert.rejects(connectHttp(http.url, { Origin: "http://evil.example.com" }), /403|Forbidden/);
    await assert.rejects(connectHttp(http.url, { Origin: "null" }), /403|Forbidden/);
    const port = new URL(http.url).port;
    const ok = await connectHttp(http.url, { Origin: `http://localhost:${port}` });
    try {
      await ok.client.ping();
    } finally {
      await ok.close();
    }
  } finally {
    await http.stop();
  }
});

test("a non-loopback address without a token is refused at start", async () => {
  const proc = spawnBinary(["serve", "--http", "--host", "0.0.0.0", "--port", "0"], {
    env: { HOME: "/nonexistent" }, stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const code = await new Promise((r) => proc.on("exit", r));
  assert.equal(code, 2);
  assert.match(err, /TESSARO_HTTP_TOKEN/);
});
