// Writes the Parquet fixture files read by columnar/tests/parquet_reader_fixtures_test.cpp with
// independent writers (parquet-wasm and DuckDB) in many configurations (codecs, dictionary on
// and off, data page versions 1 and 2, delta and byte-stream-split encodings, small pages and
// row groups), and expected.json with the values every file must read back as.
//
//   node tests/interop/gen_parquet_fixtures.mjs [output folder]
//
// Default output folder: columnar/tests/data/parquet. expected.json follows the conventions of
// ipc_json.mjs: 64-bit integers as decimal strings, binary as lower-case hex, nulls as null,
// lists as arrays; types as describeType writes them. Every file holds the same rows.
import { writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as arrow from 'apache-arrow';
import * as parquetWasm from 'parquet-wasm';
import { DuckDBInstance } from '@duckdb/node-api';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(here, '..', '..', 'columnar', 'tests', 'data', 'parquet'));
mkdirSync(outDir, { recursive: true });

const { Field, Schema, Table, RecordBatch, Struct, makeData, vectorFromArray, tableToIPC, Int8, Int16, Int32, Int64, Uint8, Uint64, Float32,
  Float64, Bool, Utf8, Binary, FixedSizeBinary, List } = arrow;

// Deterministic values (a small linear congruential generator).
let seed = 12345;
function rand(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
}

const ROWS = 120;
const rows = [];
const words = ['', 'A', 'ACGT', 'chr1', 'chrM', 'Grüße ✓', 'TTTTTTTTTTTT', 'read'];
for (let i = 0; i < ROWS; i++) {
  const maybe = (v) => (rand(7) === 0 ? null : v);
  const list = () => {
    const n = rand(5);
    return Array.from({ length: n }, () => (rand(6) === 0 ? null : rand(2000) - 1000));
  };
  rows.push({
    id: i,
    i8: maybe(rand(256) - 128),
    i16: maybe(rand(65536) - 32768),
    u8: maybe(rand(256)),
    i64: maybe(BigInt(rand(2000000)) * 4611686018427n - 4611686018427387904n),
    u64: maybe(BigInt(rand(1000)) * 18446744073709551n + BigInt(rand(3))),
    f32: maybe((rand(4000) - 2000) / 8),
    f64: maybe((rand(2000000) - 1000000) / 1024),
    flag: maybe(rand(2) === 1),
    text: maybe(words[rand(words.length)] + (rand(3) === 0 ? String(i) : '')),
    blob: maybe(Uint8Array.from({ length: rand(6) }, () => rand(256))),
    fixed: maybe(Uint8Array.from({ length: 4 }, () => rand(256))),
    ints: maybe(list()),
    nested: maybe(Array.from({ length: rand(4) }, () => (rand(5) === 0 ? null
      : Array.from({ length: rand(4) }, () => BigInt(rand(100000)) - 50000n)))),
  });
}

const columns = [
  ['id', new Int32(), false, 'int32'],
  ['i8', new Int8(), true, 'int8'],
  ['i16', new Int16(), true, 'int16'],
  ['u8', new Uint8(), true, 'uint8'],
  ['i64', new Int64(), true, 'int64'],
  ['u64', new Uint64(), true, 'uint64'],
  ['f32', new Float32(), true, 'float32'],
  ['f64', new Float64(), true, 'float64'],
  ['flag', new Bool(), true, 'bool'],
  ['text', new Utf8(), true, 'utf8'],
  ['blob', new Binary(), true, 'binary'],
  ['fixed', new FixedSizeBinary(4), true, 'fixed_size_binary(4)'],
  ['ints', new List(new Field('item', new Int32(), true)), true, 'list(int32)'],
  ['nested', new List(new Field('item', new List(new Field('item', new Int64(), true)), true)), true,
    'list(list(int64))'],
];

function jsonValue(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (Array.isArray(v)) return v.map(jsonValue);
  return v;
}

const schema = new Schema(columns.map(([name, type, nullable]) => new Field(name, type, nullable)));
const vectors = columns.map(([name, type]) => vectorFromArray(rows.map((r) => r[name]), type));
const typedTable = new Table(schema, [new RecordBatch(schema, makeData({
  type: new Struct(schema.fields), length: ROWS, children: vectors.map((v) => v.data[0]) }))]);
