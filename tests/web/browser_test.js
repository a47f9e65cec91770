// The web debug page in a real browser: Debian's chromium, headless, driven
// by playwright-core. Starts build/zeld (ZELD_BIN) with the web service on a
// free loopback port, then: the page without its token is refused; opened
// at the address zeld logs at start (with the token) the console runs
// "show info" and shows the reply; the log view shows records; the settings
// table changes log.level (double-click, pick, Save) and shows the check
// mark; the sessions tab shows an idle FTP session and a running download
// with its progress bar and rate, refreshed without a reload, and a manual
// lock; its Kick button ends the idle session (which gets 421) and its
// Unban button lifts the lock. A screenshot of each tab goes to
// ZELD_SCREENSHOT_DIR. Exits 0 when every step passed.
"use strict";
const { chromium } = require("playwright-core");
const { spawn } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");

const ZELD = process.env.ZELD_BIN || path.join(__dirname, "..", "..", "build", "zeld");
const SHOTS = process.env.ZELD_SCREENSHOT_DIR || path.join(path.dirname(ZELD), "web-screenshots");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
// sanitizer builds are slower
const SLOW = process.env.ZELD_SANITIZE ? 3 : 1;
const T = 15000 * SLOW;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

function waitPort(port, ms) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    (function attempt() {
      const c = net.connect(port, "127.0.0.1");
      c.once("connect", () => { c.destroy(); resolve(); });
      c.once("error", () => {
        c.destroy();
        if (Date.now() > end) reject(new Error("port " + port + " not listening"));
        else setTimeout(attempt, 50);
      });
    })();
  });
}

// The page's address with its token, as zeld logs it once at start.
function loggedAddress(file, port, ms) {
  const end = Date.now() + ms;
  const re = new RegExp("web page: (http://127\\.0\\.0\\.1:" + port + "/\\?token=[0-9a-f]{32})\\n");
  return new Promise((resolve, reject) => {
    (function attempt() {
      const m = re.exec(fs.readFileSync(file, "utf8"));
      if (m) return resolve(m[1]);
      if (Date.now() > end) return reject(new Error("no page address in zeld's output"));
      setTimeout(attempt, 50);
    })();
  });
}

// A bare FTP control connection: cmd(text) sends a line and resolves with
// the next final reply line; replies() holds every line received.
function ftpControl(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let buf = "";
    const got = [];
    const waiters = [];
    sock.setEncoding("latin1");
    sock.on("data", (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf("\n")) >= 0) {
        const line = buf.slice(0, i).replace(/\r$/, "");
        buf = buf.slice(i + 1);
        got.push(line);
        if (/^\d{3} /.test(line) && waiters.length) waiters.shift()(line);
      }
    });
    sock.on("error", () => {});
    const next = () => new Promise((res) => waiters.push(res));
    const c = { sock, replies: () => got, closed: false,
                cmd: (text) => { const p = next(); sock.write(text + "\r\n"); return p; } };
    sock.on("close", () => { c.closed = true; });
    sock.once("connect", () => next().then(() => resolve(c)));
    sock.once("error", reject);
  });
}

async function ftpLogin(port) {
  const c = await ftpControl(port);
  await c.cmd("USER anonymous");
  const r = await c.cmd("PASS x@example.org");
  if (!r.startsWith("230")) throw new Error("login: " + r);
  return c;
}

