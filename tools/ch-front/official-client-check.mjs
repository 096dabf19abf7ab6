// The ClickHouse front as a user's own tools meet it: ClickHouse's official JavaScript client
// (@clickhouse/client, fetched by scripts/setup) against a front started here, step by step.
// A step that breaks ends the check with its name and what went wrong.
//
//   node official-client-check.mjs FRONT [CLIENT_DIR]
//
// FRONT is the ch-front program; CLIENT_DIR the unpacked client package (default: the cache
// scripts/setup fills, $ORVANE_CACHE or ~/.cache/orvane, clickhouse-client/current).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir, homedir } from 'node:os';
import path from 'node:path';

const [front, clientArg] = process.argv.slice(2);
if (!front) {
  console.error('usage: node official-client-check.mjs FRONT [CLIENT_DIR]');
  process.exit(2);
}
const cache = process.env.ORVANE_CACHE ?? path.join(homedir(), '.cache', 'orvane');
const clientDir = clientArg ?? path.join(cache, 'clickhouse-client', 'current');
if (!existsSync(path.join(clientDir, 'package.json'))) {
  console.error(`official client check: no @clickhouse/client in ${clientDir} (scripts/setup fetches it)`);
  process.exit(1);
}
const { createClient, ClickHouseError, ClickHouseLogLevel } = createRequire(import.meta.url)(clientDir);

const PASSWORD = 'secret';

// Starts the front on a fresh folder and resolves with its port (its first line of output).
function startFront(data) {
  const child = spawn(front, ['--data', data, '--password', PASSWORD], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const port = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number.parseInt(out, 10));
    });
    child.on('exit', (code) => reject(new Error(`ch-front exited (${code}) before listening: ${err.trim()}`)));
  });
  return { child, port };
}

function check(condition, what) {
  if (!condition) throw new Error(what);
}

function same(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, `${what}: got ${a}, expected ${e}`);
}

// Expects `promise` to fail with ClickHouse's error of that code and type.
async function refused(promise, code, type, what) {
  try {
    await promise;
  } catch (e) {
    check(e instanceof ClickHouseError, `${what}: not a ClickHouse error: ${e}`);
    same([e.code, e.type], [String(code), type], `${what}: the error's code and type`);
    return e;
  }
  throw new Error(`${what}: succeeded`);
}

const steps = [];
const step = (name, run) => steps.push({ name, run });

let url;
const clients = [];
const client = (options = {}) => {
  // The client logs every error answer; the ones this check provokes are expected.
  const c = createClient({ url, password: PASSWORD, log: { level: ClickHouseLogLevel.OFF }, ...options });
  clients.push(c);
  return c;
};

step('ping', async () => {
  same((await client().ping()).success, true, 'ping');
});

step('authenticate with a password (HTTP Basic, the client default)', async () => {
  const rs = await client().query({ query: 'SELECT currentUser() AS user', format: 'JSONEachRow' });
  same(await rs.json(), [{ user: 'default' }], 'the user');
});

step('authenticate with the X-ClickHouse-User and X-ClickHouse-Key headers', async () => {
  const c = client({
    set_basic_auth_header: false,
    http_headers: { 'X-ClickHouse-User': 'default', 'X-ClickHouse-Key': PASSWORD },
  });
  const rs = await c.query({ query: 'SELECT 1 AS one', format: 'JSONEachRow' });
  same(await rs.json(), [{ one: 1 }], 'the answer');
});

step('a wrong password is refused', async () => {
  const c = client({ password: 'guess' });
  await refused(c.query({ query: 'SELECT 1' }), 516, 'AUTHENTICATION_FAILED', 'a wrong password');
});

step('create a table', async () => {
  await client().command({
    query: `CREATE TABLE ledgers (id UInt32, name String, amount Decimal(18, 2), opened Date)
            ENGINE = MergeTree ORDER BY id`,
  });
});

const rows = [
  { id: 1, name: 'Cash', amount: '1250.50', opened: '2024-04-01' },
  { id: 2, name: "Ravi's Stores", amount: '-300.00', opened: '2024-04-02' },
  { id: 3, name: 'Tab\there, "quoted"', amount: '0.00', opened: '2024-05-31' },
];

step('insert JSONEachRow', async () => {
  const result = await client().insert({ table: 'ledgers', values: rows.slice(0, 2), format: 'JSONEachRow' });
  same(result.executed, true, 'the insert ran');
  same(result.summary?.written_rows, '2', 'the rows written, from the summary');
});

step('compressed request and answer', async () => {
  const c = client({ compression: { request: true, response: true } });
  await c.insert({ table: 'ledgers', values: rows.slice(2), format: 'JSONEachRow' });
  const rs = await c.query({ query: 'SELECT count() AS n FROM ledgers', format: 'JSONEachRow' });
  same(rs.response_headers['content-encoding'], 'gzip', 'the answer is gzip');
  same(await rs.json(), [{ n: 3 }], 'rows after a gzip insert');
  const br = client({ compression: { request: { codec: 'br' }, response: { codec: 'br' } } });
  await br.insert({ table: 'ledgers', values: [{ id: 4, name: 'Bank', amount: '10.00', opened: '2024-06-01' }], format: 'JSONEachRow' });
  const answer = await br.query({ query: 'SELECT name FROM ledgers WHERE id = 4', format: 'JSONEachRow' });
  same(answer.response_headers['content-encoding'], 'br', 'the answer is brotli');
  same(await answer.json(), [{ name: 'Bank' }], 'the row of a brotli insert');
  await client().command({ query: 'DELETE FROM ledgers WHERE id = 4' });
});

