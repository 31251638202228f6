// Reads what quorvel_ipc_write_samples wrote with apache-arrow and compares it with the
// expectations written beside it. Exits non-zero on the first difference.
//   node tests/interop/check_ipc_samples.mjs <folder>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import * as arrow from 'apache-arrow';
import { columnValues, describeType } from './ipc_json.mjs';

const dir = process.argv[2];
const expected = JSON.parse(readFileSync(join(dir, 'expected.json'), 'utf8'));
let failures = 0;

function check(what, got, want) {
  if (!isDeepStrictEqual(got, want)) {
    ++failures;
    console.error(`MISMATCH ${what}\n  got:  ${JSON.stringify(got)}\n  want: ${JSON.stringify(want)}`);
  }
}

const mapToObject = (m) => Object.fromEntries([...(m ?? new Map())].sort(([a], [b]) => (a < b ? -1 : 1)));

// The framed Schema message followed by an end-of-stream marker is a valid IPC stream.
{
  const framed = readFileSync(join(dir, 'schema.bin'));
  check('schema message framing', framed.readUInt32LE(0), 0xffffffff);
  check('schema message padding', framed.length % 8, 0);
  const stream = Buffer.concat([framed, Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])]);
  const reader = arrow.RecordBatchReader.from(stream);
  reader.open();
  const schema = reader.schema;
  check('schema field count', schema.fields.length, expected.schema.fields.length);
  expected.schema.fields.forEach((want, i) => {
    const f = schema.fields[i];
    const got = { name: f.name, type: describeType(f.type), nullable: f.nullable };
    if (f.metadata.size > 0) got.metadata = mapToObject(f.metadata);
    check(`schema field ${i}`, got, want);
  });
  check('schema metadata', mapToObject(schema.metadata), mapToObject(new Map(Object.entries(expected.schema.metadata))));
}

// The IPC file: batches, rows, types and values.
{
  const table = arrow.tableFromIPC(readFileSync(join(dir, 'batches.arrow')));
  const want = expected.batches;
  check('batch count', table.batches.length, want.num_batches);
  check('row count', table.numRows, want.num_rows);
  for (const [name, column] of Object.entries(want.columns)) {
    const field = table.schema.fields.find((f) => f.name === name);
    if (!field) {
      ++failures;
      console.error(`MISSING column ${name}`);
      continue;
    }
    check(`type of ${name}`, describeType(field.type), column.type);
    check(`values of ${name}`, columnValues(table, name), column.values);
  }
}

if (failures > 0) {
  console.error(`${failures} mismatches`);
  process.exit(1);
}
console.log('apache-arrow read the schema message and the IPC file as written');
