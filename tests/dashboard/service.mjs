// Starts the real quillfern-service for the browser tests: a certificate made
// with the openssl command for this run, a fresh SQLite file, and reports
// posted to its public listener like the library posts them.
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const START_TIMEOUT_MS = 20000;

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A self-signed server certificate for the loopback addresses, made for this
// run. `pem` is what the test's own HTTPS client trusts, and `spki` (base64
// SHA-256 of its public key) the one key the browser is told to accept.
export function makeCertificate(dir) {
  const cert = path.join(dir, "server.crt");
  const key = path.join(dir, "server.key");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
  ], { stdio: ["ignore", "ignore", "pipe"] });
  const publicKey = crypto.createPublicKey(fs.readFileSync(key));
  const spki = crypto.createHash("sha256").update(publicKey.export({ type: "spki", format: "der" })).digest("base64");
  return { cert, key, pem: fs.readFileSync(cert, "utf8"), spki };
}

// Loopback ports that nothing listens on now, all different.
async function freePorts(count) {
  const servers = [];
  try {
    for (let i = 0; i < count; i++) {
      const server = net.createServer();
      server.listen(0, "127.0.0.1");
      await once(server, "listening");
      servers.push(server);
    }
    return servers.map((server) => server.address().port);
  } finally {
    await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
  }
}

// The libfaketime preload that makes the service's clock read `at`
// (a Date) when it starts; steady clocks stay real so that timers work.
function fakeClockEnv(at) {
  const lib = process.env.QUILLFERN_LIBFAKETIME;
  if (!lib) throw new Error("QUILLFERN_LIBFAKETIME is not set (Debian package faketime)");
  const stamp = at.toISOString().slice(0, 19).replace("T", " ");
  return {
    LD_PRELOAD: lib,
    FAKETIME: "@" + stamp,
    FAKETIME_DONT_FAKE_MONOTONIC: "1",
    FAKETIME_DONT_RESET: "1",
    TZ: "UTC",
  };
}

// One running quillfern-service. `clock` (a Date) starts its clock at that
// time instead of now.
export class Service {
  static async start({ dir, certificate, database, tokenFile = null, clock = null, startTimeoutMs = START_TIMEOUT_MS, extraArgs = [] }) {
    const bin = process.env.QUILLFERN_TEST_SERVICE_BIN;
    if (!bin) throw new Error("QUILLFERN_TEST_SERVICE_BIN is not set");
    const [publicPort, adminPort] = await freePorts(2);
    const args = ["--listen", "127.0.0.1:" + publicPort, "--admin-listen", "127.0.0.1:" + adminPort,
      "--tls-cert", certificate.cert, "--tls-key", certificate.key, "--database", "sqlite:" + database];
    if (tokenFile) args.push("--admin-token-file", tokenFile);
    args.push(...extraArgs);
    const env = { ...process.env, ...(clock ? fakeClockEnv(clock) : {}) };
    const child = spawn(bin, args, { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] });
    const service = new Service(child, certificate);
    await service.#waitForListeners(startTimeoutMs);
    return service;
  }

  constructor(child, certificate) {
    this.child = child;
    this.certificate = certificate;
    this.stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => {
      this.stderr += text;
    });
  }

  async #waitForListeners(timeoutMs) {
    const lines = readline.createInterface({ input: this.child.stdout });
    const found = {};
    const timer = setTimeout(() => this.child.kill("SIGKILL"), timeoutMs);
    try {
      for await (const line of lines) {
        const match = /^(listening|admin) on (https:\/\/\S+)$/.exec(line);
        if (match) found[match[1]] = match[2];
        if (found.listening && found.admin) break;
      }
    } finally {
      clearTimeout(timer);
    }
    if (!found.listening || !found.admin) {
      throw new Error("quillfern-service did not print its listeners: " + this.stderr.trim());
    }
    this.publicUrl = found.listening;
    this.adminUrl = found.admin;
    // Keep reading standard output so that the service never blocks on it.
    this.child.stdout.resume();
  }

  // SIGTERM, then the exit status: the service finishes what is in flight.
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.child.exitCode;
    const exited = once(this.child, "exit");
    this.child.kill("SIGTERM");
    const [code] = await exited;
    return code;
  }

  // One report as the library sends it: JSON under a form content type.
  // `allowed`: the statuses that are no error.
  async report(fields, allowed = [200]) {
    const body = JSON.stringify(fields);
    const answer = await request(this.publicUrl + "/api/api/download-check", {
      ca: this.certificate.pem,
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "Content-Length": Buffer.byteLength(body) },
      body,
    });
    if (!allowed.includes(answer.status)) {
      throw new Error("report answered " + answer.status + ": " + answer.body);
    }
    return { ...JSON.parse(answer.body), code: answer.status };
  }
}

// An HTTPS request to a loopback test server that trusts `ca` alone.
export function request(url, { ca, method = "GET", headers = {}, body = null }) {
  const target = new URL(url);
  if (!["127.0.0.1", "localhost", "[::1]"].includes(target.hostname)) {
    throw new Error("tests talk to loopback only, not " + target.hostname);
  }
  return new Promise((resolve, reject) => {
    const req = https.request(target, { method, headers, ca }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        text += chunk;
      });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on("error", reject);
    req.end(body ?? undefined);
  });
}
