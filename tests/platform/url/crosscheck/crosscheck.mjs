// Cross-checks platform/url against Node's built-in WHATWG URL.
//
//   node crosscheck.mjs <url_crosscheck_tool> <url_cases.json>
//
// Runs the case table and a generated corpus (fixed seed, absolute URLs,
// relative URLs against bases, and mutations of both) through the tool and
// through `new URL(input, base)`, and compares href, origin, protocol,
// username, password, host, hostname, port, pathname, search, hash and
// failure. The table's own expectations are checked against Node as well,
// so a wrong expectation cannot hide. Two kinds of difference are counted
// and listed instead of failed, each recognised by a narrow rule below:
//
// The documented IDNA one: libidn2 validates non-ASCII labels by IDNA2008
// and refuses some that UTS #46 accepts (see platform/src/url/idna.cpp).
//
// The places where Node 20's URL (ada 2.9) departs from the URL Standard,
// where platform/url follows the Standard:
//   - opaque base: a relative input that holds a "#" after its first
//     character, against a base with an opaque path ("x#y" against
//     "mailto:a"): the Standard's no-scheme state fails, Node resolves it
//     into "mailto:a/x#y";
//   - dot-dot to root: a non-special URL whose path ends in a ".." that
//     climbs to the root ("sc://h/a/../.."): the Standard leaves the path
//     "/", Node "";
//   - drive letter prefix: a file URL whose first segment starts like a
//     drive letter but is longer ("file:///C:X/.."): only "C:" itself
//     survives a "..", Node keeps "C:X" too;
//   - dot segments left: after a segment that starts with "." but is not a
//     dot segment, Node sometimes stops removing "." and ".." segments
//     ("http://h/a/.x/./b" stays as it is; the Standard gives /a/.x/b);
//   - empty base query: a relative input that keeps the base's query, when
//     that query is empty ("#x" against "http://h/?"): the Standard keeps
//     the "?", Node drops it.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const [toolPath, casesPath] = process.argv.slice(2);
if (!toolPath || !casesPath) {
  console.error('usage: crosscheck.mjs <url_crosscheck_tool> <url_cases.json>');
  process.exit(2);
}

const FIELDS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];
// Both can be changed for a longer exploratory run; the test uses the defaults.
const CORPUS_SIZE = Number(process.env.URL_CROSSCHECK_SIZE ?? 24000);
const SEED = Number(process.env.URL_CROSSCHECK_SEED ?? 20240611);

// ---- deterministic random source -------------------------------------------

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = mulberry32(SEED);
const int = (n) => Math.floor(random() * n);
const pick = (list) => list[int(list.length)];
const chance = (p) => random() < p;

// ---- corpus pieces ----------------------------------------------------------

const SPECIAL_SCHEMES = ['http', 'https', 'ws', 'wss', 'ftp', 'HTTP', 'HtTpS', 'WSS'];
const OTHER_SCHEMES = ['korvi', 'sc', 'zentrova', 'git+ssh', 'a.b-c', 'KORVI', 'x'];
const BAD_SCHEMES = ['1abc', 'ht tp', 'h_t', '', '-x'];
const SEPARATORS = ['://', '://', '://', ':', ':/', ':///', ':\\\\', ':/\\', ':\\/', '://///'];
const USERINFO = ['', '', '', '', 'user@', 'user:pass@', 'u%20:p@', '@', 'a@b@', ':@', 'us er:pa:ss@',
  'ü:ö@', 'user:@', ':pass@', 'a:b:c@', 'x%40y@', 'u<>:"p"@'];
