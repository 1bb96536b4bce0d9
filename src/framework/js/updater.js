// The update plug-in's page API.
//
//   const update = await TavroShell.updater.check({ headers: { 'X-Channel': 'beta' } });
//   if (update) await update.downloadAndInstall((event) => console.log(event));
//
// "headers" may be an object of names and values, an array of [name, value]
// pairs or a Headers object.
(function () {
  'use strict';
  const shell = window.TavroShell;
  if (!shell || shell.updater) return;
  const invoke = shell.core.invoke;

  function requestOptions(options) {
    const args = { ...options };
    if (typeof Headers !== 'undefined' && args.headers instanceof Headers) {
      args.headers = Array.from(args.headers.entries());
    }
    return args;
  }

  // Runs a command that reports through a channel and settles only after
  // the channel's last message has reached `onEvent`, so that a page sees
  // "Finished" before the download's own answer. A channel the command never
  // took up (the call was refused) never ends, so the wait is bounded.
  async function withChannel(onEvent, run) {
    const channel = new shell.core.Channel(onEvent);
    const [outcome] = await Promise.allSettled([run(channel)]);
    await Promise.race([channel.ended, new Promise((resolve) => setTimeout(resolve, 2000))]);
    if (outcome.status === 'rejected') throw outcome.reason;
    return outcome.value;
  }

  class Update {
    constructor(metadata) {
      this.rid = metadata.rid;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
      this.bytesRid = null;
    }
    async download(onEvent, options = {}) {
      this.bytesRid = await withChannel(onEvent, (channel) =>
        invoke('plugin:updater|download', {
          ...requestOptions(options),
          rid: this.rid,
          onEvent: channel,
        }),
      );
    }
    async install() {
      if (this.bytesRid === null) throw 'the update has not been downloaded';
      await invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.bytesRid });
      this.bytesRid = null;
    }
    async downloadAndInstall(onEvent, options = {}) {
      await withChannel(onEvent, (channel) =>
        invoke('plugin:updater|download_and_install', {
          ...requestOptions(options),
          rid: this.rid,
          onEvent: channel,
        }),
      );
    }
    async close() {
      await invoke('plugin:resources|close', { rid: this.rid });
    }
  }

  shell.updater = {
    check: async (options = {}) => {
      const metadata = await invoke('plugin:updater|check', requestOptions(options));
      return metadata === null ? null : new Update(metadata);
    },
  };
})();
