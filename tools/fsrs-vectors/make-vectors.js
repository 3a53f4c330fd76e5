// Prints seeded review sequences scheduled by the reference scheduler, fuzz
// off, in the line format that tests/practice/fsrs_test.cpp reads:
//   seq ID RETENTION START_MINUTE
//   rev MINUTE RATING  then for each rating 1..4:
//       STATE STABILITY DIFFICULTY SCHEDULED_DAYS DUE_MINUTE STEP REPS LAPSES
// Times are minutes since 1970-01-01T00:00Z. Run: npm install && npm run make
const { fsrs, generatorParameters, createEmptyCard } = require('ts-fsrs');

// A small seeded generator (mulberry32), so that the file is the same on every run.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const retentions = [0.9, 0.9, 0.9, 0.8, 0.85, 0.95, 0.7, 0.97];
const out = [];
const SEQS = 300;
for (let id = 0; id < SEQS; id++) {
  const r = rng(1000 + id);
  const retention = retentions[id % retentions.length];
  const f = fsrs(generatorParameters({ request_retention: retention, enable_fuzz: false,
    enable_short_term: true, maximum_interval: 36500, learning_steps: ['1m', '10m'], relearning_steps: ['10m'] }));
  // Start between 2024 and 2027 at a whole minute.
  const start = Math.floor(1704067200000 / 60000 + r() * 3 * 365 * 1440);
  out.push(`seq ${id} ${retention} ${start}`);
  let card = createEmptyCard(new Date(start * 60000));
  let now = start;
  const length = 3 + Math.floor(r() * 18);
  for (let k = 0; k < length; k++) {
    // Mostly on the due time; sometimes early or late, by minutes or days.
    const due = Math.round(card.due.getTime() / 60000);
    const how = r();
    if (k === 0) now = start;
    else if (how < 0.6) now = due;
    else if (how < 0.75) now = due + Math.floor(r() * 600);
    else if (how < 0.9) now = due + Math.floor(r() * 60) * 1440 + Math.floor(r() * 1440);
    else now = Math.max(now + 1, due - Math.floor(r() * 3 * 1440));
    const weights = id % 5 === 0 ? [0.4, 0.2, 0.3, 0.1] : [0.12, 0.13, 0.6, 0.15];
    let x = r(), rating = 1;
    while (rating < 4 && x >= weights[rating - 1]) { x -= weights[rating - 1]; rating++; }
    const preview = f.repeat(card, new Date(now * 60000));
    let line = `rev ${now} ${rating}`;
    for (let g = 1; g <= 4; g++) {
      const c = preview[g].card;
      line += ` ${c.state} ${c.stability} ${c.difficulty} ${c.scheduled_days} ${Math.round(c.due.getTime() / 60000)} ${c.learning_steps} ${c.reps} ${c.lapses}`;
    }
    out.push(line);
    card = preview[rating].card;
  }
}
// The sequence the schedule command's test checks: good good again good from 2025-01-01T00:00Z.
{
  const f = fsrs(generatorParameters({ enable_fuzz: false }));
  const start = Date.UTC(2025, 0, 1) / 60000;
  out.push(`seq ${SEQS} 0.9 ${start}`);
  let card = createEmptyCard(new Date(start * 60000));
  for (const rating of [3, 3, 1, 3]) {
    const now = Math.round(card.due.getTime() / 60000);
    const preview = f.repeat(card, new Date(now * 60000));
    let line = `rev ${now} ${rating}`;
    for (let g = 1; g <= 4; g++) {
      const c = preview[g].card;
      line += ` ${c.state} ${c.stability} ${c.difficulty} ${c.scheduled_days} ${Math.round(c.due.getTime() / 60000)} ${c.learning_steps} ${c.reps} ${c.lapses}`;
    }
    out.push(line);
    card = preview[rating].card;
  }
}
process.stdout.write(`# made by tools/fsrs-vectors/make-vectors.js with ts-fsrs ${require('fs').readFileSync(require('path').join(__dirname, 'node_modules/ts-fsrs/package.json'), 'utf8').match(/"version": "([^"]+)"/)[1]}\n` + out.join('\n') + '\n');