const DOMAINS = ['example.com', 'EXAMPLE.COM', 'a.b.c', 'localhost', 'LOCALHOST', 'localhost.',
  'printer.local', 'korvi.localhost', 'app.localhost', 'gateway.example.com', 'xn--bcher-kva.de',
  'XN--BCHER-KVA.DE', 'Bücher.de', 'faß.de', '日本。jp', 'ＥＸＡＭＰＬＥ.com', 'a..b', 'a.', '.', '..',
  'a b', 'a%20b', '%41.com', '%zz.com', 'a<b', 'a^b', 'a|b', 'a_b', '-x.com', 'ab--c.com', 'x.ü',
  'münchen.de', 'Ⅻ.com', 'ﬁ.com', 'ábc.example', 'ĸ.com', 'a%2Eb', 'a%00b', 'exa%6Dple.com',
  'xn--a.com', 'xn--', 'xn--zca.de', 'a\u00adb.com', 'ｘ.com', 'a‍b.com', '1.ü', 'ü.1', 'host:',
  'h%3Ao', 'a~b', 'a!b', "a'b", 'a*b', 'a(b)', 'a,b', 'a;b', 'a=b', 'a&b', 'a$b', 'a+b', 'a{b}',
  'a`b', 'a"b', 'δοκιμή.gr', 'пример.рф', 'مثال.إختبار', 'ab--ü.com', '☃.net'];
const IPV4 = ['127.0.0.1', '127.1', '0x7f.1', '0177.0.0.1', '017700000001', '4294967295', '4294967296',
  '256.0.0.1', '1.2.3.4.5', '1.2.3.4.', '0x', '0x.0x.0', '09.1', '1.09', '192.168.1.5', '100.64.0.1',
  '10.0.0.1', '0.0.0.0', '1.2.3.08', '0X7F.0.0.1', '0xffffffff', '1.256', '1.65536', '1.2.16777216',
  '0x100000000', '999999999999999999999', '1.2.3.4..', '.1.2.3', '1..2', '0..0x300', 'foo.0x4',
  'foo.09', '1.2.3.0x', '12.34.56.78.', '255.255.255.255', '0300.0250.01.05', '3232235777'];
const IPV6 = ['[::1]', '[::]', '[::ffff:192.168.1.5]', '[0:0:0:0:0:ffff:7f00:1]', '[fd00::1]',
  '[fe80::1%25eth0]', '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:8:9]', '[1::2::3]', '[::1.2.3.4]',
  '[1:0:0:2:0:0:0:3]', '[::ffff:1.2.3.256]', '[FEDC:BA98::]', '[]', '[::1', '[1:2::3:4:5:6:7]',
  '[0::0:0]', '[1:0::0:1]', '[::ffff:127.0.0.1]', '[::127.0.0.1]', '[1:2:3:4:5:6:1.2.3.4]',
  '[1:2:3:4:5:6:7:1.2.3.4]', '[::1.2.3]', '[::01.2.3.4]', '[:1]', '[1:]', '[12345::]', '[g::]',
  '[::ffff:c0a8:105]', '[2001:db8:0:0:1:0:0:1]', '[2001:DB8::1]', '[fc00::]', '[ff02::1]'];
const PORTS = ['', '', '', '', ':', ':80', ':443', ':21', ':8080', ':0', ':65535', ':65536', ':0080',
  ':a', ':8080a', ':99999999999', ':18789', ':00000000000000443', ': 80', ':-1'];
const PATHS = ['', '/', '/', '/a/b', '/a/./b', '/a/../b', '/../x', '/a/%2e/b', '/a/%2E%2e/b', '/a/.%2e',
  '/%2e%2e/', '\\a\\b', '/a b', '/ü', '/{x}', '/^|`', '//double', '/C:/x', '/C|/x', '/a/..',
  '/./', '/a%2Fb', '/%zz', '/..//x', '/.../x', '/ui/', '/ui/chat', '/index.html', '/a/b/', '/.',
  '/..', '/a/.', '/%2e', '/%2E./', '/a\tb', '/a\nb', '/"<>', '/\u0001', '/%00', '/\u007f', '/日本',
  '/__zentrova__/cap/T/__zentrova__/canvas/documents/D/index.html', '/a;b=c', '/a@b', '/a:b',
  '/%252e%252e', '/;/', '/a//b', '/@', '/C:', '/c|', '/C:/../..', '/?'];
