// Joins the query tables of one benchmark case with Polars (Node.js
// package) as chainjoin does, orders the rows by the tables' row numbers in
// query order and writes them, one line a row, to a file.
//
//   node bench/polars_run.mjs CSV-DIR OUTPUT
//
// CSV-DIR holds tables.txt (the query line, then one header line a table)
// and NAME.csv for each table, as chainjoin-gen writes them.
import { readFileSync } from 'node:fs';
import pl from 'nodejs-polars';

const [csvDir, output] = process.argv.slice(2);
const [query, ...headers] = readFileSync(`${csvDir}/tables.txt`, 'latin1').split('\n').filter(Boolean);
const names = query.slice(query.indexOf('(') + 1, query.lastIndexOf(')')).split(',');
const attributes = {};
for (const header of headers) {
  const name = header.slice(0, header.indexOf('('));
  const decls = header.slice(header.indexOf('(') + 1, header.lastIndexOf(')')).split(', ');
  attributes[name] ??= decls.map((decl) => decl.split(' ')[0]);
}

// Table i's columns are t<i>_<j>, its row numbers r<i>; every field is text.
const frames = names.map((name, i) => {
  const renames = {};
  attributes[name].forEach((_, j) => { renames[`column_${j + 1}`] = `t${i}_${j}`; });
  return pl.scanCSV(`${csvDir}/${name}.csv`, {
    hasHeader: false, sep: ',', inferSchemaLength: 0, missingUtf8IsEmptyString: true,
    rowIndexName: `r${i}`,
  }).rename(renames);
});
let joined = frames[0];
const pieces = attributes[names[0]].map((_, j) => `t0_${j}`);
for (let i = 1; i < names.length; ++i) {
  const left = attributes[names[i - 1]];
  const right = attributes[names[i]];
  const link = right.indexOf(left[left.length - 1]);
  if (link < 0) {
    joined = joined.join(frames[i], { how: 'cross' });
  } else {
    const leftOn = [];
    const rightOn = [];
    for (let j = 0; j <= link; ++j) {
      leftOn.push(`t${i - 1}_${left.length - link - 1 + j}`);
      rightOn.push(`t${i}_${j}`);
    }
    joined = joined.join(frames[i], { leftOn, rightOn, how: 'inner' });
  }
  for (let j = link + 1; j < right.length; ++j) pieces.push(`t${i}_${j}`);
}
const rows = joined
  .sort(names.map((_, i) => `r${i}`))
  .select(pl.concatString(pieces.map((piece) => pl.col(piece)), ',').alias('line'))
  .collectSync();
rows.writeCSV(output, { includeHeader: false, separator: '\t', quoteStyle: 'never' });
