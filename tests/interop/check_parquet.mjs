// Reads every Parquet file written by quorvel_parquet_interop_writer with three independent
// readers (hyparquet, parquet-wasm, DuckDB) and fails unless each returns exactly the rows the
// writer recorded in "<name>.expected.json". Also checks that:
//   - the Arrow schema recovered by parquet-wasm, and the "ARROW:schema" entry decoded by
//     apache-arrow, hold the intended fields (names, types, nullability, list item fields);
//   - DuckDB's parquet_metadata reports the row groups, the codec and column statistics
//     (null counts, min and max in each type's order) that match the rows;
//   - every page is a version-2 data page (page headers decoded with hyparquet's Thrift reader).
//
//   node tests/interop/check_parquet.mjs <folder of files>
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';
import * as parquetWasm from 'parquet-wasm';
import * as arrow from 'apache-arrow';
import { DuckDBInstance } from '@duckdb/node-api';
import { deserializeTCompactProtocol } from './node_modules/hyparquet/src/thrift.js';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node check_parquet.mjs <folder>');
  process.exit(2);
}

const failures = [];
function check(ok, file, what) {
  if (!ok) failures.push(`${file}: ${what}`);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Values in one canonical form: uint64 as decimal text, other numbers as numbers, lists as
// arrays, null for null.

function canon(value, desc) {
  if (value === null || value === undefined) return null;
  switch (desc.type) {
    case 'list': {
      const items = typeof value.toArray === 'function' && !Array.isArray(value) ? [...value] : Array.from(value);
      return items.map((v) => canon(v, desc.item));
    }
    case 'uint64': return BigInt.asUintN(64, BigInt(value)).toString();
    case 'int16': return Number(value);
    case 'float64': return Number(value);
    case 'utf8': return String(value);
    case 'bool': return Boolean(value);
    default: throw new Error(`unknown type ${desc.type}`);
  }
}

function canonRows(rows, fields, get) {
  return rows.map((row) => fields.map((f, i) => canon(get(row, f, i), f)));
}

function sameRows(file, reader, got, want) {
  if (!check(got.length === want.length, file, `${reader}: ${got.length} rows, expected ${want.length}`)) return;
  for (let r = 0; r < want.length; ++r) {
    const g = JSON.stringify(got[r]);
    const w = JSON.stringify(want[r]);
    if (g !== w) {
      check(false, file, `${reader}: row ${r} differs:\n  got      ${g.slice(0, 300)}\n  expected ${w.slice(0, 300)}`);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Arrow schema comparison

function arrowTypeMatches(type, desc) {
  switch (desc.type) {
    case 'utf8': return type.typeId === arrow.Type.Utf8;
    case 'uint64': return type.typeId === arrow.Type.Int && type.bitWidth === 64 && !type.isSigned;
    case 'int16': return type.typeId === arrow.Type.Int && type.bitWidth === 16 && type.isSigned;
    case 'float64': return type.typeId === arrow.Type.Float && type.precision === arrow.Precision.DOUBLE;
    case 'bool': return type.typeId === arrow.Type.Bool;
    case 'list': return type.typeId === arrow.Type.List && arrowFieldMatches(type.children[0], desc.item);
    default: return false;
  }
}

function arrowFieldMatches(field, desc) {
  return field !== undefined && field.name === desc.name && field.nullable === desc.nullable &&
    arrowTypeMatches(field.type, desc);
}

function checkArrowSchema(file, reader, schema, fields) {
  check(schema.fields.length === fields.length, file,
    `${reader}: ${schema.fields.length} fields, expected ${fields.length}`);
  fields.forEach((desc, i) => {
    const f = schema.fields[i];
    check(arrowFieldMatches(f, desc), file,
      `${reader}: field ${i} is ${f ? `${f.name}: ${f.type} nullable=${f.nullable}` : 'missing'}, expected ${JSON.stringify(desc)}`);
  });
}

// The "ARROW:schema" value: Base64 of an IPC Schema message; an end-of-stream marker after it
// makes a complete IPC stream that apache-arrow reads on its own.
function storedArrowSchema(file, keyValues) {
  const entry = (keyValues ?? []).find((kv) => kv.key === 'ARROW:schema');
  if (!check(entry !== undefined, file, 'no ARROW:schema entry in the footer')) return null;
  const message = Buffer.from(entry.value, 'base64');
  check(message.readUInt32LE(0) === 0xFFFFFFFF, file, 'ARROW:schema does not start with the continuation marker');
  const stream = Buffer.concat([message, Buffer.from([0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0])]);
  return arrow.tableFromIPC(stream).schema;
}

// ---------------------------------------------------------------------------------------------
// Statistics expected from the rows

function leafValues(value, desc, out) {
  if (value === null) {
    out.nulls += 1;
  } else if (desc.type === 'list') {
    if (value.length === 0) out.nulls += 1;
    for (const v of value) leafValues(v, desc.item, out);
  } else {
    out.values.push(value);
  }
  return out;
}

function leafType(desc) {
  return desc.type === 'list' ? leafType(desc.item) : desc.type;
}

function compare(type, a, b) {
  switch (type) {
    case 'uint64': { const x = BigInt(a), y = BigInt(b); return x < y ? -1 : x > y ? 1 : 0; }
    case 'utf8': return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
    case 'bool': return boolNumber(a) - boolNumber(b);
    default: return Number(a) - Number(b);
  }
}

// false before true; statistics may come as booleans, numbers or their text.
function boolNumber(v) {
  if (v === true || v === 1 || v === 'true' || v === '1') return 1;
  if (v === false || v === 0 || v === 'false' || v === '0') return 0;
  throw new Error(`not a boolean: ${v}`);
}

function statText(type, v) {
  return type === 'utf8' || type === 'uint64' || type === 'bool' ? String(v) : Number(v);
}

// ---------------------------------------------------------------------------------------------

function checkPages(file, bytes, meta) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (const [g, group] of meta.row_groups.entries()) {
    for (const [c, chunk] of group.columns.entries()) {
      const cm = chunk.meta_data;
      let offset = Number(cm.data_page_offset);
      const end = offset + Number(cm.total_compressed_size);
      let values = 0;
      while (offset < end) {
        const reader = { view, offset };
        const header = deserializeTCompactProtocol(reader);
        if (!check(header.field_1 === 3 && header.field_8 !== undefined, file,
          `row group ${g} column ${c}: page of type ${header.field_1}, expected a version-2 data page`)) return;
        values += header.field_8.field_1;
        offset = reader.offset + header.field_3;
      }
      check(offset === end, file, `row group ${g} column ${c}: pages overrun the column chunk`);
      check(BigInt(values) === BigInt(cm.num_values), file, `row group ${g} column ${c}: page values do not add up`);
    }
  }
}

async function checkFile(conn, name) {
  const file = `${name}.parquet`;
  const path = join(dir, file);
  const expected = JSON.parse(readFileSync(join(dir, `${name}.expected.json`), 'utf8'));
  const fields = expected.fields;
  const want = canonRows(expected.rows, fields, (row, f, i) => row[i]);
  const bytes = readFileSync(path);
  const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);

  // hyparquet
  const meta = parquetMetadata(ab);
  check(meta.version === 2, file, `hyparquet: footer version ${meta.version}`);
  check(JSON.stringify(meta.row_groups.map((g) => Number(g.num_rows))) === JSON.stringify(expected.row_groups),
    file, `hyparquet: row groups ${meta.row_groups.map((g) => g.num_rows)}, expected ${expected.row_groups}`);
  const hyRows = await parquetReadObjects({ file: ab, compressors });
  sameRows(file, 'hyparquet', canonRows(hyRows, fields, (row, f) => row[f.name]), want);
  checkPages(file, bytes, meta);
  const stored = storedArrowSchema(file, meta.key_value_metadata);
  if (stored) checkArrowSchema(file, 'ARROW:schema (apache-arrow)', stored, fields);

  // parquet-wasm: Arrow schema and values
  const wasmTable = arrow.tableFromIPC(parquetWasm.readParquet(new Uint8Array(bytes)).intoIPCStream());
  checkArrowSchema(file, 'parquet-wasm', wasmTable.schema, fields);
  const wasmRows = [];
  for (let r = 0; r < wasmTable.numRows; ++r) {
    wasmRows.push(fields.map((f, i) => canon(wasmTable.getChildAt(i).get(r), f)));
  }
  sameRows(file, 'parquet-wasm', wasmRows, want);

  // DuckDB: values, row groups, codec, statistics
  const quoted = path.replaceAll("'", "''");
  const duck = (await conn.runAndReadAll(`SELECT * FROM read_parquet('${quoted}')`)).getRowObjectsJS();
  sameRows(file, 'duckdb', canonRows(duck, fields, (row, f) => row[f.name]), want);

  const md = (await conn.runAndReadAll(
    `SELECT row_group_id, row_group_num_rows, column_id, compression, stats_null_count,
            stats_min_value, stats_max_value
     FROM parquet_metadata('${quoted}') ORDER BY row_group_id, column_id`)).getRowObjectsJS();
  check(md.length === expected.row_groups.length * fields.length, file,
    `duckdb: ${md.length} column chunks, expected ${expected.row_groups.length * fields.length}`);
  let first = 0;
  for (const [g, rows] of expected.row_groups.entries()) {
    const groupRows = expected.rows.slice(first, first + rows);
    first += rows;
    for (const [c, desc] of fields.entries()) {
      const m = md.find((x) => Number(x.row_group_id) === g && Number(x.column_id) === c);
      if (!check(m !== undefined, file, `duckdb: no metadata for row group ${g} column ${c}`)) continue;
      const where = `duckdb: row group ${g} column ${desc.name}`;
      check(Number(m.row_group_num_rows) === rows, file, `${where}: ${m.row_group_num_rows} rows`);
      check(m.compression === expected.codec, file, `${where}: codec ${m.compression}, expected ${expected.codec}`);
      const leaf = { values: [], nulls: 0 };
      for (const row of groupRows) leafValues(row[c], desc, leaf);
      check(Number(m.stats_null_count) === leaf.nulls, file,
        `${where}: null count ${m.stats_null_count}, expected ${leaf.nulls}`);
      const type = leafType(desc);
      if (leaf.values.length === 0) {
        check(m.stats_min_value === null && m.stats_max_value === null, file, `${where}: bounds without values`);
        continue;
      }
      const sorted = [...leaf.values].sort((a, b) => compare(type, a, b));
      const min = sorted[0];
      const max = sorted[sorted.length - 1];
      check(m.stats_min_value !== null && compare(type, statText(type, m.stats_min_value), min) === 0, file,
        `${where}: min ${m.stats_min_value}, expected ${min}`);
      check(m.stats_max_value !== null && compare(type, statText(type, m.stats_max_value), max) === 0, file,
        `${where}: max ${m.stats_max_value}, expected ${max}`);
    }
  }
}

const names = readdirSync(dir).filter((n) => n.endsWith('.expected.json')).map((n) => n.slice(0, -'.expected.json'.length)).sort();
if (names.length === 0) {
  console.error(`no files to check in ${dir}`);
  process.exit(1);
}
const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
for (const name of names) {
  const before = failures.length;
  try {
    await checkFile(conn, name);
  } catch (e) {
    failures.push(`${name}.parquet: ${e.stack ?? e}`);
  }
  console.log(`${failures.length === before ? 'ok  ' : 'FAIL'} ${name}.parquet`);
}
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`all ${names.length} files read back identically by hyparquet, parquet-wasm and DuckDB`);
