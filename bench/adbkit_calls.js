// adbkit's calls, timed: `shell echo hi` (read to its end) and `readdir /data/local/tmp`, for
// each serial in turn, `count` times each, the serials alternating. Prints one JSON object:
// {serial: {"shell": [ms...], "readdir": [ms...]}}.
//
//   NODE_PATH=<folder with node_modules> node adbkit_calls.js ADB_PORT COUNT SERIAL...
const adb = require('adbkit');

async function main() {
  const [port, count, ...serials] = process.argv.slice(2);
  const client = adb.createClient({host: '127.0.0.1', port: Number(port)});
  const times = {};
  for (const s of serials) times[s] = {shell: [], readdir: []};
  const now = () => Number(process.hrtime.bigint()) / 1e6;
  for (let i = 0; i < Number(count) + 3; ++i) {  // the first three warm up
    for (const s of (i % 2 ? serials.slice().reverse() : serials)) {
      let start = now();
      const out = await adb.util.readAll(await client.shell(s, 'echo hi'));
      const shell = now() - start;
      if (!out.toString().includes('hi')) throw new Error('shell echo via ' + s + ': ' + out);
      start = now();
      await client.readdir(s, '/data/local/tmp');
      const readdir = now() - start;
      if (i >= 3) {
        times[s].shell.push(shell);
        times[s].readdir.push(readdir);
      }
    }
  }
  process.stdout.write(JSON.stringify(times) + '\n');
}

main().catch((e) => {
  process.stderr.write('adbkit: ' + e + '\n');
  process.exit(1);
});
