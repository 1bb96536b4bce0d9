// Alt+Left and Alt+Right go back and forward, as in a browser. The engine
// keeps these two keys from the window whether or not the page used them,
// so they are answered here, once the page has had its say: a page that
// takes the key with preventDefault keeps it. The shell's own pages (the
// boot page) have no history to go through. What this uses is taken now,
// before a page script could replace it.
(() => {
  "use strict";
  if (location.protocol === "tavro:") return;
  const history = window.history;
  const back = History.prototype.back;
  const forward = History.prototype.forward;
  const prevented = Object.getOwnPropertyDescriptor(Event.prototype, "defaultPrevented").get;
  const setTimer = window.setTimeout.bind(window);
  const apply = Reflect.apply;
  window.addEventListener(
    "keydown",
    (event) => {
      if (!event.isTrusted || !event.altKey || event.ctrlKey || event.shiftKey || event.metaKey) {
        return;
      }
      const step = event.key === "ArrowLeft" ? back : event.key === "ArrowRight" ? forward : null;
      if (!step) return;
      // Once every listener of the page has run.
      setTimer(() => {
        if (!apply(prevented, event, [])) apply(step, history, []);
      }, 0);
    },
    true,
  );
})();
