// Drives the npm client basic-ftp against a running server: log in (plain,
// explicit TLS or implicit TLS), upload a file and a small tree, list,
// download both back.
// Usage: node basic_ftp_client.js PORT USER PASSWORD plain|tls|implicit REMOTE_DIR LOCAL_DIR [TLS_VERSION]
// TLS_VERSION ("TLSv1.2", "TLSv1.3") pins the version of every TLS session.
// The local directory holds "up.bin" and the tree "tree/"; the downloads go
// to "down.bin" and "tree-down/". Prints one JSON line (with "tls", the
// control connection's TLS version); exit status 0 or 1.
"use strict";
const ftp = require("basic-ftp");
const path = require("path");

async function main() {
    const [port, user, password, mode, remote, local, version] = process.argv.slice(2);
    const client = new ftp.Client(30000);
    const result = {};
    // the server's certificate is self-signed for the test
    const secureOptions = { rejectUnauthorized: false };
    if (version) {
        secureOptions.minVersion = version;
        secureOptions.maxVersion = version;
    }
    try {
        await client.access({
            host: "127.0.0.1",
            port: Number(port),
            user,
            password,
            secure: mode === "implicit" ? "implicit" : mode === "tls",
            secureOptions,
        });
        const sock = client.ftp.socket;
        result.tls = typeof sock.getProtocol === "function" ? sock.getProtocol() : null;
        result.features = [...(await client.features()).keys()];
        await client.cd(remote);
        await client.uploadFrom(path.join(local, "up.bin"), "up.bin");
        await client.ensureDir(remote + "/tree");
        await client.uploadFromDir(path.join(local, "tree"));
        await client.cd(remote);
        result.list = (await client.list()).map((f) => ({ name: f.name, size: f.size, dir: f.isDirectory }));
        await client.downloadTo(path.join(local, "down.bin"), "up.bin");
        await client.downloadToDir(path.join(local, "tree-down"), "tree");
        result.ok = true;
    } catch (err) {
        result.ok = false;
        result.error = String(err && err.stack ? err.stack : err);
    } finally {
        client.close();
    }
    console.log(JSON.stringify(result));
    process.exit(result.ok ? 0 : 1);
}

main();
