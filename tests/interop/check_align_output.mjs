// Runs `quorvel align` on the shared direct-RNA reads for every alignment type and output
// level, and on the shared DNA reads (both strands) for the types with reference columns,
// writing Parquet and JSON lines with the same settings, and fails unless three independent
// Parquet readers (hyparquet, parquet-wasm, DuckDB) return exactly the records of the
// JSON-lines file, the columns are those of the configuration (names, order, Arrow types,
// nullability, "item" list fields), the row groups follow the batch size, and the strand of
// every record is flag 0x10 of its BAM record (read here from the BAM file itself).
//
//   node tests/interop/check_align_output.mjs <quorvel executable> <shared data folder> <work folder>
//        [<dataset> [<alignment type>]]
//
// A dataset (rna002, dna_r10) and an alignment type narrow the check to their runs, so that
// the runs can be spread over several tests. QUORVEL_SHARED_DATA (environment) overrides the
// shared data folder given. Exits with 77 (skipped) when the shared data is absent, and with 1
// when it is absent and CI is true (a run in CI checks everything).
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { gunzipSync } from 'node:zlib';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';
import * as parquetWasm from 'parquet-wasm';
import * as arrow from 'apache-arrow';
import { DuckDBInstance } from '@duckdb/node-api';

const usage = 'usage: node check_align_output.mjs <quorvel> <shared data folder> <work folder> [<dataset> [<type>]]';
const [quorvel, configuredDataDir, workDir, onlyDataset, onlyType, ...rest] = process.argv.slice(2);
if (!quorvel || !configuredDataDir || !workDir || rest.length > 0) {
  console.error(usage);
  process.exit(2);
}
// QUORVEL_SHARED_DATA overrides the folder given, as it does for every other test.
const dataDir = process.env.QUORVEL_SHARED_DATA || configuredDataDir;
const rna = join(dataDir, 'rna002');
const dna = join(dataDir, 'dna_r10');
const kmers = join(rna, 'rna002_5mer_levels_v1.txt');
// The DNA reads have no k-mer table of their own: the RNA table stands in.
const allDatasets = [
  { name: 'rna002', bam: join(rna, 'wt1.bam'), pod5: join(rna, 'wt1.pod5'), kmers, flags: ['--rna'], records: 6,
    types: ['query', 'reference', 'both'] },
  { name: 'dna_r10', bam: join(dna, 'can_mappings.bam'), pod5: join(dna, 'can_reads.pod5'), kmers, flags: [],
    records: 14, reverse: 4, types: ['reference', 'both'] },
];
const chosen = allDatasets
  .filter((d) => onlyDataset === undefined || d.name === onlyDataset)
  .map((d) => ({ ...d, types: d.types.filter((t) => onlyType === undefined || t === onlyType) }))
  .filter((d) => d.types.length > 0);
if (chosen.length === 0) {
  console.error(`no runs for dataset ${onlyDataset} and alignment type ${onlyType}\n${usage}`);
  process.exit(2);
}
const datasets = chosen.filter((d) => [d.bam, d.pod5, d.kmers].every((p) => existsSync(p)));
if (datasets.length < chosen.length) {
  const absent = chosen.filter((d) => !datasets.includes(d)).map((d) => d.name).join(', ');
  if (/^(true|1)$/i.test(process.env.CI ?? '')) {
    console.error(`shared data of ${absent} absent below ${dataDir}, and CI requires it`);
    process.exit(1);
  }
  if (datasets.length === 0) {
    console.log(`shared data of ${absent} absent below ${dataDir}; skipping`);
    process.exit(77);
  }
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
  is_reverse: { type: 'bool', nullable: false },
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
  if (type !== 'query') cols.push('is_reverse');
  return cols;
}

// One canonical text per value: integers as decimal text, lists as arrays, null for null.
function canon(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint' || typeof value === 'number') return BigInt(value).toString();
  if (typeof value === 'string' || typeof value === 'boolean') return value;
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
    case 'bool': return type.typeId === arrow.Type.Bool;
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

// The strand (flag 0x10) of every record of a BAM file by read name. BGZF blocks are gzip
// members, which gunzip reads one after the other.
function bamStrands(path) {
  const bytes = gunzipSync(readFileSync(path));
  if (bytes.toString('latin1', 0, 4) !== 'BAM\x01') throw new Error(`${path} is not a BAM file`);
  let at = 8 + bytes.readInt32LE(4);
  const nRef = bytes.readInt32LE(at);
  at += 4;
  for (let i = 0; i < nRef; ++i) at += 4 + bytes.readInt32LE(at) + 4;
  const strands = new Map();
  while (at < bytes.length) {
    const size = bytes.readInt32LE(at);
    const nameLength = bytes.readUInt8(at + 12);
    const flag = bytes.readUInt16LE(at + 18);
    strands.set(bytes.toString('latin1', at + 36, at + 36 + nameLength - 1), (flag & 0x10) !== 0);
    at += 4 + size;
  }
  return strands;
}

function run(data, args) {
  execFileSync(quorvel, ['align', '-b', data.bam, '-p', data.pod5, '-k', data.kmers, ...data.flags, '-f',
    '--rescale-max-len', '0', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

function rowGroups(records, batch) {
  const groups = [];
  for (let left = records; left > 0; left -= batch) groups.push(Math.min(batch, left));
  return groups;
}

const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
for (const data of datasets) data.strands = bamStrands(data.bam);
let files = 0;
const configurations = datasets.flatMap((data) => data.types.flatMap((type) => [1, 2, 3].map((level) => ({ data, type, level }))));
for (const { data, type, level } of configurations) {
  const stem = join(workDir, `${data.name}_${type}${level}`);
  const columns = expectedColumns(type, level);
  const common = ['-a', type, '-l', String(level), '--output-batch-size', '4'];
  run(data, [...common, '-o', `${stem}.json`, '-t', '1']);
  const jsonRows = readFileSync(`${stem}.json`, 'utf8').split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  const want = rowsById(jsonRows, columns, (row, c) => row[c]);
  check(want.size === data.records, `${stem}.json`, `${want.size} records, expected ${data.records}`);
  if (type !== 'query') {
    for (const row of jsonRows) {
      const bam = data.strands.get(row.read_id);
      check(row.is_reverse === bam, `${stem}.json`, `record ${row.read_id}: is_reverse ${row.is_reverse}, the BAM record says ${bam}`);
    }
    const reverse = jsonRows.filter((row) => row.is_reverse).length;
    check(reverse === (data.reverse ?? 0), `${stem}.json`, `${reverse} reverse-strand records`);
  }
  const groups = JSON.stringify(rowGroups(data.records, 4));
  for (const threads of ['1', '6']) {
    const file = `${stem}.t${threads}.parquet`;
    const where = `${data.name} ${type}${level} (${threads} threads)`;
    run(data, [...common, '-o', file, '-t', threads]);
    files += 1;
    const bytes = readFileSync(file);
    const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);

    const meta = parquetMetadata(ab);
    check(JSON.stringify(meta.row_groups.map((g) => Number(g.num_rows))) === groups, where,
      `row groups ${meta.row_groups.map((g) => g.num_rows)}, expected ${groups}`);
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

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`all ${files} align Parquet files hold the JSON-lines records for hyparquet, parquet-wasm and DuckDB`);