const QUERIES = ['', '', '', '?', '?a=b', '?a=b&c=d', '?q=a b', "?'\"<>", '?ü', '?%zz', '?{}', '?a+b',
  '?mode=connectionSettings', '?mode=a%20b&mode=c', '?x=1?y', '?`^|', '?\u0000', '?\u007f', '?%',
  '?session=main', '?a=%E2%82%AC'];
const FRAGMENTS = ['', '', '', '#', '#frag', '#a b', '#ü', '#<>`"', '#%zz', '#a#b', '#token=abc',
  '#\u0001', '#{}|^', "#'"];
const OPAQUE = ['mailto:User@Example.com', 'tel:+1 234', 'about:blank', 'about:blank#x', 'ABOUT:BLANK',
  'data:text/plain,a b', 'javascript:alert(1)', 'data:,a?b#c', 'sc:x y ?q', 'mailto:', 'javascript:',
  'data:text/html,<p>ü</p>', 'about:srcdoc', 'tel:', 'urn:isbn:0451450523', 'about:blank?x=1',
  'blob:https://a.com/x', 'blob:ftp://a/x', 'blob:null/x', 'blob:korvi://localhost/x', 'news:comp.x',
  'sc:\\x', 'mailto:a b ', 'javascript:a  #b', 'data:a  ?b', 'x:\u0001\u007f'];
const FILES = ['file:///C:/x', 'file:///c|/x', 'file://localhost/etc', 'file://LOCALHOST/x',
  'file://host/share/x', 'file:/x', 'file:x', 'file:', 'file:///', 'file://', 'file:\\\\h\\x',
  'file:C:/x', 'file:/C|/x', 'file://C:/x', 'file:///C:/../..', 'file:///C:/a/../../b', 'FILE:///x',
  'file://ü/x', 'file://[::1]/x', 'file://127.1/x', 'file://u@h/x', 'file://h:80/x', 'file:?q',
  'file:#f', 'file://h/C:/x', 'file:///.//x', 'file:..', 'file:/..'];
const BASES = ['http://example.com/a/b/c?q#f', 'https://user:pw@host:8443/dir/file',
  'file:///C:/dir/file', 'file://host/share/x', 'file:///tmp/a/b', 'korvi://localhost/ui/index.html',
  'sc://h/p/q', 'sc:/p/q', 'mailto:x@y', 'about:blank', 'data:text/plain,x', 'ws://127.0.0.1:18789/',
  'https://gateway.example.com/ui/', 'http://[::1]:8080/x?y', 'sc:opaque', 'http://h', 'sc://h',
  'sc:', 'http://a/b/c/d;p?q'];
const RELATIVE = ['', 'x', './x', '../x', '../../../../x', '/x', '//h2/x', '///x', '\\\\h2\\x', '?q2',
  '#f2', 'x?y#z', 'C:/x', 'C|x', '/C:', 'file:x', 'http:x', 'https:x', 'http:/x', 'http:\\\\x', 'sc:x',
  '%2e%2e/x', '.%2E/x', '..', '.', 'a/..', ':x', 'x:y', '//', '/', '\\x', '?', '#', 'g;x', 'g?y/./x',
  ';x', '..//', '/./g', 'g..', '..g', 'ws:', 'wss:x', 'korvi:x', '//h2', '//@h2', '//u:p@h2:1/x',
  '  x  ', '\tx\n', 'ü', '//ü', 'http://ü', '#ü', '?ü', '//[::1]', 'C:', '/c|/../x', '//C:/x',
  'file:', 'file:/x', 'file:?q', '/.//x'];
const WHITESPACE = [' ', '\t', '\n', '\r', '\u0000', '\u001f', '\u000c', '  '];
const MUTATION_CHARS = Array.from('/\\?#@:.%[]abcXYZ019 \t-_~!$&\'()*+,;=<>^`{|}"ü日\u0000\u007f' +
  '\u00df\u00ad\u200d\u3002\uff0e😀');

