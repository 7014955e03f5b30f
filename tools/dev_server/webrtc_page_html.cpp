// The WebRTC test page's HTML and script.

#include "tools/dev_server/webrtc_page.h"

namespace jorv::dev_server {

// The page offers receive-only video, trickles candidates both ways through the server, plays the
// track and reads the frame number the stand-in screen draws at its top left (32 squares of 16
// pixels, one bit each, most significant first; the number counts 1/30 s ticks of the server
// machine's CLOCK_MONOTONIC). Each poll of the server carries that clock's time, so the page tells
// how old each picture is when it is shown. Once a second it posts what it saw.
//
// Query: session (default: a random id), width, height, fps (default 1280, 720, 30).
std::string_view webrtc_page_html() {
  // The view points at a string literal, so it stays valid for the whole run and nothing has to
  // free it. The delimiter page is needed because the script itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. In the script, the agent's candidates
  // wait in earlyCandidates until its answer is set. The clock offset comes from the quickest poll
  // so far, matching the server's time to the midpoint: sent at 1000, received at 1010, server at
  // 501005 gives 500000. For a picture 640 wide of a 1280 screen, readTick uses 8-pixel squares, a
  // 256 by 8 strip.
  return R"page(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>jorv-agent WebRTC test page</title>
<style>
body { font: 14px sans-serif; background: #202020; color: #ddd; margin: 1em; }
video { display: block; max-width: 100%; background: #000; margin-top: 0.5em; }
#status { font-family: monospace; }
</style>
</head>
<body>
<div>
  <span id="status">starting</span>
  <label>bitrate at most <input id="bitrate" type="number" value="500" min="1" step="100"> kbit/s</label>
  <button id="set-bitrate">set</button>
  <button id="close">close</button>
</div>
<video id="screen" autoplay muted playsinline></video>
<canvas id="strip" hidden></canvas>
<script>
"use strict";
const params = new URLSearchParams(location.search);
const session = params.get("session") || "page-" + Math.random().toString(16).slice(2, 10);
const size = { width: +(params.get("width") || 1280), height: +(params.get("height") || 720), fps: +(params.get("fps") || 30) };
const video = document.getElementById("screen");
const statusLine = document.getElementById("status");
const strip = document.getElementById("strip");
const stripContext = strip.getContext("2d", { willReadFrequently: true });
const kSquare = 16, kBits = 32, kTickMs = 1000 / 30;

let displayWidth = size.width;    // the drawn screen's width; the played picture may be scaled down
let clockOffset = null;           // the server's CLOCK_MONOTONIC ms minus performance.now()
let bestRoundTrip = Infinity;
let ended = false;
let answered = false;
const earlyCandidates = [];       // the agent's, before its answer
let framesRead = 0;
let played = { width: 0, height: 0 };  // the size of the last picture delivered
let lastTick = null;
let second = [];                  // [shown at, latency ms] of the pictures read in the last second

function show(text) {
  statusLine.textContent = session + ": " + text;
  console.log(statusLine.textContent);
}

async function post(path, body) {
  const response = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                       body: JSON.stringify(Object.assign({ session_id: session }, body)) });
  const answer = await response.json();
  if (!response.ok) throw new Error(path + ": " + (answer.error || response.status));
  return answer;
}

const pc = new RTCPeerConnection({ iceServers: [] });
pc.addTransceiver("video", { direction: "recvonly" });
pc.onicecandidate = (event) => {
  const c = event.candidate;
  const body = c ? { candidate: c.candidate, sdp_mid: c.sdpMid, sdp_m_line_index: c.sdpMLineIndex } : { candidate: "" };
  post("/webrtc/ice", body).catch((e) => show(e.message));
};
pc.ontrack = (event) => {
  video.srcObject = new MediaStream([event.track]);
  video.play().catch((e) => show(e.message));
  readFrames(event.track).catch((e) => show(e.message));
};
pc.onconnectionstatechange = () => show(pc.connectionState);

async function addAgentCandidate(m) {
  const init = { candidate: m.candidate, sdpMLineIndex: m.sdp_m_line_index ?? 0 };
  if (m.sdp_mid) init.sdpMid = m.sdp_mid;
  await pc.addIceCandidate(init);
}

async function handle(m) {
  switch (m.type) {
    case "remote_desktop_answer":
      await pc.setRemoteDescription({ type: "answer", sdp: m.sdp });
      answered = true;
      for (const c of earlyCandidates.splice(0)) await addAgentCandidate(c);
      break;
    case "remote_desktop_ice":
      if (answered) await addAgentCandidate(m); else earlyCandidates.push(m);
      break;
    case "remote_desktop_displays": {
      const primary = m.displays.find((d) => d.is_primary) || m.displays[0];
      if (primary) displayWidth = primary.width;
      break;
    }
    case "remote_desktop_closed":
      ended = true;
      pc.close();
      show("closed by the agent: " + m.reason + (m.detail ? " (" + m.detail + ")" : ""));
      await report();
      break;
  }
}

async function poll() {
  let next = 0;
  while (!ended) {
    const sent = performance.now();
    const answer = await post("/webrtc/events", { from: next });
    const received = performance.now();
    if (received - sent < bestRoundTrip) {
      bestRoundTrip = received - sent;
      clockOffset = answer.monotonic_ms - (sent + received) / 2;
    }
    next += answer.events.length;
    for (const m of answer.events) await handle(m);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The frame number drawn at the top left of `frame`, or null when the squares are unclear.
function readTick(frame, width, height) {
  if (!width || !height || !displayWidth) return null;
  const square = kSquare * Math.min(width / displayWidth, 1);
  const w = Math.ceil(kBits * square), h = Math.ceil(square);
  if (w > width || h > height) return null;
  if (strip.width !== w || strip.height !== h) { strip.width = w; strip.height = h; }
  stripContext.drawImage(frame, 0, 0, w, h, 0, 0, w, h);
  const pixels = stripContext.getImageData(0, 0, w, h).data;
  const y = Math.floor(0.5 * square);
  let tick = 0;
  for (let bit = 0; bit < kBits; ++bit) {
    const i = (y * w + Math.floor((bit + 0.5) * square)) * 4;
    const grey = (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
    if (grey > 96 && grey < 160) return null;
    tick = tick * 2 + (grey >= 160 ? 1 : 0);
  }
  return tick;
}

// Every picture the track delivers, as it is delivered: its size, its number and its age. Read
// from the track itself, so a page the browser does not paint (headless) measures it too.
async function readFrames(track) {
  const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
  while (!ended) {
    const { value: frame, done } = await reader.read();
    if (done) break;
    const shown = performance.now();
    played = { width: frame.displayWidth, height: frame.displayHeight };
    const tick = readTick(frame, played.width, played.height);
    frame.close();
    if (tick === null || tick === lastTick) continue;
    lastTick = tick;
    ++framesRead;
    let latency = null;
    if (clockOffset !== null) {
      // The tick counts modulo 2^32, and so does the clock's tick here.
      const nowMs = shown + clockOffset;
      const age = ((Math.floor(nowMs / kTickMs) - tick) % 4294967296 + 4294967296) % 4294967296;
      latency = age * kTickMs + (nowMs % kTickMs);
    }
    second.push([shown, latency]);
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

// What the browser's own statistics say of the video: frames decoded, bytes received.
async function inboundVideo() {
  let found = { frames_decoded: 0, kbytes_received: 0 };
  (await pc.getStats()).forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video")
      found = { frames_decoded: s.framesDecoded || 0, kbytes_received: Math.round((s.bytesReceived || 0) / 1000) };
  });
  return found;
}

async function report() {
  const now = performance.now();
  second = second.filter(([at]) => now - at <= 1000);
  const latencies = second.map(([, l]) => l).filter((l) => l !== null).sort((a, b) => a - b);
  const body = Object.assign({ connection: pc.connectionState, width: played.width, height: played.height,
                                fps: second.length, frames: framesRead }, await inboundVideo());
  if (latencies.length) {
    body.latency_p50_ms = Math.round(percentile(latencies, 0.5));
    body.latency_p95_ms = Math.round(percentile(latencies, 0.95));
  }
  await post("/webrtc/report", body);
  if (!ended) show(`${pc.connectionState}, ${played.width}x${played.height}, ${body.fps} frames/s, ` +
                   (latencies.length ? `latency p50 ${body.latency_p50_ms} ms p95 ${body.latency_p95_ms} ms` : "latency unknown"));
}

document.getElementById("set-bitrate").onclick = () =>
  post("/webrtc/control", { max_bitrate_kbps: +document.getElementById("bitrate").value }).catch((e) => show(e.message));
document.getElementById("close").onclick = () => post("/webrtc/close", {}).catch((e) => show(e.message));

async function start() {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  await post("/webrtc/offer", Object.assign({ sdp: pc.localDescription.sdp }, size));
  show("offer sent");
  const reporting = setInterval(() => { if (ended) clearInterval(reporting); else report().catch((e) => show(e.message)); }, 1000);
  await poll();
}
start().catch((e) => { ended = true; show(e.message); });
</script>
</body>
</html>
)page";
}

}  // namespace jorv::dev_server
