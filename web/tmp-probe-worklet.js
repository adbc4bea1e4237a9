class P extends AudioWorkletProcessor {
  constructor () { super(); this.log = []; this.n = 0; }
  process () { if (this.n++ < 600) this.log.push ([currentTime, Date.now()]); else if (this.n === 602) this.port.postMessage (this.log); return true; }
}
registerProcessor ("p", P);
