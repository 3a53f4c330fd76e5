// SPDX-License-Identifier: MIT
// Simulates learners with known FSRS-6 weights practising on the reference
// scheduler (fuzz on, 1 and 10 minute learning steps, one 10 minute
// relearning step), in Europe/Berlin with days starting at 4 a.m., and fits
// each log with the reference optimizer. Prints, in the line format that
// tests/practice/optimizer_vectors_test.cpp reads:
//   log NAME REVIEWS
//   true W0 .. W20          the learner's weights
//   reference W0 .. W20     the reference optimizer's fit of the whole log
//   split LOGLOSS RMSE      its own time-series evaluation (five fits, each tested ahead)
//   fold K W0 .. W20        the reference's fit of fold K's training items (K = 0..4:
//                           the first K+1 sixths of the items, tested on the next)
//   items COUNT FNV64       the training items it made of the log (count, digest)
//   r DMINUTE CARD RATING   the reviews in time order, minutes since the line before
//                           (the first: since 1970-01-01T00:00Z)
//   end
// Run: npm install && npm run make
const { fsrs, generatorParameters, createEmptyCard } = require('ts-fsrs');
const binding = require('@open-spaced-repetition/binding');

const TZ = 'Europe/Berlin';
const DEFAULTS = [0.212, 1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194, 0.001, 1.8722, 0.1666, 0.796,
  1.4835, 0.0614, 0.2629, 1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542];

