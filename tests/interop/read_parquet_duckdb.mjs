// Times DuckDB (one thread) reading every column of a Parquet file. Each column feeds a cheap
// aggregate (the length of each list or string, the count of other values), so the scan decodes
// every column while little else is done with the rows.
//   node read_parquet_duckdb.mjs FILE [REPEATS]
// Prints one JSON line: {"seconds": <fastest of the repeats>, "rows": <rows read>}.
import { DuckDBInstance } from '@duckdb/node-api';

const [file, repeatsText] = process.argv.slice(2);
if (!file) {
  console.error('usage: node read_parquet_duckdb.mjs FILE [REPEATS]');
  process.exit(2);
}
const repeats = Math.max(1, Number(repeatsText ?? 3));
const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
await conn.run('SET threads = 1');
const quoted = file.replaceAll("'", "''");
const source = `read_parquet('${quoted}')`;
const columns = (await conn.runAndReadAll(`DESCRIBE SELECT * FROM ${source}`)).getRowObjectsJS();
const ident = (name) => `"${name.replaceAll('"', '""')}"`;
const aggregates = columns.map(({ column_name: name, column_type: type }) => {
  if (type.endsWith('[]')) return `sum(len(${ident(name)}))`;
  if (type === 'VARCHAR' || type === 'BLOB') return `sum(length(${ident(name)}))`;
  return `count(${ident(name)})`;
});
const sql = `SELECT count(*) AS n, ${aggregates.join(', ')} FROM ${source}`;
let best = Infinity;
let rows = 0;
for (let r = 0; r < repeats; ++r) {
  const start = process.hrtime.bigint();
  const result = await conn.runAndReadAll(sql);
  rows = Number(result.getRowObjectsJS()[0].n);
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
}
console.log(JSON.stringify({ seconds: best, rows }));
