// The floor's stand-in for the shell's boot script. Offline, the shell's boot
// page shows its offline screen and then asks for the window to be revealed;
// this does the same with no bridge behind it: it shows the same screen and
// posts one script message, on which the floor program shows its window. In a
// browser there is no message handler and the screen is simply shown.
const loading = document.getElementById("loading");
const offline = document.getElementById("offline");
document.getElementById("target").textContent = "https://app.tavro.example/login";
loading.hidden = true;
offline.hidden = false;
const handlers = window.webkit && window.webkit.messageHandlers;
if (handlers && handlers.ready) handlers.ready.postMessage(null);
