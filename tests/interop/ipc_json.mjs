// Shared by the IPC fixture generator and the interop checks: column values as JSON and a
// compact description of Arrow types, in the conventions the C++ tests use.
//   values: 64-bit integers and timestamps as decimal strings, binary as lower-case hex,
//   non-finite floats as "Infinity"/"-Infinity"/"NaN", nulls as null, lists as arrays,
//   structs as objects, maps as arrays of [key, value], dictionaries decoded;
//   types: "int8" ... "uint64", "float32", "float64", "bool", "utf8", "large_utf8", "binary",
//   "large_binary", "null", "fixed_size_binary(n)", "list(t)", "large_list(t)",
//   "struct(a:t,b:t)", "map(k,v)", "timestamp(s|ms|us|ns,zone)", "dictionary(index,t)".
import * as arrow from 'apache-arrow';

const { Type } = arrow;

export function hex(bytes) {
  return Buffer.from(bytes).toString('hex');
}

export function describeType(type) {
  switch (type.typeId) {
    case Type.Int: return `${type.isSigned ? 'int' : 'uint'}${type.bitWidth}`;
    case Type.Float: return ['float16', 'float32', 'float64'][type.precision];
    case Type.Bool: return 'bool';
    case Type.Utf8: return 'utf8';
    case Type.LargeUtf8: return 'large_utf8';
    case Type.Binary: return 'binary';
    case Type.LargeBinary: return 'large_binary';
    case Type.Null: return 'null';
    case Type.FixedSizeBinary: return `fixed_size_binary(${type.byteWidth})`;
    case Type.List: return `list(${describeType(type.children[0].type)})`;
    case Type.LargeList: return `large_list(${describeType(type.children[0].type)})`;
    case Type.Struct: return `struct(${type.children.map((c) => `${c.name}:${describeType(c.type)}`).join(',')})`;
    case Type.Map: {
      const [k, v] = type.children[0].type.children;
      return `map(${describeType(k.type)},${describeType(v.type)})`;
    }
    case Type.Timestamp: return `timestamp(${['s', 'ms', 'us', 'ns'][type.unit]},${type.timezone ?? ''})`;
    case Type.Dictionary: return `dictionary(${describeType(type.indices)},${describeType(type.dictionary)})`;
    default: return `unknown(${String(type)})`;
  }
}

// Timestamps come back from apache-arrow as numbers of milliseconds; the raw count is read
// from the underlying int64 data instead (see columnValues).
export function jsonValue(type, v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Uint8Array) return hex(v);
  switch (type.typeId) {
    case Type.List:
    case Type.LargeList:
      return [...v].map((x) => jsonValue(type.children[0].type, x));
    case Type.Struct: {
      const out = {};
      for (const child of type.children) out[child.name] = jsonValue(child.type, v[child.name]);
      return out;
    }
    case Type.Map: {
      const [k, x] = type.children[0].type.children;
      return [...v].map(([key, item]) => [jsonValue(k.type, key), jsonValue(x.type, item)]);
    }
    case Type.Dictionary: return jsonValue(type.dictionary, v);
    default: break;
  }
  if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
  return v;
}

// All values of a top-level column of a table (every batch), as JSON.
export function columnValues(table, name) {
  const field = table.schema.fields.find((f) => f.name === name);
  const out = [];
  if (field.type.typeId === Type.Timestamp) {
    for (const batch of table.batches) {
      const data = batch.getChild(name).data[0];
      const raw = new BigInt64Array(data.values.buffer, data.values.byteOffset, data.length + data.offset);
      for (let i = 0; i < data.length; ++i) {
        out.push(data.getValid(i) ? raw[data.offset + i].toString() : null);
      }
    }
    return out;
  }
  const column = table.getChild(name);
  for (let i = 0; i < column.length; ++i) out.push(jsonValue(field.type, column.get(i)));
  return out;
}
