'use strict';
// The command line of the kvstore tool: `kvstore <db> <command> ...`.
//
// Options are long (`--limit 5` or `--limit=5`) and may stand anywhere;
// `--` ends them. A word starting with a single dash
// (a negative JSON number such as -5) is an operand, not an option.
// Operands are parsed here, so a bad argument is reported before the
// database is opened (or created).
const { JsonFormError, parseKey, parseValue } = require('./cli_json');
const { encodeKey } = require('./keys');
const { encodeValue } = require('./values');
const { checkValue } = require('./limits');
const { StoreError } = require('./errors');

const USAGE = `Usage: kvstore <db> <command> [arguments] [options]

<db> is a file path, :memory: or an SQLite URI (file:path?mode=ro). put and
remove create a missing database; the other commands only read, and fail
where no database exists.

Commands:
  get KEY                             print {"key","value","version"}, or null
  scan PREFIX [--limit N] [--reverse] print one such line per entry under PREFIX
  put KEY VALUE [--expire-in MS]      store VALUE under KEY; print {"version"}
  remove KEY                          remove KEY; print {"version"}
  watch KEY...                        print the entries of the keys as a JSON
                                      array now and after each change, until
                                      interrupted
  stats                               print {"entries","queueDue","queueRunning",
                                      "fileBytes","version"}
  backup FILE [--force]               copy the whole database, while it runs,
                                      into the new SQLite file FILE
  copy TO                             copy every entry and queued message into
                                      the empty database TO (a path or URL)
  export [PREFIX]                     print the entries under PREFIX (all, and
                                      the queued messages, without it) as JSON
                                      lines after a line naming the format
  import [FILE]                       store the JSON lines of an export, read
                                      from FILE or standard input

KEY and PREFIX are JSON arrays of parts: strings, numbers, booleans, null,
{"bigint":"12"} and {"bytes":"<base64>"}. VALUE is JSON, where
{"bigint":"12"}, {"bytes":"<base64>"} and {"u64":"5"} stand for what JSON
lacks. Output uses the same forms, one JSON document per line.

Options:
  --limit N        at most N entries (scan)
  --reverse        in descending key order (scan)
  --expire-in MS   remove the key about MS milliseconds from now (put)
  --force          replace an existing FILE (backup)
  --quiet          no progress line on standard error (backup, copy,
                   export, import; drawn only on a terminal)
  -h, --help       print this text

Exit status: 0 on success, 1 when the database fails, 2 for a bad argument.
`;

class UsageError extends Error {}

// A key (or, with `allowEmpty`, a prefix) parsed and checked as the store
// will check it: part types and encoded length.
function checkedKey(allowEmpty) {
  return (text, what) => {
    const parts = parseKey(text, what);
    try {
      encodeKey(parts, what, allowEmpty);
    } catch (err) {
      if (err instanceof StoreError) throw new UsageError(err.message);
      throw err;
    }
    return parts;
  };
}
function path(text, what) {
  if (text === '') throw new UsageError(`${what} must not be empty`);
  return text;
}

const KEY = checkedKey(false);
const PREFIX = checkedKey(true);

// A value parsed and checked against the value limit.
function VALUE(text, what) {
  const value = parseValue(text, what);
  try {
    checkValue(encodeValue(value).data, what);
  } catch (err) {
    if (err instanceof StoreError) throw new UsageError(err.message);
    throw err;
  }
  return value;
}

// Each command's operands (parsed in order; `rest` takes one or more of
// the last kind) and the options it takes.
const COMMANDS = {
  get: { operands: [['KEY', KEY]], options: [] },
  scan: { operands: [['PREFIX', PREFIX]], options: ['limit', 'reverse'] },
  put: { operands: [['KEY', KEY], ['VALUE', VALUE]], options: ['expire-in'] },
  remove: { operands: [['KEY', KEY]], options: [] },
  watch: { operands: [['KEY', KEY]], rest: true, options: [] },
  stats: { operands: [], options: [] },
  backup: { operands: [['FILE', path]], options: ['force', 'quiet'] },
  copy: { operands: [['TO', path]], options: ['quiet'] },
  export: { operands: [['PREFIX', PREFIX]], optional: true, options: ['quiet'] },
  import: { operands: [['FILE', path]], optional: true, options: ['quiet'] },
};