// A download that the server's rate limit keeps running; the bytes come in
// counted and dropped.
async function ftpDownload(port, name) {
  const c = await ftpLogin(port);
  await c.cmd("TYPE I");
  const pasv = await c.cmd("PASV");
  const m = /\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)/.exec(pasv);
  if (!m) throw new Error("PASV: " + pasv);
  const data = net.connect(Number(m[5]) * 256 + Number(m[6]), "127.0.0.1");
  data.on("error", () => {});
  await new Promise((res) => data.once("connect", res));
  c.bytes = 0;
  data.on("data", (d) => { c.bytes += d.length; });
  c.data = data;
  c.sock.write("RETR " + name + "\r\n");
  return c;
}

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
  console.log("ok - " + what);
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zeld-web-"));
  const ftpPort = await freePort();
  const webPort = await freePort();
  const files = path.join(tmp, "files");
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, "big.bin"), Buffer.alloc(32 * 1024 * 1024, 7));
  fs.writeFileSync(path.join(tmp, "zeld.ini"),
    "[zeld]\nftp_server_addr=127.0.0.1\nftp_server_port=" + ftpPort + "\nroot_dir=" + files +
    "\ndownload_max_rate=262144\n\n" +
    "[debug]\nhttp_server_addr=127.0.0.1\nhttp_server_port=" + webPort + "\n");
  const out = fs.openSync(path.join(tmp, "zeld.out"), "w");
  // at level verb every request logs, so the log view has records to show
  const zeld = spawn(ZELD, ["-q", "-c", path.join(tmp, "zeld.ini"), "-l", "verb"],
                     { cwd: tmp, stdio: ["pipe", out, out] });
  let browser = null;
  let profile = null;
  const ftps = [];
  const base = "http://127.0.0.1:" + webPort;
  try {
    await waitPort(webPort, 10000 * SLOW);
    const address = await loggedAddress(path.join(tmp, "zeld.out"), webPort, 10000 * SLOW);
    fs.mkdirSync(SHOTS, { recursive: true });
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "zeld-chromium-"));
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run"],
      viewport: { width: 1100, height: 700 },
    });
    const page = browser.pages()[0] || await browser.newPage();
    page.setDefaultTimeout(T);
    const foreign = [];
    const errors = [];
    page.on("request", (r) => { if (!r.url().startsWith(base + "/")) foreign.push(r.url()); });
    page.on("pageerror", (e) => errors.push(String(e)));
    // the two refusals the test asks for are no faults of the page
    const refusedOnPurpose = new Set([base + "/", base + "/cmd?command=help"]);
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      if (/status of 403/.test(m.text()) && refusedOnPurpose.has(m.location().url)) return;
      errors.push(m.text() + " " + m.location().url);
    });

    // without the token nothing is shown; the logged address opens the page
    const refused = await page.goto(base + "/");
    check(refused.status() === 403, "page without its token refused (" + refused.status() + ")");
    await page.goto(address);
    check(await page.title() === "ZELD Web Debug Tool", "page title");
    check(new URL(page.url()).searchParams.get("token") === new URL(address).searchParams.get("token"),
          "the token stays in the address bar (a reload works)");
    check(new URL(page.url()).searchParams.get("dp") === "pconsole", "console tab is the default, in the address bar");
    check((await page.locator("#inline .psa").textContent()) === "zeld>", "prompt shown");

    // --- console ---
    await page.locator("#cmdin").fill("show info");
    await page.locator("#cmdin").press("Enter");
    const out1 = page.locator("#term .out").first();
    await out1.waitFor();
    const text = await out1.textContent();
    check(/ver=1\.0\.0\.0/.test(text) && /log_level=verb/.test(text), "console shows the reply of show info");
    check(!text.includes("\u0000"), "the end marker is not shown");
    check(await page.locator("#term .line").count() >= 1, "the command line is echoed");
    await page.screenshot({ path: path.join(SHOTS, "console.png") });

    // --- log view ---
    await page.locator("#tab-plog").click();
    check(new URL(page.url()).searchParams.get("dp") === "plog", "log tab in the address bar");
    await page.waitForFunction(() => document.querySelectorAll("#logview div").length >= 2, null, { timeout: T });
    const firstLog = await page.locator("#logview div").first().textContent();
    check(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} /.test(firstLog), "log view shows records");
    check(await page.locator("#logview div.debug").count() > 0, "records carry their level class");
    await page.screenshot({ path: path.join(SHOTS, "log.png") });

    // --- settings ---
    await page.locator("#tab-psetting").click();
    const row = page.locator('#cfgtab tr[data-name="log.level"]');
    await row.waitFor();
    check((await row.locator("td").first().textContent()) === "log.level", "settings row for log.level");
    check((await row.locator("td.val").textContent()) === "verb", "current value shown");
    await row.locator("td.val").dblclick();
    await row.locator("td.val select").selectOption("warn");
    const save = row.locator("td.tog button", { hasText: "Save" });
    await save.waitFor();
    await save.click();
    await row.locator("td.tog .ok").waitFor();
    check((await row.locator("td.tog .ok").textContent()) === "\u2713", "check mark after Save");
    await page.screenshot({ path: path.join(SHOTS, "settings.png") });

    // the level changed in the server
    const token = await page.locator("#token").inputValue();
    const dvar = await page.evaluate(async (tok) => {
      const r = await fetch("/cmd?token=" + tok + "&command=" + encodeURIComponent("show dvar"));
      return r.text();
    }, token);
    check(JSON.parse(dvar)[0].resp.includes("log.level=warn"), "server's log level is warn");
    // the page's script asks with the token; without it the same request is refused
    const bare = await page.evaluate(async () => (await fetch("/cmd?command=help")).status);
    check(bare === 403, "a request without the token refused (" + bare + ")");

    // "clear" empties the console
    await page.locator("#tab-pconsole").click();
    await page.locator("#cmdin").fill("clear");
    await page.locator("#cmdin").press("Enter");
    check(await page.locator("#term .out").count() === 0, "clear empties the console");

    // --- sessions ---
    const idle = await ftpLogin(ftpPort);
    ftps.push(idle);
    check((await idle.cmd("NOOP")).startsWith("200"), "an idle FTP session");
    const down = await ftpDownload(ftpPort, "big.bin");
    ftps.push(down);
    await page.locator("#tab-psessions").click();
    check(new URL(page.url()).searchParams.get("dp") === "psessions", "sessions tab in the address bar");
    await page.waitForFunction(() => document.querySelectorAll("#sesstab tbody tr").length === 2, null, { timeout: T });
    const xfer = page.locator("#sesstab td.xfer");
    await page.waitForFunction(() => {
      const td = document.querySelector("#sesstab td.xfer");
      return td && /of 32\.0 MiB/.test(td.textContent) && /[1-9][0-9.]* KiB\/s/.test(td.textContent);
    }, null, { timeout: T }).catch(async (e) => {
      throw new Error(e.message + "\nthe tab shows: " + await page.locator("#sessions").innerText());
    });
    const first = await xfer.textContent();
    check(/\u2193 \/big\.bin/.test(first), "the download's file and direction: " + first);
    const width = async () => parseFloat(await page.locator("#sesstab td.xfer .bar div").evaluate((e) => e.style.width));
    const w1 = await width();
    check(w1 > 0 && w1 < 100, "a progress bar part filled (" + w1 + "%)");
    // refreshed without a reload: the figures move on their own
    await page.waitForFunction((t) => document.querySelector("#sesstab td.xfer").textContent !== t, first,
                               { timeout: T });
    check(await width() >= w1, "the bar moves on without a reload");
    const idleRow = page.locator("#sesstab tbody tr", { hasText: "NOOP" });
    check(await idleRow.count() === 1, "the idle session's row shows its last command");
    check((await idleRow.locator("td").nth(5).textContent()) === "plain", "its TLS column says plain");
    check(/sessions 2/i.test(await page.locator("#sesstotals").textContent()), "totals show two sessions");
    // a manual lock from the console's command request, seen in the tab
    const banned = await page.evaluate(async (tok) => {
      const r = await fetch("/cmd?token=" + tok + "&command=" + encodeURIComponent("ban 10.1.2.3 5"));
      return r.text();
    }, token);
    check(JSON.parse(banned)[0].resp.includes("10.1.2.3 locked"), "ban through the command request");
    const banRow = page.locator('#bantab tr[data-ip="10.1.2.3"]');
    await banRow.waitFor();
    check((await banRow.locator("td").nth(1).textContent()) === "manual", "the lock is listed as manual");
    await page.screenshot({ path: path.join(SHOTS, "sessions.png") });

    // Kick ends exactly that session, which gets 421
    await idleRow.locator("button", { hasText: "Kick" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#sesstab tbody tr").length === 1, null, { timeout: T });
    const end = Date.now() + T;
    while (!idle.closed && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    check(idle.closed && idle.replies().some((l) => l.startsWith("421")), "the kicked session got 421 and ended");
    check(!down.closed, "the download's session goes on");
    await banRow.locator("button", { hasText: "Unban" }).click();
    await page.waitForFunction(() => !document.querySelector('#bantab tr[data-ip="10.1.2.3"]'), null, { timeout: T });
    check(true, "Unban lifts the lock");

    check(foreign.length === 0, "nothing fetched from elsewhere " + JSON.stringify(foreign));
    check(errors.length === 0, "no script errors " + JSON.stringify(errors));
    console.log("screenshots in " + SHOTS);
  } finally {
    ftps.forEach((c) => { if (c.data) c.data.destroy(); c.sock.destroy(); });
    if (browser) await browser.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    zeld.kill("SIGTERM");
    await new Promise((resolve) => {
      if (zeld.exitCode !== null) return resolve();
      const t = setTimeout(() => { zeld.kill("SIGKILL"); }, 20000 * SLOW);
      zeld.once("exit", () => { clearTimeout(t); resolve(); });
    });
    const log = fs.readFileSync(path.join(tmp, "zeld.out"), "utf8");
    if (/(ERROR|WARNING): \w+Sanitizer|runtime error:/.test(log)) {
      console.error(log.slice(-4000));
      throw new Error("sanitizer report in zeld's output");
    }
    if (zeld.exitCode !== 0) throw new Error("zeld ended with " + zeld.exitCode + " " + zeld.signalCode);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error("FAIL: " + (e && e.stack || e));
  process.exit(1);
});