// ---- generators ---------------------------------------------------------------

function host() {
  const r = random();
  if (r < 0.55) return pick(DOMAINS);
  if (r < 0.8) return pick(IPV4);
  return pick(IPV6);
}

function absolute() {
  const r = random();
  if (r < 0.12) return pick(OPAQUE);
  if (r < 0.2) return pick(FILES) + (chance(0.3) ? pick(QUERIES) : '') + (chance(0.3) ? pick(FRAGMENTS) : '');
  let scheme;
  const s = random();
  if (s < 0.72) scheme = pick(SPECIAL_SCHEMES);
  else if (s < 0.95) scheme = pick(OTHER_SCHEMES);
  else scheme = pick(BAD_SCHEMES);
  const separator = chance(0.85) ? '://' : pick(SEPARATORS);
  return scheme + separator + pick(USERINFO) + host() + pick(PORTS) + pick(PATHS) + pick(QUERIES) +
    pick(FRAGMENTS);
}

function relative() {
  let input = pick(RELATIVE);
  if (chance(0.3)) input += pick(PATHS);
  if (chance(0.2)) input += pick(QUERIES);
  if (chance(0.2)) input += pick(FRAGMENTS);
  return input;
}

function mutate(text) {
  const chars = Array.from(text);
  const steps = 1 + int(3);
  for (let i = 0; i < steps; i++) {
    const at = int(chars.length + 1);
    switch (int(4)) {
      case 0: chars.splice(at, 0, pick(MUTATION_CHARS)); break;
      case 1: if (chars.length) chars.splice(Math.min(at, chars.length - 1), 1 + int(3)); break;
      case 2: if (chars.length) chars[Math.min(at, chars.length - 1)] = pick(MUTATION_CHARS); break;
      default: {
        // Duplicate a short run, which tends to double delimiters.
        const from = int(chars.length + 1);
        chars.splice(at, 0, ...chars.slice(from, from + 1 + int(4)));
      }
    }
  }
  return chars.join('');
}

function pad(text) {
  if (chance(0.06)) text = pick(WHITESPACE) + text;
  if (chance(0.06)) text = text + pick(WHITESPACE);
  if (chance(0.04)) {
    const chars = Array.from(text);
    chars.splice(int(chars.length + 1), 0, pick(['\t', '\n', '\r']));
    text = chars.join('');
  }
  return text;
}

function corpus() {
  const items = [];
  while (items.length < CORPUS_SIZE) {
    const r = random();
    if (r < 0.42) items.push({ input: pad(absolute()), base: null });
    else if (r < 0.7) items.push({ input: pad(relative()), base: chance(0.1) ? pad(absolute()) : pick(BASES) });
    else if (r < 0.88) items.push({ input: mutate(absolute()), base: null });
    else items.push({ input: mutate(relative()), base: pick(BASES) });
  }
  return items;
}

// ---- running both sides --------------------------------------------------------

function nodeResult(input, base) {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    const out = { ok: true };
    for (const field of FIELDS) out[field] = url[field];
    return out;
  } catch {
    return { ok: false };
  }
}

function toolResults(items) {
  const request = items.map((item) => JSON.stringify([item.input, item.base])).join('\n') + '\n';
  const run = spawnSync(toolPath, [], { input: request, maxBuffer: 1 << 30, encoding: 'utf8' });
  if (run.status !== 0) {
    console.error(`url_crosscheck_tool failed (status ${run.status}, signal ${run.signal})`);
    console.error(run.stderr);
    process.exit(1);
  }
  const lines = run.stdout.split('\n').filter((line) => line.length > 0);
  if (lines.length !== items.length) {
    console.error(`url_crosscheck_tool answered ${lines.length} lines for ${items.length} inputs`);
    process.exit(1);
  }
  return lines.map((line) => JSON.parse(line));
}

