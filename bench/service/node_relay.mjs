// What one would write instead of vorn-server's relay: Node and the ws package, one agent and one phone
// per channel, messages passed on as they come. No token check, no limits: the least such a relay does.
import { WebSocketServer } from "ws";

const channels = new Map();  // user id -> {agent, phone}
const wss = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false, maxPayload: 2 << 20 });
wss.on("connection", (ws, req) => {
  const url = new URL(req.url, "http://x");
  const user = url.pathname.split("/").pop();
  const role = url.searchParams.get("role");
  const ch = channels.get(user) ?? {};
  channels.set(user, ch);
  ch[role] = ws;
  const other = role === "agent" ? "phone" : "agent";
  ws.on("message", (data, isBinary) => {
    const peer = ch[other];
    if (peer && peer.readyState === 1) peer.send(data, { binary: isBinary });
  });
  ws.on("close", () => {
    if (ch[role] === ws) delete ch[role];
    if (!ch.agent && !ch.phone) channels.delete(user);
  });
});
wss.on("listening", () => console.log(`port ${wss.address().port}`));
