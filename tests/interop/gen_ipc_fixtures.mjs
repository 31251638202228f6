// Writes the Arrow IPC fixture files read by columnar/tests/ipc_reader_test.cpp, with an
// independent writer (apache-arrow), and expected.json with the values each column holds.
//
//   node tests/interop/gen_ipc_fixtures.mjs [output folder]
//
// Default output folder: columnar/tests/data/ipc. In expected.json integers of 64 bits are
// written as decimal strings, binary values as lower-case hex, timestamps as their raw int64
// count, nulls as null; a dictionary column lists its decoded values.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as arrow from 'apache-arrow';
import lz4 from 'lz4js';
import { columnValues } from './ipc_json.mjs';
import { init as zstdInit, compress as zstdCompress, decompress as zstdDecompress } from '@bokuweb/zstd-wasm';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(here, '..', '..', 'columnar', 'tests', 'data', 'ipc'));
mkdirSync(outDir, { recursive: true });

const {
  Field, Schema, RecordBatch, Table, makeData, makeVector, vectorFromArray, RecordBatchFileWriter,
  Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float32, Float64, Bool, Utf8, LargeUtf8,
  Binary, LargeBinary, FixedSizeBinary, List, Struct, Map_, Null, Dictionary, TimeUnit,
  TimestampSecond, TimestampMillisecond, TimestampMicrosecond, TimestampNanosecond, Timestamp,
  Date_, DateUnit, Float16, Decimal, Interval, IntervalUnit, Duration,
} = arrow;

const expected = {};

function record(name, table, extra = {}) {
  const columns = {};
  for (const field of table.schema.fields) {
    columns[field.name] = { type: String(field.type), nullable: field.nullable, values: columnValues(table, field.name) };
  }
  expected[name] = { num_rows: table.numRows, num_batches: table.batches.length, columns, ...extra };
}

function writeFile(name, table, options = {}) {
  const bytes = RecordBatchFileWriter.writeAll(table, options).toUint8Array(true);
  writeFileSync(join(outDir, name), bytes);
}

// A table of several record batches, one per list of column vectors.
function batchesTable(schema, batches) {
  return new Table(schema, batches.map((cols) => new RecordBatch(schema,
    makeData({ type: new Struct(schema.fields), length: cols[0].length, children: cols.map((c) => c.data[0]) }))));
}

// --- primitives: every integer width, floats and booleans with nulls, in two batches
{
  const types = [
    ['i8', new Int8(), [1, -2, null, 127, -128]],
    ['i16', new Int16(), [300, null, -32768, 32767, 0]],
    ['i32', new Int32(), [null, -1, 2147483647, -2147483648, 7]],
    ['i64', new Int64(), [9007199254740993n, -9223372036854775808n, null, 9223372036854775807n, 0n]],
    ['u8', new Uint8(), [0, 255, null, 1, 2]],
    ['u16', new Uint16(), [65535, null, 0, 1, 2]],
    ['u32', new Uint32(), [4294967295, 0, 1, null, 3]],
    ['u64', new Uint64(), [18446744073709551615n, 0n, null, 1n, 2n]],
    ['f32', new Float32(), [1.5, -0.25, null, 3.0e38, 0]],
    ['f64', new Float64(), [Math.PI, null, -1e-300, Infinity, 2]],
    ['flag', new Bool(), [true, false, null, true, true]],
  ];
  const schema = new Schema(types.map(([n, t]) => new Field(n, t, true)));
  const split = [[0, 3], [3, 5]];
  const table = batchesTable(schema, split.map(([a, b]) =>
    types.map(([, t, vals]) => vectorFromArray(vals.slice(a, b), t))));
  writeFile('primitives.arrow', table);
  record('primitives.arrow', table);
}

