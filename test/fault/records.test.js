'use strict';
// The callback records' lives inside a real Node.js: each is released once,
// by its function's finalizer, on its environment's thread, after the
// function was collected or when the environment goes away.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { run, judge } = require('./harness');

const gcArgv = ['--expose-gc'];

// The 16-byte records (not call arrays), each with where it was released.
function records(child) {
  const { all, stray } = child.record.lifetimes();
  assert.deepEqual(stray, [], 'every release matches an allocation');
  const recs = all.filter((a) => a.kind === 'new');
  for (const r of recs) {
    assert.equal(r.size, 16);
    assert.equal(r.freedKind, 'delete', `record ${r.addr} released`);
  }
  return recs;
}

const byTid = (recs, tid) => recs.filter((r) => r.tid === tid);

// The main thread's two records and a worker's two, apart.
function mainAndWorker(child) {
  const pid = String(child.result.value);
  const recs = records(child);
  const mine = byTid(recs, pid);
  const theirs = recs.filter((r) => r.tid !== pid);
  assert.equal(mine.length, 2);
  assert.equal(theirs.length, 2);
  return { pid, mine, theirs };
}

// True when a release fell between mark `from` and mark `to`.
const within = (child, r, from, to) => r.freedAt > child.record.mark(from) && (to === undefined || r.freedAt < child.record.mark(to));

describe('collected functions', { concurrency: true }, () => {
  it('in the main thread: both records released after the collection, in a later turn', async () => {
    const child = await run(async (h) => {
      let r = h.load();
      r.exports.startDrag();
      r.exports.isSupported(1, 2, 3, 4, 5, 6, 7, 8);
      r = null;
      h.mark('dropped');
      await h.collect();
      h.mark('collected');
      return process.pid;
    }, { execArgv: gcArgv });
    await judge(child, () => {
      const pid = String(child.result.value);
      const recs = records(child);
      assert.equal(recs.length, 2);
      for (const r of recs) {
        assert.deepEqual([r.tid, r.freedTid], [pid, pid]);
        assert.ok(within(child, r, 'dropped', 'collected'));
        // Never inside gc() itself: only between a collection's mark and the
        // end of the turn after it.
        const i = child.record.entries.slice(0, r.freedAt).findLast((e) => e.op === 'mark').text;
        assert.match(i, /^gc \d+$/);
      }
    });
  });

  it('two environments of one thread: collecting one releases only its records', async () => {
    const child = await run(async (h) => {
      h.mark('first');
      let first = h.load();
      h.mark('second');
      const second = h.load();
      h.mark('loaded');
      first = null;
      await h.collect();
      h.mark('collected');
      second.exports.isSupported();
      h.mark('end');
      return first === null;
    }, { execArgv: gcArgv });
    await judge(child, () => {
      const recs = records(child);
      assert.equal(recs.length, 4);
      const [a, b, c, d] = recs;
      assert.ok([a, b].every((r) => r.at < child.record.mark('second')));
      for (const r of [a, b]) assert.ok(within(child, r, 'loaded', 'collected'), 'first environment collected');
      for (const r of [c, d]) assert.ok(within(child, r, 'end'), 'second released only at exit');
    });
  });

  it('a worker collects its own: only its records, on its thread; the main thread keeps its own', async () => {
    const child = await run(async (h) => {
      const main = h.load();
      h.mark('main loaded');
      const w = h.startWorker(async (hw) => {
        let r = hw.load();
        hw.mark('worker loaded');
        r = null;
        await hw.collect(6, 'worker ');
        hw.mark('worker collected');
        return r;
      });
      await w.result;
      await w.exit;
      h.mark('worker gone');
      main.exports.startDrag();
      h.mark('end');
      return process.pid;
    }, { execArgv: gcArgv });
    await judge(child, () => {
      const { pid, mine, theirs } = mainAndWorker(child);
      for (const r of theirs) {
        assert.equal(r.freedTid, r.tid, 'released on the worker thread');
        assert.ok(within(child, r, 'worker loaded', 'worker collected'));
      }
      for (const r of mine) {
        assert.equal(r.freedTid, pid);
        assert.ok(within(child, r, 'end'), 'the main records outlive the worker');
      }
    });
  });

  it('the main thread collects its own while a worker holds its functions', async () => {
    const child = await run(async (h) => {
      let main = h.load();
      h.mark('main loaded');
      const w = h.startWorker(async (hw) => {
        const r = hw.load();
        hw.mark('worker loaded');
        // Holds its functions until told to finish.
        await new Promise((resolve) => require('node:worker_threads').parentPort.once('message', resolve));
        r.exports.isSupported();
        hw.mark('worker done');
      });
      await h.waitForMark('worker loaded');
      main = null;
      await h.collect();
      h.mark('main collected');
      w.worker.postMessage('finish');
      await w.exit;
      h.mark('worker gone');
      return process.pid;
    }, { execArgv: gcArgv });
    await judge(child, () => {
      const { pid, mine, theirs } = mainAndWorker(child);
      for (const r of mine) assert.ok(r.freedTid === pid && within(child, r, 'worker loaded', 'main collected'));
      for (const r of theirs) assert.ok(r.freedTid === r.tid && within(child, r, 'worker done', 'worker gone'));
    });
  });
});

