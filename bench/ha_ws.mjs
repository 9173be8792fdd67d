// WebSocket command round trips with the official Home Assistant client (ws
// as the global WebSocket under Node), the counterpart of bench_ha_ws: each
// one creates a connection (which authenticates), asks for the core
// configuration, and closes it. Driven by ha_ws.py.
//
//   node bench/ha_ws.mjs URL TOKEN
//
// Prints "ready", then answers each line on stdin with one line, as
// bench_ha_ws does:
//   once    one round trip                      -> "ok" or "error <text>"
//   run N   N round trips, one after the other  -> the microseconds of each, blank-separated
// and ends at the end of its input.
import { createInterface } from "node:readline";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

// The client packages are the ones pinned for the end-to-end tests.
const packages = join(dirname(fileURLToPath(import.meta.url)), "..", "tests", "e2e", "fakes", "ha_js", "node_modules");
const { default: WebSocket } = await import(pathToFileURL(join(packages, "ws", "wrapper.mjs")).href);
const { createConnection, createLongLivedTokenAuth, getConfig } = await import(
  pathToFileURL(join(packages, "home-assistant-js-websocket", "dist", "index.js")).href
);

globalThis.WebSocket = WebSocket;

const [url, token] = process.argv.slice(2);
if (!url || !token) {
  process.stderr.write("usage: node ha_ws.mjs URL TOKEN\n");
  process.exit(2);
}

async function roundTrip() {
  const conn = await createConnection({ auth: createLongLivedTokenAuth(url, token) });
  try {
    const config = await getConfig(conn);
    if (!config || typeof config.version !== "string") throw new Error("no core configuration");
  } finally {
    conn.close();
  }
}

function failure(e) {
  return typeof e === "number" ? `code ${e}` : (e && e.message) || JSON.stringify(e);
}

process.stdout.write("ready\n");
for await (const line of createInterface({ input: process.stdin })) {
  let answer;
  try {
    if (line === "once") {
      await roundTrip();
      answer = "ok";
    } else if (line.startsWith("run ")) {
      const times = [];
      for (let i = 0, n = Number(line.slice(4)); i < n; i++) {
        const start = process.hrtime.bigint();
        await roundTrip();
        times.push(Number((process.hrtime.bigint() - start) / 1000n));
      }
      answer = times.join(" ");
    } else {
      answer = `error unknown request ${line}`;
    }
  } catch (e) {
    answer = `error ${failure(e)}`;
  }
  process.stdout.write(answer + "\n");
}