function differences(ours, node) {
  if (ours.ok !== node.ok) return [`failure: ours ${!ours.ok}, node ${!node.ok}`];
  if (!ours.ok) return [];
  return FIELDS.filter((field) => ours[field] !== node[field])
    .map((field) => `${field}: ours ${JSON.stringify(ours[field])}, node ${JSON.stringify(node[field])}`);
}

// Our refusal of a label that UTS #46 accepts, the one documented difference.
function isDocumentedIdna(ours, node) {
  const idnaRefusal = (message, kind) => kind === 'domain-to-ASCII' && message === 'invalid international domain name';
  if (node.ok && !ours.ok && idnaRefusal(ours.message, ours.kind)) return true;
  // The same refusal inside the URL that a blob: URL wraps, which only
  // shows in its origin.
  return node.ok && ours.ok && ours.protocol === 'blob:' && ours.origin === 'null' && node.origin !== 'null' &&
    idnaRefusal(ours.inner_message, ours.inner_kind) &&
    FIELDS.every((f) => f === 'origin' || ours[f] === node[f]);
}

const stripInput = (input) => input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');

// The Standard's handling of "." and ".." segments, applied to a path that
// still holds some.
function removeDotSegments(pathname, isFile) {
  if (!pathname.startsWith('/')) return pathname;
  const single = (s) => s === '.' || s.toLowerCase() === '%2e';
  const double = (s) => ['..', '.%2e', '%2e.', '%2e%2e'].includes(s.toLowerCase());
  const segments = pathname.slice(1).split('/');
  const out = [];
  segments.forEach((segment, i) => {
    const last = i === segments.length - 1;
    if (double(segment)) {
      if (!(isFile && out.length === 1 && /^[A-Za-z]:$/.test(out[0]))) out.pop();
      if (last) out.push('');
    } else if (single(segment)) {
      if (last) out.push('');
    } else {
      out.push(segment);
    }
  });
  return '/' + out.join('/');
}