// An environment that goes away with its functions still alive releases
// their records as it goes, on its own thread.
const teardowns = [
  { how: 'a worker that ends by itself', end: 'return' },
  { how: 'a worker that calls process.exit', end: 'exit' },
  { how: 'a worker that throws', end: 'throw' },
  { how: 'a worker terminated while idle', end: 'idle' },
  { how: 'a worker terminated while running JavaScript', end: 'busy' },
];

describe('environment teardown', { concurrency: true }, () => {
  for (const { how, end } of teardowns) {
    it(`${how}: its records released once, on its thread`, async () => {
      const child = await run(async (h, { end: mode }) => {
        const w = h.startWorker((hw, m) => {
          const r = hw.load();
          r.exports.startDrag();
          hw.mark('worker loaded');
          globalThis.keep = r;
          if (m === 'exit') process.exit(3);
          if (m === 'throw') setTimeout(() => { throw new Error('worker gives up'); }, 0);
          if (m === 'idle') setInterval(() => {}, 1000);
          if (m === 'busy') setTimeout(() => { for (;;); }, 0);
          return 'returned';
        }, mode);
        w.worker.on('error', () => {});
        if (mode === 'idle' || mode === 'busy') {
          await h.waitForMark('worker loaded');
          h.mark('worker stopping');
          await w.worker.terminate();
        }
        const code = await w.exit;
        h.mark('worker gone');
        return { code, pid: process.pid };
      }, { args: { end } });
      await judge(child, () => {
        assert.equal(child.status, 0);
        const { code, pid } = child.result.value;
        assert.equal(code, { return: 0, exit: 3, throw: 1, idle: 1, busy: 1 }[end]);
        const recs = records(child);
        assert.equal(recs.length, 2);
        for (const r of recs) {
          assert.notEqual(r.tid, String(pid));
          assert.equal(r.freedTid, r.tid);
          assert.ok(within(child, r, 'worker loaded', 'worker gone'));
        }
      });
    });
  }

  it('the main thread at a natural exit, with a worker done before it', async () => {
    const child = await run(async (h) => {
      globalThis.keep = h.load();
      const w = h.startWorker((hw) => {
        globalThis.keep = hw.load();
      });
      await w.exit;
      h.mark('end');
      return process.pid;
    });
    await judge(child, () => {
      assert.equal(child.status, 0);
      const pid = String(child.result.value);
      const recs = records(child);
      const mine = byTid(recs, pid);
      assert.equal(mine.length, 2);
      assert.equal(recs.length, 4);
      for (const r of mine) assert.ok(r.freedTid === pid && within(child, r, 'end'));
      for (const r of recs.filter((x) => x.tid !== pid)) assert.ok(r.freedTid === r.tid && r.freedAt < child.record.mark('end'));
    });
  });
});
