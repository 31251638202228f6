// Runs `quorvel align` on the shared direct-RNA reads for every alignment type and output
// level, writing Parquet and JSON lines with the same settings, and fails unless three
// independent Parquet readers (hyparquet, parquet-wasm, DuckDB) return exactly the records of
// the JSON-lines file, the columns are those of the configuration (names, order, Arrow types,
// nullability, "item" list fields), and the row groups follow the batch size.
//
//   node tests/interop/check_align_output.mjs <quorvel executable> <shared data folder> <work folder>
//
// Exits with 77 (skipped) when the shared data is absent.
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';
import * as parquetWasm from 'parquet-wasm';
import * as arrow from 'apache-arrow';
import { DuckDBInstance } from '@duckdb/node-api';

const [quorvel, dataDir, workDir] = process.argv.slice(2);
if (!quorvel || !dataDir || !workDir) {
  console.error('usage: node check_align_output.mjs <quorvel> <shared data folder> <work folder>');
  process.exit(2);
}
const rna = join(dataDir, 'rna002');
const inputs = { bam: join(rna, 'wt1.bam'), pod5: join(rna, 'wt1.pod5'), kmers: join(rna, 'rna002_5mer_levels_v1.txt') };
if (!Object.values(inputs).every((p) => existsSync(p))) {
  console.log(`shared data absent below ${dataDir}; skipping`);
  process.exit(77);
}
rmSync(workDir, { recursive: true, force: true });
mkdirSync(workDir, { recursive: true });

const failures = [];
function check(ok, where, what) {
  if (!ok) failures.push(`${where}: ${what}`);
  return ok;
}

const COLUMNS = {
  read_id: { type: 'utf8', nullable: false },
  query_to_signal: { type: 'list', item: 'uint64', nullable: true },
  ref_to_signal: { type: 'list', item: 'uint64', nullable: true },
  ref_name: { type: 'utf8', nullable: false },
  ref_start: { type: 'uint64', nullable: false },
  query_sequence: { type: 'utf8', nullable: true },
  ref_sequence: { type: 'utf8', nullable: true },
  signal: { type: 'list', item: 'int16', nullable: true },
};

function expectedColumns(type, level) {
  const cols = ['read_id'];
  if (type !== 'reference') cols.push('query_to_signal');
  if (type !== 'query') cols.push('ref_to_signal', 'ref_name', 'ref_start');
  if (level >= 2) {
    if (type !== 'reference') cols.push('query_sequence');
    if (type !== 'query') cols.push('ref_sequence');
  }
  if (level >= 3) cols.push('signal');
  return cols;
}

// One canonical text per value: integers as decimal text, lists as arrays, null for null.
function canon(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint' || typeof value === 'number') return BigInt(value).toString();
  if (typeof value === 'string') return value;
  if (typeof value.toArray === 'function' && !Array.isArray(value)) return [...value].map(canon);
  if (Array.isArray(value) || ArrayBuffer.isView(value)) return Array.from(value, canon);
  throw new Error(`unexpected value ${value}`);
}

function rowsById(rows, columns, get) {
  const out = new Map();
  for (const row of rows) {
    const values = columns.map((c) => canon(get(row, c)));
    out.set(values[0], JSON.stringify(values));
  }
  return out;
}

function sameRecords(where, got, want) {
  if (!check(got.size === want.size, where, `${got.size} records, expected ${want.size}`)) return;
  for (const [id, w] of want) {
    const g = got.get(id);
    if (!check(g !== undefined, where, `record ${id} missing`)) return;
    if (!check(g === w, where, `record ${id} differs:\n  got      ${g.slice(0, 300)}\n  expected ${w.slice(0, 300)}`)) return;
  }
}

function arrowTypeMatches(type, desc) {
  const intOf = (t, bits, signed) => t.typeId === arrow.Type.Int && t.bitWidth === bits && t.isSigned === signed;
  switch (desc.type) {
    case 'utf8': return type.typeId === arrow.Type.Utf8;
    case 'uint64': return intOf(type, 64, false);
    case 'list': {
      const item = type.children?.[0];
      return type.typeId === arrow.Type.List && item?.name === 'item' && item.nullable === true &&
        (desc.item === 'uint64' ? intOf(item.type, 64, false) : intOf(item.type, 16, true));
    }
    default: return false;
  }
}

function checkArrowSchema(where, schema, columns) {
  const names = schema.fields.map((f) => f.name);
  if (!check(JSON.stringify(names) === JSON.stringify(columns), where, `columns ${names}, expected ${columns}`)) return;
  schema.fields.forEach((f, i) => {
    const desc = COLUMNS[columns[i]];
    check(arrowTypeMatches(f.type, desc), where, `column ${f.name} has type ${f.type}`);
    check(f.nullable === desc.nullable, where, `column ${f.name} nullable ${f.nullable}, expected ${desc.nullable}`);
    check(f.metadata.size === 0, where, `column ${f.name} carries metadata`);
  });
}

function run(args) {
  execFileSync(quorvel, ['align', '-b', inputs.bam, '-p', inputs.pod5, '-k', inputs.kmers, '--rna', '-f',
    '--rescale-max-len', '0', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
let files = 0;
for (const type of ['query', 'reference', 'both']) {
  for (const level of [1, 2, 3]) {
    const stem = join(workDir, `${type}${level}`);
    const columns = expectedColumns(type, level);
    const common = ['-a', type, '-l', String(level), '--output-batch-size', '4'];
    run([...common, '-o', `${stem}.json`, '-t', '1']);
    const jsonRows = readFileSync(`${stem}.json`, 'utf8').split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
    const want = rowsById(jsonRows, columns, (row, c) => row[c]);
    check(want.size === 6, `${type}${level}.json`, `${want.size} records, expected 6`);
    for (const threads of ['1', '6']) {
      const file = `${stem}.t${threads}.parquet`;
      const where = `${type}${level} (${threads} threads)`;
      run([...common, '-o', file, '-t', threads]);
      files += 1;
      const bytes = readFileSync(file);
      const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);

      const meta = parquetMetadata(ab);
      check(JSON.stringify(meta.row_groups.map((g) => Number(g.num_rows))) === '[4,2]', where,
        `row groups ${meta.row_groups.map((g) => g.num_rows)}, expected 4 and 2`);
      check(meta.key_value_metadata.length === 1 && meta.key_value_metadata[0].key === 'ARROW:schema', where,
        'the footer must hold exactly the "ARROW:schema" entry');
      const hy = await parquetReadObjects({ file: ab, compressors });
      sameRecords(`${where} hyparquet`, rowsById(hy, columns, (row, c) => row[c]), want);

      const table = arrow.tableFromIPC(parquetWasm.readParquet(new Uint8Array(bytes)).intoIPCStream());
      checkArrowSchema(`${where} parquet-wasm`, table.schema, columns);
      const wasmRows = [];
      for (let r = 0; r < table.numRows; ++r) wasmRows.push(Object.fromEntries(columns.map((c, i) => [c, table.getChildAt(i).get(r)])));
      sameRecords(`${where} parquet-wasm`, rowsById(wasmRows, columns, (row, c) => row[c]), want);

      const quoted = file.replaceAll("'", "''");
      const duck = (await conn.runAndReadAll(`SELECT * FROM read_parquet('${quoted}')`)).getRowObjectsJS();
      sameRecords(`${where} duckdb`, rowsById(duck, columns, (row, c) => row[c]), want);
    }
  }
}

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`all ${files} align Parquet files hold the JSON-lines records for hyparquet, parquet-wasm and DuckDB`);