// Options with a value, and how it is read; the others are flags.
const VALUED = {
  limit: (text) => wholeNumber(text, '--limit'),
  'expire-in': (text) => wholeNumber(text, '--expire-in'),
};
const FLAGS = new Set(['reverse', 'help', 'force', 'quiet']);

function wholeNumber(text, what) {
  const n = /^[0-9]+$/.test(text) ? Number(text) : NaN;
  if (!Number.isSafeInteger(n)) throw new UsageError(`${what} takes a whole number, got ${JSON.stringify(text)}`);
  return n;
}

// Splits argv into operands and options ({ name: value }, flags true).
function split(argv) {
  const words = [];
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      words.push(...argv.slice(i + 1));
      break;
    }
    if (arg === '-h') {
      options.help = true;
      continue;
    }
    if (!arg.startsWith('--')) {
      words.push(arg);
      continue;
    }
    const eq = arg.indexOf('=');
    const name = eq === -1 ? arg.slice(2) : arg.slice(2, eq);
    if (FLAGS.has(name)) {
      if (eq !== -1) throw new UsageError(`--${name} takes no value`);
      options[name] = true;
    } else if (VALUED[name]) {
      let text;
      if (eq !== -1) {
        text = arg.slice(eq + 1);
      } else if (i + 1 < argv.length) {
        text = argv[++i];
      } else {
        throw new UsageError(`--${name} needs a value`);
      }
      options[name] = VALUED[name](text);
    } else {
      throw new UsageError(`unknown option ${arg.slice(0, eq === -1 ? arg.length : eq)}`);
    }
  }
  return { words, options };
}

// What an unknown command most likely meant: the command and the database
// given the other way round, or a command a letter or two away.
function hint(db, command) {
  if (Object.hasOwn(COMMANDS, db)) return ` (the database comes first: kvstore <db> ${db} ...)`;
  const near = Object.keys(COMMANDS).find((name) => editDistance(name, command.toLowerCase()) <= 2);
  return near === undefined ? '' : ` (did you mean ${near}?)`;
}

// Levenshtein distance, for short words.
function editDistance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length];
}

/**
 * The invocation `argv` (the words after the program) asks for:
 * { help: true }, { usage: true } (no arguments at all), or
 * { db, command, operands, options }. Throws a UsageError naming the fault.
 */
function parseCommandLine(argv) {
  if (argv.length === 0) return { usage: true };
  const { words, options } = split(argv);
  if (options.help) return { help: true };
  const [db, command, ...rest] = words;
  if (db === undefined || db === '') throw new UsageError('missing the database: kvstore <db> <command>');
  if (command === undefined) throw new UsageError('missing the command (get, scan, put, remove, watch, stats, backup, copy, export, import)');
  const form = Object.hasOwn(COMMANDS, command) ? COMMANDS[command] : null;
  if (form === null) throw new UsageError(`unknown command ${JSON.stringify(command)}${hint(db, command)}`);
  for (const name of Object.keys(options)) {
    if (!form.options.includes(name)) throw new UsageError(`${command} takes no --${name} option`);
  }
  const names = form.operands.map(([name]) => name);
  const wanted = [command, ...names].join(' ') + (form.rest ? '...' : '');
  const least = form.optional ? 0 : form.operands.length;
  const shown = form.optional ? `${command} [${names.join(' ')}]` : wanted;
  if (rest.length < least) {
    throw new UsageError(`${command} is missing ${names.slice(rest.length).join(' ')}: ${shown}`);
  }
  if (!form.rest && rest.length > form.operands.length) {
    const extra = rest.slice(form.operands.length).map((w) => JSON.stringify(w)).join(', ');
    const one = rest.length === form.operands.length + 1;
    throw new UsageError(`extra argument${one ? '' : 's'} ${extra}: ${names.length === 0 ? `${command} takes none` : shown}`);
  }
  let operands;
  try {
    operands = rest.map((text, i) => {
      const [name, parse] = form.operands[Math.min(i, form.operands.length - 1)];
      return parse(text, form.rest ? `${name} ${i + 1}` : name);
    });
  } catch (err) {
    if (err instanceof JsonFormError) throw new UsageError(err.message);
    throw err;
  }
  return { db, command, operands, options };
}

module.exports = { USAGE, UsageError, parseCommandLine };