function rng(seed) {  // mulberry32
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const formatter = new Intl.DateTimeFormat('en-GB', { timeZone: TZ, timeZoneName: 'shortOffset',
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', hourCycle: 'h23' });
function offsetMinutes(ms) {
  const name = formatter.formatToParts(ms).find((p) => p.type === 'timeZoneName').value;
  const m = name.match(/GMT([+-])(\d{1,2})(?::(\d{2}))?/);
  if (!m) return 0;
  const v = Number(m[2]) * 60 + Number(m[3] || 0);
  return m[1] === '+' ? v : -v;
}
// The learner's day of a UTC minute: the local date, one less before 4 a.m.
function dayOf(minute) {
  return Math.floor((minute + offsetMinutes(minute * 60000) - 4 * 60) / 1440);
}

// The true memory model (FSRS-6, unrounded).
function model(w) {
  const decay = -w[20], factor = Math.pow(0.9, 1 / decay) - 1;
  const clampS = (s) => Math.min(Math.max(s, 0.001), 36500);
  const curve = (t, s) => Math.pow(1 + factor * t / s, decay);
  const d0 = (g) => w[4] - Math.exp(w[5] * (g - 1)) + 1;
  return {
    curve,
    first: (g) => ({ s: clampS(w[g - 1]), d: Math.min(Math.max(d0(g), 1), 10) }),
    next: (st, t, g) => {
      const { s, d } = st;
      let ns;
      if (t === 0) {
        let sinc = Math.exp(w[17] * (g - 3 + w[18])) * Math.pow(s, -w[19]);
        if (g >= 2) sinc = Math.max(sinc, 1);
        ns = s * sinc;
      } else {
        const r = curve(t, s);
        if (g === 1) {
          const f = w[11] * Math.pow(d, -w[12]) * (Math.pow(s + 1, w[13]) - 1) * Math.exp((1 - r) * w[14]);
          ns = Math.min(f, s / Math.exp(w[17] * w[18]));
        } else {
          const hard = g === 2 ? w[15] : 1, easy = g === 4 ? w[16] : 1;
          ns = s * (1 + Math.exp(w[8]) * (11 - d) * Math.pow(s, -w[9]) * (Math.exp((1 - r) * w[10]) - 1) * hard * easy);
        }
      }
      const d1 = d + (10 - d) * (-w[6] * (g - 3)) / 9;
      const d2 = w[7] * d0(4) + (1 - w[7]) * d1;
      return { s: clampS(ns), d: Math.min(Math.max(d2, 1), 10) };
    },
  };
}

// A learner: new verses a day, sessions at a varying hour, days missed.
function simulate(name, w, reviews, newPerDay, seed) {
  const r = rng(seed);
  const truth = model(w);
  const f = fsrs(generatorParameters({ enable_fuzz: true, enable_short_term: true,
    learning_steps: ['1m', '10m'], relearning_steps: ['10m'] }));
  const cards = [];
  const log = [];
  let day0 = Math.floor(Date.UTC(2025, 0, 6) / 60000);
  for (let day = 0; log.length < reviews; day++) {
    if (r() < 0.12) continue;  // a day missed
    // The session's start, local time: mostly 6:00-23:00, now and then past midnight.
    const hour = r() < 0.08 ? 24 + Math.floor(r() * 3) : 6 + Math.floor(r() * 17);
    let now = day0 + day * 1440 + hour * 60 + Math.floor(r() * 60);
    now -= offsetMinutes(now * 60000);
    const end = now + 120;
    for (let k = 0; k < newPerDay; k++) {
      cards.push({ id: cards.length + 1, card: createEmptyCard(new Date(now * 60000)), mem: null, last: 0 });
    }
    for (;;) {
      if (log.length >= reviews || now > end) break;
      const due = cards.filter((c) => c.card.due.getTime() / 60000 <= now + 5);
      if (due.length === 0) {
        const next = Math.min(...cards.map((c) => c.card.due.getTime() / 60000));
        if (next - now > 30) break;
        now = Math.ceil(next);
        continue;
      }
      for (const c of due) {
        if (log.length >= reviews) break;
        let g;
        const state = c.card.state;
        if (c.mem === null) {
          const x = r();
          g = x < 0.2 ? 1 : x < 0.33 ? 2 : x < 0.85 ? 3 : 4;
          c.mem = truth.first(g);
        } else {
          const t = dayOf(now) - dayOf(c.last);
          const p = truth.curve(t === 0 ? (now - c.last) / 1440 : t, c.mem.s);
          if (r() < p) {
            const x = r();
            g = x < 0.15 ? 2 : x < 0.9 ? 3 : 4;
          } else {
            g = 1;
          }
          c.mem = truth.next(c.mem, t, g);
        }
        log.push({ card: c.id, minute: now, rating: g, state });
        c.card = f.next(c.card, new Date(now * 60000), g).card;
        c.last = now;
        now += 1 + Math.floor(r() * 2);
      }
    }
  }
  return log;
}

function fnv64(text) {
  let h = 0xcbf29ce484222325n;
  for (let i = 0; i < text.length; i++) {
    h ^= BigInt(text.charCodeAt(i));
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0');
}

const LEARNERS = [
  ['defaults', DEFAULTS, 500, 4, 11],
  ['strong', [0.6, 2.4, 5.5, 16.0, 5.6, 0.7, 2.2, 0.01, 2.1, 0.12, 0.9, 1.2, 0.08, 0.3, 1.4, 0.5, 2.2, 0.45, 0.15, 0.08, 0.2],
    2000, 6, 12],
  ['weak', [0.1, 0.5, 1.2, 4.0, 7.2, 0.9, 3.4, 0.002, 1.5, 0.2, 0.7, 1.8, 0.05, 0.25, 1.9, 0.65, 1.6, 0.6, 0.05, 0.05, 0.3],
    6000, 8, 13],
  ['steep', [0.3, 1.0, 3.0, 10.0, 6.0, 0.6, 2.6, 0.005, 1.7, 0.14, 1.0, 1.6, 0.07, 0.28, 1.5, 0.55, 2.0, 0.5, 0.1, 0.07, 0.45],
    20000, 12, 14],
];

(async () => {
  const out = [];
  for (const [name, w, reviews, perDay, seed] of LEARNERS) {
    const log = simulate(name, w, reviews, perDay, seed);
    const csv = ['card_id,review_time,review_rating,review_state,review_duration'];
    for (const e of log) csv.push(`${e.card},${e.minute * 60000},${e.rating},${e.state},0`);
    const items = binding.convertCsvToFsrsItems(Buffer.from(csv.join('\n')), 4, TZ, (ms) => offsetMinutes(ms));
    const text = items.map((it) => it.reviews.map((v) => `${v.rating}:${v.deltaT}`).join(' ')).join('\n');
    const options = { enableShortTerm: true, numRelearningSteps: 1 };
    const fitted = await binding.computeParameters(items, options);
    const split = await binding.evaluateWithTimeSeriesSplits(items, options);
    out.push(`log ${name} ${log.length}`);
    out.push(`true ${w.join(' ')}`);
    out.push(`reference ${fitted.map((x) => +x.toFixed(6)).join(' ')}`);
    out.push(`split ${split.logLoss.toFixed(6)} ${split.rmseBins.toFixed(6)}`);
    out.push(`items ${items.length} ${fnv64(text)}`);
    const sixth = Math.floor(items.length / 6);
    for (let k = 0; k < 5; k++) {
      const fold = await binding.computeParameters(items.slice(0, (k + 1) * sixth), options);
      out.push(`fold ${k} ${fold.map((x) => +x.toFixed(6)).join(' ')}`);
    }
    let last = 0;  // the first line gives its minute whole
    for (const e of log) {
      out.push(`r ${e.minute - last} ${e.card} ${e.rating}`);
      last = e.minute;
    }
    out.push('end');
  }
  const version = (p) => JSON.parse(require('fs').readFileSync(require('path').join(__dirname, 'node_modules', p, 'package.json'), 'utf8')).version;
  process.stdout.write(`# made by tools/fsrs-optimizer-vectors/make-vectors.js with @open-spaced-repetition/binding ` +
    `${version('@open-spaced-repetition/binding')} and ts-fsrs ${version('ts-fsrs')}\n` + out.join('\n') + '\n');
})();
