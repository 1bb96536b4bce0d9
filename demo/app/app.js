// The sample application's page: each card calls one thing the Tavro shell
// offers its pages and shows what came back.
'use strict';

const shell = window.TavroShell;
const $ = (id) => document.getElementById(id);

function invoke(cmd, args) {
  // A page outside the shell has no bridge; a thrown error becomes a refusal.
  return new Promise((resolve) => resolve(shell.core.invoke(cmd, args || {})));
}

function say(id, text, tone) {
  const element = $(id);
  element.textContent = text;
  element.className = 'status' + (tone ? ' ' + tone : '');
}

function logEvent(name, payload) {
  const item = document.createElement('li');
  const time = new Date().toLocaleTimeString('pt-BR');
  item.textContent = `${time}  ${name}  ${JSON.stringify(payload)}`;
  $('events').prepend(item);
}

// Text to base64 through UTF-8, as save_download takes it.
function base64Of(text) {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

const SAMPLE_NAME = 'relatorio-tavro.txt';
let awaitingSave = false;
let awaitingLink = false;
let savedPath = null;

function onDownloadFinished(payload) {
  logEvent('download-finished', payload);
  const where = payload.success ? `Salvo em ${payload.path}` : 'O download falhou.';
  const tone = payload.success ? 'ok' : 'bad';
  const name = payload.path ? payload.path.split('/').pop() : '';
  // A download the page asked for by name is its own; any other came from
  // the link.
  if (awaitingSave && name.startsWith(SAMPLE_NAME.replace('.txt', ''))) {
    awaitingSave = false;
    say('save-status', where, tone);
    savedPath = payload.success ? payload.path : null;
    $('reveal').disabled = savedPath === null;
  } else if (awaitingLink || name.startsWith('guia-tavro')) {
    awaitingLink = false;
    say('link-status', where, tone);
  }
}

async function showFacts() {
  const [version, url] = await Promise.all([invoke('app_version'), invoke('app_url')]);
  $('version').textContent = version;
  $('url').textContent = url;
}

async function save() {
  const text =
    'Relatório de exemplo do Tavro\n\n' +
    `Gerado em ${new Date().toLocaleString('pt-BR')} pela página de demonstração.\n` +
    'O conteúdo viajou em base64 até o shell, que o gravou na pasta Downloads.\n';
  awaitingSave = true;
  $('reveal').disabled = true;
  say('save-status', 'Salvando…');
  try {
    await invoke('save_download', { filename: SAMPLE_NAME, content: base64Of(text) });
  } catch (error) {
    awaitingSave = false;
    say('save-status', `Não foi possível salvar: ${error}`, 'bad');
  }
}

async function reveal() {
  if (!savedPath) return;
  try {
    await invoke('plugin:opener|reveal_item_in_dir', { path: savedPath });
    say('save-status', `Pasta aberta no gerenciador de arquivos: ${savedPath}`, 'ok');
  } catch (error) {
    say('save-status', `Não foi possível mostrar: ${error}`, 'bad');
  }
}

function onUpdateStatus(payload) {
  logEvent('update-status', payload);
  if (payload.status === 'downloading') {
    const progress = $('progress');
    if (typeof payload.progress === 'number') {
      progress.value = payload.progress;
      $('progress-label').textContent = `Baixando: ${Math.round(payload.progress * 100)}%`;
    } else {
      progress.removeAttribute('value');
      $('progress-label').textContent = 'Baixando…';
    }
  } else if (payload.status === 'ready') {
    $('progress').value = 1;
    $('progress-label').textContent = 'Baixada: 100%';
    say(
      'update-status',
      `Versão ${payload.version} instalada e pronta. O Tavro pergunta se deseja reiniciar agora.`,
      'ok',
    );
    $('update').disabled = false;
  } else if (payload.status === 'failed') {
    $('progress-label').textContent = 'Atualização interrompida';
    say('update-status', `A atualização falhou: ${payload.message}`, 'bad');
    $('update').disabled = false;
  }
}

async function checkForUpdate() {
  $('update').disabled = true;
  say('update-status', 'Procurando…');
  try {
    const reply = await invoke('check_for_updates');
    if (reply.error) {
      say('update-status', `Não foi possível procurar: ${reply.error}`, 'bad');
      $('update').disabled = false;
    } else if (!reply.available) {
      say('update-status', 'Esta já é a versão mais nova.', 'ok');
      $('update').disabled = false;
    } else {
      say('update-status', `Versão ${reply.available} encontrada; baixando…`);
    }
  } catch (error) {
    say('update-status', `Não foi possível procurar: ${error}`, 'bad');
    $('update').disabled = false;
  }
}

async function outage() {
  $('outage').disabled = true;
  say('outage-status', 'Parando o serviço…');
  try {
    await fetch('/demo/outage', { method: 'POST', cache: 'no-store' });
    // The shell opens on its offline screen only if the service is really
    // gone by the time it starts again.
    for (let i = 0; i < 50; i++) {
      if ((await invoke('app_reachable')) === false) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    say('outage-status', 'Serviço parado; reabrindo o Tavro…');
    await invoke('restart');
  } catch (error) {
    say('outage-status', `Não foi possível: ${error}`, 'bad');
    $('outage').disabled = false;
  }
}

async function start() {
  if (!shell) {
    $('no-shell').hidden = false;
    for (const button of document.querySelectorAll('button')) button.disabled = true;
    return;
  }
  await shell.event.listen('download-finished', (event) => onDownloadFinished(event.payload));
  await shell.event.listen('update-status', (event) => onUpdateStatus(event.payload));
  $('save').addEventListener('click', save);
  $('reveal').addEventListener('click', reveal);
  $('guide').addEventListener('click', () => {
    awaitingLink = true;
    say('link-status', 'Baixando…');
  });
  $('update').addEventListener('click', checkForUpdate);
  $('outage').addEventListener('click', outage);
  $('print').addEventListener('click', () => window.print());
  await showFacts();
  // Tells the demo that the page is up (its screenshot waits for this).
  fetch('/demo/ready', { method: 'POST', cache: 'no-store' }).catch(() => {});
}

start().catch((error) => {
  $('no-shell').textContent = `A página não conseguiu falar com o shell: ${error}`;
  $('no-shell').hidden = false;
});

// Notificar: the permission is asked for on the click (the engine lets a
// page ask only on the user's gesture), then one notification is shown; a
// later one of the same tag replaces it on the desktop.
let notified = 0;
$('notify').addEventListener('click', async () => {
  if (typeof Notification !== 'function') {
    say('notify-status', 'Esta visão web não tem notificações.', 'bad');
    return;
  }
  const permission = await Notification.requestPermission();
  if (permission !== 'granted') {
    say('notify-status', 'Notificações bloqueadas para este site.', 'bad');
    return;
  }
  notified += 1;
  const notification = new Notification('Demonstração do Tavro', {
    body: notified === 1 ? 'Sua primeira notificação.' : `Notificação número ${notified}.`,
    tag: 'demo',
    icon: '/icon.png',
  });
  notification.onclick = () => say('notify-status', 'Você clicou na notificação.', 'ok');
  notification.onerror = () =>
    say('notify-status', 'A área de trabalho não mostrou a notificação.', 'bad');
  say('notify-status', 'Notificação enviada à área de trabalho.', 'ok');
});