// --- strings and binaries with 32- and 64-bit offsets, fixed-size binary; a non-nullable column
{
  const bin = (s) => (s === null ? null : new TextEncoder().encode(s));
  const cols = [
    ['name', new Utf8(), ['alpha', '', null, 'Grüße ✓']],
    ['big_name', new LargeUtf8(), [null, 'x', 'yy', '']],
    ['blob', new Binary(), [bin('\u0001\u0002'), null, bin(''), bin('abc')]],
    ['big_blob', new LargeBinary(), [bin('z'), bin('\u0000\u0000'), null, bin('q')]],
    ['uuid', new FixedSizeBinary(4), [Uint8Array.of(1, 2, 3, 4), null, Uint8Array.of(0, 0, 0, 0), Uint8Array.of(255, 254, 253, 252)]],
  ];
  const fields = cols.map(([n, t]) => new Field(n, t, true));
  fields.push(new Field('id', new Int32(), false));
  const schema = new Schema(fields, new Map([['origin', 'quorvel fixture']]));
  const vectors = cols.map(([, t, vals]) => vectorFromArray(vals, t));
  vectors.push(vectorFromArray([10, 11, 12, 13], new Int32()));
  const table = batchesTable(schema, [vectors]);
  writeFile('strings.arrow', table);
  record('strings.arrow', table, { schema_metadata: { origin: 'quorvel fixture' } });
}

// --- nested types: list, large list, struct, map, null
{
  const listT = new List(new Field('item', new Int32(), true));
  const structT = new Struct([new Field('a', new Int16(), true), new Field('b', new Utf8(), true)]);
  const mapT = new Map_(new Field('entries', new Struct([
    new Field('key', new Utf8(), false), new Field('value', new Int64(), true)]), false), false);
  const schema = new Schema([
    new Field('ints', listT, true),
    new Field('pair', structT, true),
    new Field('attrs', mapT, true),
    new Field('nothing', new Null(), true),
  ]);
  const vectors = [
    vectorFromArray([[1, 2], [], null, [null, 4, 5]], listT),
    vectorFromArray([{ a: 1, b: 'one' }, null, { a: null, b: 'three' }, { a: 4, b: null }], structT),
    vectorFromArray([new Map([['k', 1n]]), new Map(), null, new Map([['a', null], ['b', 2n]])], mapT),
    vectorFromArray([null, null, null, null], new Null()),
  ];
  const table = batchesTable(schema, [vectors]);
  writeFile('nested.arrow', table);
  record('nested.arrow', table);
}

// --- large list (built from raw offsets: the JS builders do not cover it everywhere)
if (arrow.LargeList) {
  const child = vectorFromArray(['a', 'bc', null, 'def'], new Utf8());
  const type = new arrow.LargeList(new Field('item', new Utf8(), true));
  const data = makeData({
    type, length: 3, nullCount: 1, nullBitmap: Uint8Array.of(0b101),
    valueOffsets: BigInt64Array.of(0n, 2n, 2n, 4n), child: child.data[0],
  });
  const schema = new Schema([new Field('words', type, true)]);
  const table = new Table(schema, [new RecordBatch(schema, makeData({
    type: new Struct(schema.fields), length: 3, children: [data] }))]);
  writeFile('large_list.arrow', table);
  record('large_list.arrow', table);
}

// --- timestamps of every unit, with and without a zone
{
  const cols = [
    ['ts_s', new TimestampSecond(), [0, 1700000000, null]],
    ['ts_ms', new TimestampMillisecond('UTC'), [1700000000123, null, -1]],
    ['ts_us', new TimestampMicrosecond('Europe/Paris'), [null, 1700000000123456, 5]],
    ['ts_ns', new TimestampNanosecond(), [1700000000123456789n, 0n, null]],
  ];
  const schema = new Schema(cols.map(([n, t]) => new Field(n, t, true)));
  const vectors = cols.map(([, t, vals]) => {
    const raw = BigInt64Array.from(vals.map((v) => (v === null ? 0n : BigInt(v))));
    const valid = vals.reduce((m, v, i) => m | (v === null ? 0 : 1 << i), 0);
    return makeVector(makeData({ type: t, length: vals.length, nullCount: vals.filter((v) => v === null).length,
      nullBitmap: Uint8Array.of(valid), data: raw }));
  });
  const table = batchesTable(schema, [vectors]);
  writeFile('timestamps.arrow', table);
  // Raw counts rather than the JS rendering of the values.
  const columns = {};
  cols.forEach(([n, t, vals]) => {
    columns[n] = { type: String(t), nullable: true, values: vals.map((v) => (v === null ? null : String(v))) };
  });
  expected['timestamps.arrow'] = { num_rows: 3, num_batches: 1, columns,
    units: { ts_s: 's', ts_ms: 'ms', ts_us: 'us', ts_ns: 'ns' },
    zones: { ts_s: '', ts_ms: 'UTC', ts_us: 'Europe/Paris', ts_ns: '' } };
}

