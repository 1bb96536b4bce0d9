// The boot page asks the shell where the application starts, checks that the
// service answers, has the window revealed and only then hands the window to
// the remote application. Going there straight away would leave an offline
// user on the engine's bare error page with no way to retry or quit.

const bridge = window.TavroShell;
const loading = document.getElementById("loading");
const offline = document.getElementById("offline");
const target = document.getElementById("target");
const retry = document.getElementById("retry");
const quit = document.getElementById("quit");

// Outside the shell there is no bridge. Turning that (and any other throw)
// into a rejected call lets the boot procedure treat it like any failed call,
// so an ordinary browser just keeps showing the spinner.
function invoke(cmd, args) {
  return new Promise((resolve) => resolve(bridge.core.invoke(cmd, args)));
}

// Settles once the emit has been answered; a failed reveal is left to the
// shell's fallback reveal.
function reveal() {
  return new Promise((resolve) => resolve(bridge.event.emit("shell-ready", null))).catch(() => {});
}

function showOffline(url) {
  target.textContent = url;
  loading.hidden = true;
  offline.hidden = false;
  // Not awaited: the offline screen must not depend on the emit being answered.
  reveal();
}

async function boot() {
  let url;
  try {
    url = await invoke("app_url", {});
  } catch {
    return;
  }
  const reachable = await invoke("app_reachable", {}).catch(() => false);
  if (reachable !== true) {
    showOffline(url);
    return;
  }
  // Revealing before the remote application loads gives the user the spinner
  // at once instead of a window that stays invisible on a slow connection.
  await reveal();
  // replace(), not assign(): the boot page must not remain in the history.
  location.replace(url);
}

retry.addEventListener("click", () => {
  offline.hidden = true;
  loading.hidden = false;
  boot();
});

quit.addEventListener("click", () => {
  invoke("plugin:process|exit", { code: 0 }).catch(() => window.close());
});

boot();
