// The overlay's colour themes and stylesheet (inside its shadow root).
export const THEMES = {
  light: {
    '--acc': '#4f5fe8',
    '--acc2': '#3b4ad0',
    '--glob': '#9333ea',
    '--halo': 'rgba(255,255,255,.85)',
    '--fieldbg': 'rgba(79,95,232,.07)',
    '--hov2': 'rgba(79,95,232,.14)',
    '--bar': '#ffffff',
    '--bartext': '#1c1f2b',
    '--barborder': '#d5d8e2',
    '--hov': '#eef0f7',
    '--muted': '#8a90a2',
    '--danger': '#c0262d',
    '--dangerbg': '#fde8e8',
    '--inbg': '#f6f7fb',
  },
  dark: {
    '--acc': '#7c8cff',
    '--acc2': '#97a3ff',
    '--glob': '#c084fc',
    '--halo': 'rgba(10,12,20,.75)',
    '--fieldbg': 'rgba(124,140,255,.10)',
    '--hov2': 'rgba(124,140,255,.18)',
    '--bar': '#1f2333',
    '--bartext': '#e8eaf2',
    '--barborder': '#3a4058',
    '--hov': '#2c3248',
    '--muted': '#9aa1b8',
    '--danger': '#ff8a8f',
    '--dangerbg': '#3b1d24',
    '--inbg': '#161a27',
  },
};

export const CSS = `
:host{all:initial}
.layer{position:fixed;inset:0;z-index:2147483646;pointer-events:none;font:13px/1.3 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--bartext)}
.layer *{box-sizing:border-box}
.box{position:absolute;border:2px solid var(--acc);border-radius:3px;box-shadow:0 0 0 1px var(--halo),inset 0 0 0 1px var(--halo)}
.box.hover{border-style:dashed}
.box.glob{border-color:var(--glob)}
.field{position:absolute;border:1px dashed var(--acc);border-radius:2px;background:var(--fieldbg)}
.field.muted{border-color:var(--muted);background:transparent}
.field.editing{border-style:solid;border-width:2px;background:transparent;box-shadow:0 0 0 1px var(--halo)}
.chip{position:absolute;display:flex;gap:4px;align-items:center;height:20px;padding:0 7px;border-radius:4px 4px 0 0;background:var(--acc);color:#fff;font-size:11px;font-weight:600;white-space:nowrap;max-width:320px;overflow:hidden;text-overflow:ellipsis}
.chip.glob{background:var(--glob)}
.tag{padding:0 4px;border-radius:3px;background:rgba(255,255,255,.25);font-weight:500;text-transform:lowercase}
.bar{position:absolute;display:none;align-items:center;gap:2px;padding:3px;border:1px solid var(--barborder);border-radius:7px;background:var(--bar);color:var(--bartext);box-shadow:0 4px 14px rgba(0,0,0,.18);pointer-events:auto;white-space:nowrap}
.bar.on{display:flex}
.name{display:flex;align-items:center;gap:4px;padding:0 6px;font-weight:600;max-width:220px;overflow:hidden;text-overflow:ellipsis}
.badge{padding:1px 5px;border-radius:3px;background:var(--glob);color:#fff;font-size:10px;font-weight:600}
.note{padding:0 6px;color:var(--muted);font-style:italic}
.sep{width:1px;align-self:stretch;margin:3px 2px;background:var(--barborder)}
button{all:unset;box-sizing:border-box;display:inline-flex;align-items:center;justify-content:center;gap:5px;min-width:28px;height:28px;padding:0 6px;border-radius:5px;color:var(--bartext);cursor:pointer;font:inherit}
button:hover{background:var(--hov)}
button:focus-visible{outline:2px solid var(--acc);outline-offset:1px}
button:disabled{opacity:.35;cursor:default;background:transparent}
button.wide{padding:0 9px;font-weight:500}
button.del:hover{color:var(--danger);background:var(--dangerbg)}
button.grip{cursor:grab;color:var(--muted)}
svg{width:16px;height:16px;fill:none;stroke:currentColor;stroke-width:2;stroke-linecap:round;stroke-linejoin:round;flex:none}
.ins{position:absolute;width:24px;height:24px;min-width:24px;padding:0;border-radius:50%;background:var(--acc);color:#fff;box-shadow:0 0 0 2px var(--halo);pointer-events:auto}
.ins:hover{background:var(--acc2)}
.ins svg{width:14px;height:14px}
.empty{position:absolute;min-height:40px;border:2px dashed var(--acc);border-radius:6px;background:var(--fieldbg);color:var(--acc);font-weight:600;pointer-events:auto}
.empty:hover{background:var(--hov2)}
.tip{position:absolute;display:flex;align-items:center;gap:6px;max-width:320px;padding:5px 9px;border:1px solid var(--barborder);border-radius:6px;background:var(--bar);color:var(--bartext);box-shadow:0 4px 14px rgba(0,0,0,.16);font-size:12px}
.tip svg{color:var(--muted)}
.line{position:absolute;height:4px;border-radius:2px;background:var(--acc);box-shadow:0 0 0 1px var(--halo)}
.drop{position:absolute;height:40px;border:2px dashed var(--acc);border-radius:6px;background:var(--hov2)}
.ghost{position:absolute;padding:4px 9px;border-radius:5px;background:var(--acc);color:#fff;font-weight:600;box-shadow:0 4px 14px rgba(0,0,0,.2);white-space:nowrap}
.links{flex-direction:row;gap:4px;padding:4px}
.links input{all:unset;box-sizing:border-box;width:210px;height:28px;padding:0 8px;border:1px solid var(--barborder);border-radius:5px;background:var(--inbg);color:var(--bartext);font:inherit;cursor:text}
.links input:focus{border-color:var(--acc)}
.links input[aria-invalid=true]{border-color:var(--danger)}
`;
