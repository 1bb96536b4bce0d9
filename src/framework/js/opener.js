// Page side of the opener plug-in. Links meant for a new window (target
// "_blank", or Ctrl/Shift held) would otherwise try to open a second window,
// which the shell never does; web, mail and telephone links among them are
// handed to the system's default handler instead.
(() => {
  "use strict";
  const shell = window.TavroShell;
  // Without the bridge there is nobody to open the link, so the click is left
  // alone; a second injection into the same frame must not add a second
  // listener, which would open every link twice.
  if (!shell || shell.opener) return;

  const EXTERNAL_PROTOCOLS = new Set(["http:", "https:", "mailto:", "tel:"]);

  function openUrl(url) {
    return new Promise((resolve) =>
      resolve(shell.core.invoke("plugin:opener|open_url", { url: String(url) })),
    );
  }

  function nearestAnchor(event) {
    // composedPath() also sees links inside open shadow trees, where
    // event.target is retargeted to the shadow host.
    for (const node of event.composedPath()) {
      if (node instanceof HTMLAnchorElement) return node;
    }
    return null;
  }

  function externalUrl(anchor) {
    const href = anchor.getAttribute("href");
    if (href === null) return null;
    try {
      const url = new URL(href, anchor.ownerDocument.baseURI);
      return EXTERNAL_PROTOCOLS.has(url.protocol) ? url.href : null;
    } catch {
      return null;
    }
  }

  // Bubble phase on the window, so the page's own handlers have run and a
  // page that cancels the click keeps control of it.
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = nearestAnchor(event);
    if (!anchor) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    const url = externalUrl(anchor);
    if (url === null) return;
    event.preventDefault();
    // Fire and forget: a link the system cannot open is simply not opened.
    openUrl(url).catch(() => {});
  });

  shell.opener = Object.freeze({ openUrl });
})();
