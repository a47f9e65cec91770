// Drives the npm client basic-ftp against a running server: log in (plain
// or explicit TLS), upload a file and a small tree, list, download both back.
// Usage: node basic_ftp_client.js PORT USER PASSWORD plain|tls REMOTE_DIR LOCAL_DIR
// The local directory holds "up.bin" and the tree "tree/"; the downloads go
// to "down.bin" and "tree-down/". Prints one JSON line; exit status 0 or 1.
"use strict";
const ftp = require("basic-ftp");
const path = require("path");

async function main() {
    const [port, user, password, mode, remote, local] = process.argv.slice(2);
    const client = new ftp.Client(30000);
    const result = {};
    try {
        await client.access({
            host: "127.0.0.1",
            port: Number(port),
            user,
            password,
            secure: mode === "tls",
            // the server's certificate is self-signed for the test
            secureOptions: { rejectUnauthorized: false },
        });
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
