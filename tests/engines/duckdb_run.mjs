// Runs jobs on DuckDB, one per line of standard input, each a JSON object
// {"folder", "setup", "out", "queries", "scripts"}: in a fresh in-memory
// database it runs the SQL file `setup`, then writes the rows of each file
// of `queries` to `out`/QUERY.rows, one row a line, as they are, then runs
// each file of `scripts` (optional) as it stands; files are read from, and
// run in, `folder`. Answers each job with one line: {"ok": true, "seconds":
// [...]}, the wall time of the setup, of each query and of each script, or
// {"ok": false, "error": "..."}. A file that is not UTF-8, which DuckDB cannot take as SQL
// text, fails its job.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { DuckDBInstance } from '@duckdb/node-api';

const utf8 = new TextDecoder('utf-8', { fatal: true });
const readSql = (folder, file) => utf8.decode(readFileSync(join(folder, file)));

async function runJob({ folder, setup, out, queries, scripts = [] }) {
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  const seconds = [];
  const timed = async (statements) => {
    const start = performance.now();
    await connection.run(statements);
    seconds.push((performance.now() - start) / 1000);
  };
  try {
    // The bundle's loaders name their data files relative to the folder.
    process.chdir(folder);
    await timed(readSql(folder, setup));
    for (const queryFile of queries) {
      const query = readSql(folder, queryFile).trimEnd().replace(/;$/, '');
      const target = join(out, `${queryFile}.rows`).replaceAll("'", "''");
      await timed(`COPY (${query}\n) TO '${target}' ` +
                  "(FORMAT csv, HEADER false, QUOTE '', ESCAPE '', DELIMITER '\t')");
    }
    for (const script of scripts) await timed(readSql(folder, script));
    return seconds;
  } finally {
    connection.closeSync();
    instance.closeSync();
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  try {
    const seconds = await runJob(JSON.parse(line));
    process.stdout.write(JSON.stringify({ ok: true, seconds }) + '\n');
  } catch (error) {
    process.stdout.write(JSON.stringify({ ok: false, error: String(error) }) + '\n');
  }
}
