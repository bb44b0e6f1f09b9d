// adbkit's calls, timed: `shell echo hi` (read to its end) and `readdir /data/local/tmp`, for
// each serial in turn, `count` times each, after `warmup` calls of each that are not kept. The
// order "alternate" takes the serials in turn (the first one changing every time); "blocks"
// makes all calls on the first serial, then all on the next, which is how a process's own
// warming up (the script compiled, adbkit's modules loaded) shows up as a difference between
// serials. Prints one JSON object: {serial: {"shell": [ms...], "readdir": [ms...]}}.
//
//   NODE_PATH=<folder with node_modules> node adbkit_calls.js ADB_PORT COUNT WARMUP ORDER SERIAL...
const adb = require('adbkit');

async function main() {
  const [port, countText, warmupText, order, ...serials] = process.argv.slice(2);
  const count = Number(countText), warmup = Number(warmupText);
  const client = adb.createClient({host: '127.0.0.1', port: Number(port)});
  const times = {};
  for (const s of serials) times[s] = {shell: [], readdir: []};
  const now = () => Number(process.hrtime.bigint()) / 1e6;
  const call = async (s, keep) => {
    let start = now();
    const out = await adb.util.readAll(await client.shell(s, 'echo hi'));
    const shell = now() - start;
    if (!out.toString().includes('hi')) throw new Error('shell echo via ' + s + ': ' + out);
    start = now();
    await client.readdir(s, '/data/local/tmp');
    const readdir = now() - start;
    if (keep) {
      times[s].shell.push(shell);
      times[s].readdir.push(readdir);
    }
  };
  if (order === 'blocks') {
    for (const s of serials)
      for (let i = 0; i < warmup + count; ++i) await call(s, i >= warmup);
  } else {
    for (let i = 0; i < warmup + count; ++i)
      for (const s of (i % 2 ? serials.slice().reverse() : serials)) await call(s, i >= warmup);
  }
  process.stdout.write(JSON.stringify(times) + '\n');
}

main().catch((e) => {
  process.stderr.write('adbkit: ' + e + '\n');
  process.exit(1);
});