// --- dictionary columns shared by three batches, with several index widths and value types
function dictColumn(id, indexType, dictVector, keys) {
  const type = new Dictionary(dictVector.type, indexType, id, false);
  const valid = keys.reduce((m, k, i) => m | (k === null ? 0 : 1 << i), 0);
  const Ctor = indexType.ArrayType;
  const raw = Ctor.from(keys.map((k) => (k === null ? 0 : (Ctor === BigInt64Array || Ctor === BigUint64Array ? BigInt(k) : k))));
  return makeVector(makeData({ type, length: keys.length, nullCount: keys.filter((k) => k === null).length,
    nullBitmap: Uint8Array.of(valid), data: raw, dictionary: dictVector }));
}
{
  const pores = vectorFromArray(['pore_a', 'pore_b', 'pore_c'], new Utf8());
  const levels = vectorFromArray([100n, 200n], new Int64());
  const batches = [
    [[0, 1, null], [1, 0, 1]],
    [[2, 2, 0], [null, 0, 0]],
    [[1, null, 1], [1, 1, null]],
  ];
  const fields = [
    new Field('pore', new Dictionary(pores.type, new Int8(), 0, false), true),
    new Field('level', new Dictionary(levels.type, new Uint32(), 1, false), true),
  ];
  const schema = new Schema(fields);
  const table = batchesTable(schema, batches.map(([p, l]) => [
    dictColumn(0, new Int8(), pores, p), dictColumn(1, new Uint32(), levels, l)]));
  writeFile('dictionary.arrow', table);
  record('dictionary.arrow', table);
}

// --- a dictionary column whose second batch holds a key past the end of its dictionary
{
  const names = vectorFromArray(['x', 'y'], new Utf8());
  const schema = new Schema([new Field('name', new Dictionary(names.type, new Int16(), 0, false), true)]);
  const table = batchesTable(schema, [[dictColumn(0, new Int16(), names, [0, 1])],
    [dictColumn(0, new Int16(), names, [1, 2])]]);
  writeFile('dictionary_key_out_of_range.arrow', table);
  expected['dictionary_key_out_of_range.arrow'] = { num_rows: 4, num_batches: 2, bad_batch: 1 };
}

// --- an empty table: schema only, no batches
{
  const schema = new Schema([new Field('v', new Int32(), true)]);
  const table = new Table(schema);
  writeFile('empty.arrow', table);
  record('empty.arrow', table);
}

// --- types this reader does not support, each reported by name
{
  const cols = [
    ['half', new Float16(), [1, 2]],
    ['day', new Date_(DateUnit.DAY), [new Date(0), new Date(86400000)]],
  ];
  const schema = new Schema(cols.map(([n, t]) => new Field(n, t, true)));
  const table = batchesTable(schema, [cols.map(([, t, v]) => vectorFromArray(v, t))]);
  writeFile('unsupported_types.arrow', table);
  expected['unsupported_types.arrow'] = { num_batches: 1 };
}

// --- compressed bodies: LZ4 frame and Zstandard
{
  await zstdInit();
  arrow.compressionRegistry.set(arrow.CompressionType.LZ4_FRAME, {
    encode: (data) => Uint8Array.from(lz4.compress(data)),
    decode: (data) => Uint8Array.from(lz4.decompress(data)),
  });
  arrow.compressionRegistry.set(arrow.CompressionType.ZSTD, {
    encode: (data) => zstdCompress(data, 3),
    decode: (data) => zstdDecompress(data),
  });
  const schema = new Schema([new Field('v', new Int64(), true), new Field('s', new Utf8(), true)]);
  const values = Array.from({ length: 64 }, (_, i) => BigInt(i % 7));
  const strings = Array.from({ length: 64 }, (_, i) => `row-${i % 5}`);
  for (const [name, codec] of [['compressed_lz4.arrow', arrow.CompressionType.LZ4_FRAME],
    ['compressed_zstd.arrow', arrow.CompressionType.ZSTD]]) {
    const table = batchesTable(schema, [[vectorFromArray(values, new Int64()), vectorFromArray(strings, new Utf8())]]);
    writeFile(name, table, { compressionType: codec });
    expected[name] = { num_rows: 64, num_batches: 1, compression: codec === arrow.CompressionType.ZSTD ? 'zstd' : 'lz4' };
  }
}

writeFileSync(join(outDir, 'expected.json'), JSON.stringify(expected, null, 1) + '\n');
console.log(`wrote ${Object.keys(expected).length} fixtures to ${outDir}`);
