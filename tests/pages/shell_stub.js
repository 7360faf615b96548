// Stands in for the shell in the page tests: __SHELL__.core.invoke records every call and answers from a script
// the test sets (window.__stub.answers), or leaves the call pending until the test settles it. The page's timers
// are held too, so a test fires the 5000 ms refresh or the 2500 ms clear-out when it chooses.
(() => {
  const realSetTimeout = window.setTimeout.bind(window);
  const stub = {
    calls: [],     // {name, args} in call order
    pending: [],   // calls waiting for settle()
    answers: {},   // name -> list of {ok: value} | {err: text} | {hold: true}; the last one repeats
    timers: [],    // {id, delay, fn, repeat}
    realSetTimeout,
  };
  let nextTimer = 1;
  const apply = (call, answer) => ("err" in answer ? call.reject(answer.err) : call.resolve(answer.ok));

  stub.answer = (name, ...list) => { stub.answers[name] = list; };
  stub.count = (name) => stub.calls.filter((c) => c.name === name).length;
  stub.last = (name) => [...stub.calls].reverse().find((c) => c.name === name);
  stub.isPending = (name) => stub.pending.some((c) => c.name === name);
  stub.settle = (name, answer) => {
    const i = stub.pending.findIndex((c) => c.name === name);
    if (i < 0) throw new Error("no pending call of " + name);
    const [call] = stub.pending.splice(i, 1);
    apply(call, answer);
    return true;
  };
  // Fires every timer with that delay once; answers how many fired.
  stub.fire = (delay) => {
    const due = stub.timers.filter((t) => t.delay === delay);
    stub.timers = stub.timers.filter((t) => t.delay !== delay || t.repeat);
    due.forEach((t) => t.fn());
    return due.length;
  };
  stub.delays = () => stub.timers.map((t) => t.delay);

  const addTimer = (repeat) => (fn, delay, ...rest) => {
    const id = nextTimer++;
    stub.timers.push({ id, delay: delay || 0, repeat, fn: () => (typeof fn === "function" ? fn(...rest) : 0) });
    return id;
  };
  const clearTimer = (id) => { stub.timers = stub.timers.filter((t) => t.id !== id); };
  window.setTimeout = addTimer(false);
  window.setInterval = addTimer(true);
  window.clearTimeout = clearTimer;
  window.clearInterval = clearTimer;

  window.__stub = stub;
  window.__SHELL__ = {
    core: {
      invoke(name, args) {
        stub.calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
        return new Promise((resolve, reject) => {
          const call = { name, resolve, reject };
          const list = stub.answers[name];
          if (!list || list.length === 0) return stub.pending.push(call);
          const answer = list.length > 1 ? list.shift() : list[0];
          if ("hold" in answer) return stub.pending.push(call);
          apply(call, answer);
        });
      },
    },
  };
})();
