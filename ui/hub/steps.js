// The setup's 100 ms tick as a pure step: (setup state, answer, now) gives the
// new state, the commands to call and what to draw. No DOM.

export const HEARD_LEVEL = 0.12;
const TICK_MS = 100;
const HEARD_MS = 1000;
const QUIET_MS = 8000;
const STUCK_MS = 10000;
const MIC_SCAN_TICKS = 20;

// A fresh setup state; gen changes with every step or microphone change, so
// answers asked for before it are dropped.
export function newSetup(step, help, name, style, now) {
  return { step, help, level: 0, heardMs: 0, since: now, heard: false, quiet: false, blocked: false, none: false,
    mic: '', text: '', tried: false, stuck: false, name, style, gen: 1, noMicTicks: 0 };
}

// The step's clock starts again, as on a new step or a new microphone.
export function restart(ob, now) {
  return { ...ob, heard: false, heardMs: 0, quiet: false, none: false, since: now, gen: ob.gen + 1, noMicTicks: 0 };
}

// answer: null asks what the tick wants; {gen, level} is an ob_level answer;
// {gen, mics} a bar_mics answer.
export function tick(ob, answer, now) {
  const out = { ob, calls: [], draw: null };
  if (!ob) return out;
  if (answer === null) {
    if (ob.step === 4) {
      if (!ob.tried && !ob.stuck && now - ob.since >= STUCK_MS) {
        out.ob = { ...ob, stuck: true };
        out.draw = 'step';
      }
      return out;
    }
    if (ob.step === 3) out.calls.push({ cmd: 'ob_level', args: {}, gen: ob.gen });
    return out;
  }
  if (ob.step !== 3 || answer.gen !== ob.gen) return out;
  if (answer.mics) {
    const devices = Array.isArray(answer.mics.devices) ? answer.mics.devices : [];
    if (devices.length > 0) out.calls.push({ cmd: 'ob_mic', args: { on: true } });
    return out;
  }
  const was = { blocked: ob.blocked, none: ob.none, heard: ob.heard, quiet: ob.quiet };
  const n = { ...ob };
  n.level = Number(answer.level) || 0;
  n.blocked = answer.blocked === true;
  n.none = answer.none === true;
  if (n.level > HEARD_LEVEL) n.heardMs += TICK_MS;
  if (n.heardMs >= HEARD_MS) n.heard = true;
  if (was.blocked && !n.blocked) {
    n.since = now;
    out.calls.push({ cmd: 'ob_mic', args: { on: true } });
  }
  n.quiet = !n.heard && !n.blocked && !n.none && now - n.since >= QUIET_MS;
  if (n.none) {
    n.noMicTicks += 1;
    if (n.noMicTicks % MIC_SCAN_TICKS === 0) out.calls.push({ cmd: 'bar_mics', args: {}, gen: n.gen });
  }
  const changed = ['blocked', 'none', 'heard', 'quiet'].some((k) => was[k] !== n[k]);
  out.ob = n;
  out.draw = changed ? 'step' : 'meter';
  return out;
}

// What the practice box holds; only more than white space counts as tried.
export function practice(ob, text) {
  const tried = ob.tried || String(text).trim() !== '';
  return { ob: { ...ob, text: String(text), tried }, draw: tried !== ob.tried };
}

export function litSegments(ob) {
  if (!ob || ob.blocked || ob.none) return 0;
  return Math.round(Math.max(0, Math.min(1, ob.level)) * 24);
}
