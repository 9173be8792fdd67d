// Talks to the Home Assistant stand-in with the official WebSocket client,
// used from Node the documented way (ws as the global WebSocket), and prints
// what it saw as one JSON object on stdout. The argument is a JSON object:
//
//   {"mode": "dialogue", "url": "http://127.0.0.1:PORT", "clientId", "authCode", "badToken",
//    "call": {"domain", "service", "data", "entity"}, "queuedEvent"}
//     The library fetches its tokens itself (the authorization code, later a
//     refresh), authenticates, reads states, config, services and the user,
//     calls a service and waits for its state_changed event, subscribes to
//     the flows in progress and to the "queuedEvent" type, pings and sends an
//     unknown command; then two connections that must be refused.
//
//   {"mode": "frames", "url", "token", "command", "timeout"}
//     A plain ws connection (limited to 8 MiB messages) authenticates, sends
//     that one command and reports how the answer's frames came across: the
//     tests script frame faults, and ws is a strict reader of frames.
import WebSocket from "ws";
import {
  Auth,
  callService,
  createConnection,
  createLongLivedTokenAuth,
  getAuth,
  getConfig,
  getServices,
  getStates,
  getUser,
} from "home-assistant-js-websocket";

globalThis.WebSocket = WebSocket;

const args = JSON.parse(process.argv[2]);

function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A rejection as something JSON can carry: the library rejects with bare
// numeric codes or with {code, message} objects.
function reason(e) {
  if (typeof e === "number") return { code: e };
  if (e instanceof Error) return { message: e.message };
  return e;
}

// -- the library -----------------------------------------------------------------------------------------------
async function dialogue() {
  const out = {};
  const auth = await getAuth({ hassUrl: args.url, clientId: args.clientId, authCode: args.authCode });
  out.tokens = {
    access: auth.data.access_token,
    refresh: auth.data.refresh_token,
    expiresIn: auth.data.expires_in,
    tokenType: auth.data.token_type,
  };

  const conn = await createConnection({ auth });
  out.haVersion = conn.haVersion;
  out.states = await getStates(conn);
  out.config = await getConfig(conn);
  out.serviceDomains = Object.keys(await getServices(conn)).sort();
  out.user = await getUser(conn);

  const call = args.call;
  const events = [];
  let seen;
  const eventSeen = new Promise((resolve) => {
    seen = resolve;
  });
  const unsubscribe = await conn.subscribeEvents((event) => {
    events.push(event);
    if (event.data && event.data.entity_id === call.entity) seen();
  }, "state_changed");
  out.callResult = await callService(conn, call.domain, call.service, call.data, { entity_id: call.entity });
  await within(eventSeen, 5000, "the state_changed event");
  out.events = events;
  await unsubscribe();

  // The flows in progress come as the first event of their subscription;
  // an event queued for a type comes right after its subscription's result.
  let flowsSeen;
  const flowsEvent = new Promise((resolve) => {
    flowsSeen = resolve;
  });
  const unsubscribeFlows = await conn.subscribeMessage((message) => flowsSeen(message), {
    type: "config_entries/flow/subscribe",
  });
  out.flows = await within(flowsEvent, 5000, "the flows event");
  await unsubscribeFlows();
  let queuedSeen;
  const queued = new Promise((resolve) => {
    queuedSeen = resolve;
  });
  const unsubscribeQueued = await conn.subscribeEvents((event) => queuedSeen(event), args.queuedEvent);
  out.queued = await within(queued, 5000, "the queued event");
  await unsubscribeQueued();

  out.ping = await conn.ping().then(() => "pong", reason);
  out.unknown = await conn.sendMessagePromise({ type: "no_such/command" }).then(() => "accepted", reason);
  conn.close();

  // An expired access token: the library refreshes before it authenticates.
  const stale = new Auth({ ...auth.data, expires: Date.now() - 1000 });
  const conn2 = await createConnection({ auth: stale });
  out.refreshed = {
    access: stale.data.access_token,
    refresh: stale.data.refresh_token,
    expiresIn: stale.data.expires_in,
    version: conn2.haVersion,
  };
  conn2.close();

  out.badToken = await createConnection({ auth: createLongLivedTokenAuth(args.url, args.badToken) }).then(
    () => "connected",
    reason,
  );
  const badRefresh = new Auth({
    hassUrl: args.url,
    clientId: args.clientId,
    expires: Date.now() - 1000,
    refresh_token: "no-such-refresh-token",
    access_token: "",
    expires_in: 1800,
  });
  out.badRefresh = await createConnection({ auth: badRefresh }).then(() => "connected", reason);
  return out;
}

// -- frames, through plain ws ----------------------------------------------------------------------------------
function frames() {
  return new Promise((resolve) => {
    const got = { messages: [], errors: [], pings: [] };
    const ws = new WebSocket(args.url.replace(/^http/, "ws") + "/api/websocket", { maxPayload: 8 << 20 });
    const timer = setTimeout(() => {
      got.errors.push("timed out");
      ws.terminate();
    }, args.timeout || 8000);
    ws.on("message", (data, isBinary) => {
      let msg = null;
      try {
        msg = JSON.parse(data.toString("utf8"));
      } catch {}
      got.messages.push({ binary: isBinary, length: data.length, type: msg && msg.type, id: msg && msg.id,
                          success: msg && msg.success });
      if (msg && msg.type === "auth_required") {
        ws.send(JSON.stringify({ type: "auth", access_token: args.token }));
      } else if (msg && msg.type === "auth_ok") {
        ws.send(JSON.stringify({ id: 1, type: args.command }));
      } else {
        ws.close(1000);
      }
    });
    ws.on("ping", (data) => got.pings.push(data.toString("utf8")));
    ws.on("error", (e) => got.errors.push(e.message));
    ws.on("close", (code, why) => {
      clearTimeout(timer);
      got.closeCode = code;
      got.closeReason = why.toString("utf8");
      resolve(got);
    });
  });
}

const out = args.mode === "frames" ? await frames() : await dialogue();
process.stdout.write(JSON.stringify(out));