step('select as JSON', async () => {
  const rs = await client().query({ query: 'SELECT id, name, amount, opened FROM ledgers ORDER BY id', format: 'JSON' });
  const answer = await rs.json();
  same(answer.meta.map((m) => [m.name, m.type]),
    [['id', 'UInt32'], ['name', 'String'], ['amount', 'Decimal(18, 2)'], ['opened', 'Date']], 'the columns');
  same(answer.rows, 3, 'the row count');
  same(answer.data.map((r) => r.name), rows.map((r) => r.name), 'the names');
  same(answer.data.map((r) => Number(r.amount)), [1250.5, -300, 0], 'the amounts');
});

step('select as JSONEachRow', async () => {
  const rs = await client().query({ query: 'SELECT id, name, toString(opened) AS opened FROM ledgers ORDER BY id', format: 'JSONEachRow' });
  same(await rs.json(), rows.map(({ id, name, opened }) => ({ id, name, opened })), 'the rows');
});

step('a parameterised query', async () => {
  const rs = await client().query({
    query: 'SELECT id FROM ledgers WHERE id >= {min:UInt32} AND name != {skip:String} ORDER BY id',
    query_params: { min: 2, skip: rows[2].name },
    format: 'JSONEachRow',
  });
  same(await rs.json(), [{ id: 2 }], 'the rows chosen by the parameters');
  await refused(client().query({ query: 'SELECT {missing:UInt32}' }), 456, 'UNKNOWN_QUERY_PARAMETER', 'a parameter without a value');
});

step('settings of a query are applied', async () => {
  const c = client({ clickhouse_settings: { max_result_rows: '2', result_overflow_mode: 'throw' } });
  await refused(c.query({ query: 'SELECT number FROM numbers(5)' }), 396, 'TOO_MANY_ROWS_OR_BYTES', 'more rows than max_result_rows');
  const unknown = client({ clickhouse_settings: { no_such_setting: 1 } });
  await refused(unknown.query({ query: 'SELECT 1' }), 115, 'UNKNOWN_SETTING', 'an unknown setting');
  const rs = await client().query({ query: 'SELECT count() AS n FROM numbers(5)', format: 'JSONEachRow' });
  same(await rs.json(), [{ n: 5 }], 'the next query runs without them');
});

step('a session with a temporary table', async () => {
  const c = client({ session_id: `check-${process.pid}` });
  await c.command({ query: 'CREATE TEMPORARY TABLE picked (id UInt32)' });
  await c.command({ query: 'INSERT INTO picked SELECT id FROM ledgers WHERE amount > 0' });
  await c.command({ query: "SET max_result_rows = 1, result_overflow_mode = 'throw'" });
  const rs = await c.query({ query: 'SELECT l.name FROM ledgers AS l WHERE l.id IN (SELECT id FROM picked)', format: 'JSONEachRow' });
  same(await rs.json(), [{ name: 'Cash' }], 'the temporary table, a request later');
  await refused(c.query({ query: 'SELECT number FROM numbers(3)' }), 396, 'TOO_MANY_ROWS_OR_BYTES', 'the session keeps its SET');
  const outside = await client().query({ query: 'SELECT number FROM numbers(3)', format: 'JSONEachRow' });
  same((await outside.json()).length, 3, 'rows outside the session, where its SET does not hold');
  const other = client({ session_id: `other-${process.pid}` });
  await refused(other.query({ query: 'SELECT 1', session_id: `unknown-${process.pid}`, clickhouse_settings: { session_check: 1 } }),
    372, 'SESSION_NOT_FOUND', 'session_check for a session that does not exist');
});

step('an error answer reads as ClickHouse\'s error', async () => {
  const e = await refused(client().query({ query: 'SELECT * FROM no_such_table' }), 60, 'UNKNOWN_TABLE', 'an unknown table');
  check(/no_such_table/.test(e.message), `the message names the table: ${e.message}`);
  await refused(client().command({ query: 'SELECT 1 +' }), 62, 'SYNTAX_ERROR', 'a syntax error');
});

const data = mkdtempSync(path.join(tmpdir(), 'ch-front-client-'));
const started = startFront(path.join(data, 'front'));
let failed = null;
try {
  url = `http://127.0.0.1:${await started.port}`;
  for (const { name, run } of steps) {
    try {
      await run();
      console.log(`ok   ${name}`);
    } catch (e) {
      failed = `step '${name}' failed: ${e.message}`;
      break;
    }
  }
} catch (e) {
  failed = `the front did not start: ${e.message}`;
} finally {
  await Promise.allSettled(clients.map((c) => c.close()));
  started.child.kill('SIGTERM');
  await new Promise((resolve) => (started.child.exitCode !== null ? resolve() : started.child.on('exit', resolve)));
  rmSync(data, { recursive: true, force: true });
}
if (failed) {
  console.error(`official client check: ${failed}`);
  process.exit(1);
}
console.log(`official client check: all ${steps.length} steps passed`);