function baseHasEmptyQuery(base) {
  const parsed = nodeResult(base, null);
  return parsed.ok && /\?(#|$)/.test(parsed.href);
}

// A ".." segment in the input, or in the base whose path a relative input keeps.
const dotDot = (text) => /(^|[/\\])(\.|%2e)(\.|%2e)([/\\?#]|$)/i.test(stripInput(text));
const hasDotDotSegment = (item) => dotDot(item.input) || (item.base !== null && dotDot(item.base));

function nodeDeviation(item, ours, node) {
  if (item.base !== null && !ours.ok && node.ok && ours.kind === 'missing-scheme-non-relative-URL') {
    const input = stripInput(item.input);
    if (!input.startsWith('#') && input.includes('#')) return 'opaque base';
  }
  if (ours.ok && node.ok && ours.pathname === '/' && node.pathname === '' && hasDotDotSegment(item) &&
      !['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(ours.protocol) &&
      FIELDS.every((f) => f === 'href' || f === 'pathname' || ours[f] === node[f])) {
    return 'dot-dot to root';
  }
  if (ours.ok && node.ok && ours.pathname !== node.pathname &&
      removeDotSegments(node.pathname, ours.protocol === 'file:') === ours.pathname &&
      FIELDS.every((f) => f === 'href' || f === 'pathname' || ours[f] === node[f])) {
    return 'dot segments left';
  }
  if (item.base !== null && ours.ok && node.ok && ours.search === '' && baseHasEmptyQuery(item.base) &&
      ours.href.replace(/\?(?=#|$)/, '') === node.href &&
      FIELDS.every((f) => f === 'href' || ours[f] === node[f])) {
    return 'empty base query';
  }
  if (ours.ok && node.ok && ours.protocol === 'file:' && /^\/[A-Za-z]:[^/]/.test(node.pathname) &&
      hasDotDotSegment(item) &&
      !ours.pathname.startsWith(node.pathname.slice(0, 4)) &&
      FIELDS.every((f) => f === 'href' || f === 'pathname' || ours[f] === node[f])) {
    return 'drive letter prefix';
  }
  return null;
}

const describeItem = (item) => JSON.stringify(item.input) + (item.base === null ? '' : ` against ${JSON.stringify(item.base)}`);

// ---- the table -------------------------------------------------------------------

const cases = JSON.parse(readFileSync(casesPath, 'utf8'));
const tableItems = cases.map((c) => ({ input: c.input, base: c.base ?? null }));
const generated = corpus();
const items = [...tableItems, ...generated];
const started = Date.now();
const ours = toolResults(items);

const problems = [];
const documented = [];
const deviations = [];

cases.forEach((c, i) => {
  const node = nodeResult(tableItems[i].input, tableItems[i].base);
  if (c.node_deviation) {
    // Node departs from the Standard here; the table holds the Standard's
    // answer, which must be ours, and Node must still give what it gave.
    const deviation = nodeDeviation(tableItems[i], ours[i], node);
    if (!deviation || deviation !== c.node_deviation || (node.ok && node.href !== c.node_href)) {
      problems.push(`table ${describeItem(tableItems[i])}: expected the "${c.node_deviation}" deviation, ours ${JSON.stringify(ours[i])}, node ${JSON.stringify(node)}`);
    } else {
      deviations.push({ kind: deviation, text: describeItem(tableItems[i]) });
    }
    return;
  }
  if (c.idna_difference) {
    // A documented IDNA case: Node accepts, we refuse.
    if (!node.ok || node.href !== c.node_href) {
      problems.push(`table ${describeItem(tableItems[i])}: node gives ${JSON.stringify(node)}, table says ${c.node_href}`);
    } else if (!isDocumentedIdna(ours[i], node)) {
      problems.push(`table ${describeItem(tableItems[i])}: documented IDNA case, ours ${JSON.stringify(ours[i])}`);
    } else {
      documented.push(tableItems[i]);
    }
    return;
  }
  // The table's expectations must be what Node says too.
  if (c.failure) {
    if (node.ok) problems.push(`table ${describeItem(tableItems[i])}: expected failure, node gives ${node.href}`);
  } else {
    for (const field of FIELDS) {
      if (field in c && c[field] !== node[field]) {
        problems.push(`table ${describeItem(tableItems[i])}: ${field} expected ${JSON.stringify(c[field])}, node ${JSON.stringify(node[field])}`);
      }
    }
  }
  for (const d of differences(ours[i], node)) problems.push(`table ${describeItem(tableItems[i])}: ${d}`);
});

generated.forEach((item, j) => {
  const i = tableItems.length + j;
  const node = nodeResult(item.input, item.base);
  if (isDocumentedIdna(ours[i], node)) {
    documented.push(item);
    return;
  }
  const deviation = nodeDeviation(item, ours[i], node);
  if (deviation) {
    deviations.push({ kind: deviation, text: describeItem(item) });
    return;
  }
  for (const d of differences(ours[i], node)) problems.push(`${describeItem(item)}: ${d}`);
});

const seconds = ((Date.now() - started) / 1000).toFixed(1);
console.log(`url cross-check: ${items.length} inputs (${tableItems.length} from the table, ` +
  `${generated.length} generated with seed ${SEED}) in ${seconds} s`);
console.log(`documented IDNA differences (libidn2 refuses, Node accepts): ${documented.length}`);
for (const item of documented.slice(0, Number(process.env.URL_CROSSCHECK_SHOW ?? 12))) console.log(`  ${describeItem(item)}`);
console.log(`documented departures of Node from the Standard: ${deviations.length}`);
const byClass = new Map();
for (const { kind, text } of deviations) {
  if (!byClass.has(kind)) byClass.set(kind, { count: 0, example: text });
  byClass.get(kind).count += 1;
}
for (const [kind, { count, example }] of byClass) console.log(`  ${kind}: ${count}, such as ${example}`);
if (problems.length > 0) {
  console.log(`${problems.length} differences from Node:`);
  for (const problem of problems.slice(0, 60)) console.log(`  ${problem}`);
  process.exit(1);
}
console.log('no other differences');