const ipc = tableToIPC(typedTable, 'stream');

const expected = { rows: ROWS, columns: {}, files: {} };
for (const [name, , , desc] of columns) {
  expected.columns[name] = { type: desc, values: rows.map((r) => jsonValue(r[name])) };
}

function wasmFile(name, configure) {
  let props = new parquetWasm.WriterPropertiesBuilder();
  props = configure(props);
  const bytes = parquetWasm.writeParquet(parquetWasm.Table.fromIPCStream(ipc), props.build());
  writeFileSync(join(outDir, name), bytes);
  expected.files[name] = { writer: 'parquet-wasm', columns: columns.map(([n]) => n) };
}

const { Compression, Encoding, WriterVersion } = parquetWasm;
wasmFile('wasm_v1_snappy_dictionary.parquet', (p) => p.setWriterVersion(WriterVersion.V1)
  .setCompression(Compression.SNAPPY).setDictionaryEnabled(true));
wasmFile('wasm_v2_zstd_plain.parquet', (p) => p.setWriterVersion(WriterVersion.V2)
  .setCompression(Compression.ZSTD).setDictionaryEnabled(false));
wasmFile('wasm_v1_lz4_hadoop.parquet', (p) => p.setWriterVersion(WriterVersion.V1)
  .setCompression(Compression.LZ4).setDictionaryEnabled(false));
wasmFile('wasm_v2_lz4raw_delta.parquet', (p) => p.setWriterVersion(WriterVersion.V2)
  .setCompression(Compression.LZ4_RAW).setDictionaryEnabled(false)
  .setColumnEncoding('id', Encoding.DELTA_BINARY_PACKED).setColumnEncoding('i16', Encoding.DELTA_BINARY_PACKED)
  .setColumnEncoding('i64', Encoding.DELTA_BINARY_PACKED).setColumnEncoding('u64', Encoding.DELTA_BINARY_PACKED)
  .setColumnEncoding('ints', Encoding.DELTA_BINARY_PACKED).setColumnEncoding('nested', Encoding.DELTA_BINARY_PACKED)
  .setColumnEncoding('text', Encoding.DELTA_BYTE_ARRAY).setColumnEncoding('blob', Encoding.DELTA_LENGTH_BYTE_ARRAY)
  .setColumnEncoding('fixed', Encoding.DELTA_BYTE_ARRAY)
  .setColumnEncoding('f32', Encoding.BYTE_STREAM_SPLIT).setColumnEncoding('f64', Encoding.BYTE_STREAM_SPLIT)
  .setColumnEncoding('flag', Encoding.RLE));
wasmFile('wasm_v1_uncompressed_small_pages.parquet', (p) => p.setWriterVersion(WriterVersion.V1)
  .setCompression(Compression.UNCOMPRESSED).setDictionaryEnabled(true).setDataPageSizeLimit(64)
  .setDictionaryPageSizeLimit(64).setWriteBatchSize(8).setMaxRowGroupSize(50));

// DuckDB rewrites the first file (no stored Arrow schema: the reader infers the types).
const source = join(outDir, 'wasm_v1_snappy_dictionary.parquet');
const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
await conn.run('SET threads = 1');
const duckColumns = columns.filter(([n]) => n !== 'fixed').map(([n]) => n);
async function duckFile(name, options) {
  const target = join(outDir, name);
  await conn.run(`COPY (SELECT ${duckColumns.join(', ')} FROM read_parquet('${source}')) TO '${target}' ` +
                 `(FORMAT parquet, ${options})`);
  expected.files[name] = { writer: 'duckdb', columns: duckColumns };
}
await duckFile('duckdb_v1_snappy.parquet', 'COMPRESSION snappy');
await duckFile('duckdb_v2_zstd.parquet', 'COMPRESSION zstd, PARQUET_VERSION v2');
await duckFile('duckdb_lz4_row_groups.parquet', 'COMPRESSION lz4, ROW_GROUP_SIZE 40');
await duckFile('duckdb_v2_uncompressed.parquet', 'COMPRESSION uncompressed, PARQUET_VERSION v2');
conn.closeSync?.();

writeFileSync(join(outDir, 'expected.json'), JSON.stringify(expected, null, 1) + '\n');
console.log(`wrote ${Object.keys(expected.files).length} Parquet fixtures to ${outDir}`);
