#!/bin/sh
# Installs the Tavro desktop shell for the user who runs it, without root:
# the program into ~/.local/lib/tavro-desktop/ (where it updates itself), a
# command in ~/.local/bin, the menu entry and the icons under
# $XDG_DATA_HOME (by default ~/.local/share). What it adds is written down in
# ~/.local/lib/tavro-desktop/installed, which uninstall.sh there follows.
# Running it again (a newer archive, say) replaces the program in one step.
set -eu

say() { printf '%s\n' "$*" >&2; }
fail() {
  say "install.sh: $*"
  exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -ne 0 ] || fail "instale o Tavro com o seu próprio usuário, sem sudo nem root"
{ [ -n "${HOME:-}" ] && [ -d "$HOME" ]; } || fail "a pasta pessoal (HOME) não existe"
# The XDG base directory rules ignore a relative XDG_DATA_HOME.
case "${XDG_DATA_HOME:-}" in
  /*) data=$XDG_DATA_HOME ;;
  *) data=$HOME/.local/share ;;
esac
lib=$HOME/.local/lib/tavro-desktop
bin=$HOME/.local/bin
entry_name=$(cd "$here/share/applications" && ls -- *.desktop)
program=$lib/tavro-desktop

# A path the menu entry cannot carry (a line break in it) is refused before
# anything is written.
case "$program" in
  *'
'*) fail "a pasta pessoal tem uma quebra de linha no nome" ;;
esac

# GIO (GLib 2.74, Debian 12) looks for the program of an entry before it
# turns "%%" back into "%", and so hides an entry whose path holds one.
case "$program" in
  *%*) say "install.sh: aviso: o caminho $program tem um \"%\", e alguns menus podem não mostrar o Tavro" ;;
esac

record=$lib/installed
made_dirs=""
make_dir() {
  # Folders are made one level at a time, so that each one this makes is
  # written down and the uninstaller can take it away again once empty.
  [ -d "$1" ] && return 0
  make_dir "$(dirname "$1")"
  mkdir -m 755 "$1"
  made_dirs="$made_dirs
d $1"
}

make_dir "$lib"
# Written beside its final name and renamed over it: a running shell keeps
# its old file, and a break at any moment leaves the old program or the new
# one, whole.
cp "$here/tavro-desktop" "$program.new"
chmod 755 "$program.new"
mv -f "$program.new" "$program"
cp "$here/uninstall.sh" "$lib/uninstall.sh.new"
chmod 755 "$lib/uninstall.sh.new"
mv -f "$lib/uninstall.sh.new" "$lib/uninstall.sh"

files=""
put() {
  # put SOURCE TARGET: a file of ours outside $lib.
  make_dir "$(dirname "$2")"
  cp "$1" "$2.new"
  mv -f "$2.new" "$2"
  files="$files
f $2"
}

# The menu entry starts this program by its full path, quoted as the
# desktop entry format asks: inside double quotes, backslash before
# " ` $ and \, then every backslash doubled for the file's string syntax, and
# % written %%.
quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
make_dir "$data/applications"
sed -e "s|^Exec=.*|Exec=\"$(printf '%s' "$quoted" | sed -e 's/[|&\\]/\\&/g')\"|" \
  "$here/share/applications/$entry_name" >"$data/applications/$entry_name.new"
mv -f "$data/applications/$entry_name.new" "$data/applications/$entry_name"
files="$files
f $data/applications/$entry_name"

for icon in "$here"/share/icons/hicolor/*/apps/*.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  put "$icon" "$data/icons/hicolor/$size/apps/$(basename "$icon")"
done

# The command, unless something of another's already has that name.
if [ -L "$bin/tavro-desktop" ] && [ "$(readlink "$bin/tavro-desktop")" = "$program" ]; then
  files="$files
f $bin/tavro-desktop"
elif [ ! -e "$bin/tavro-desktop" ] && [ ! -L "$bin/tavro-desktop" ]; then
  make_dir "$bin"
  ln -s "$program" "$bin/tavro-desktop"
  files="$files
f $bin/tavro-desktop"
else
  say "install.sh: $bin/tavro-desktop já existe e não é do Tavro; ficou como estava"
fi

# What an earlier installation wrote down stays in the record, so that the
# uninstaller also takes away folders that one made.
{
  if [ -f "$record" ]; then cat "$record"; fi
  printf '%s\n' "$made_dirs" "$files"
} | grep -v '^$' | sort -u >"$record.new"
mv -f "$record.new" "$record"

# What the .deb brings as its dependencies and this archive cannot: the
# media framework's libav plug-in (MP4 video with H.264, AAC audio) and the
# Brazilian Portuguese dictionary of the spelling check. Only root installs
# them, so the user is told which packages to ask for; the shell runs
# without them all the same.
found() {
  for candidate in "$@"; do
    [ -e "$candidate" ] && return 0
  done
  return 1
}
wanted=""
if ! found /usr/lib/*/gstreamer-1.0/libgstlibav.so /usr/lib/gstreamer-1.0/libgstlibav.so \
  /usr/lib64/gstreamer-1.0/libgstlibav.so; then
  say "install.sh: aviso: falta o pacote gstreamer1.0-libav; sem ele, o Tavro não toca vídeo MP4 (H.264) nem áudio AAC"
  wanted="$wanted gstreamer1.0-libav"
fi
if ! found /usr/share/hunspell/pt_BR.dic /usr/share/myspell/pt_BR.dic \
  /usr/share/myspell/dicts/pt_BR.dic; then
  say "install.sh: aviso: falta o pacote hunspell-pt-br; sem ele, o Tavro não verifica a ortografia em português"
  wanted="$wanted hunspell-pt-br"
fi
if [ -n "$wanted" ]; then
  say "  Peça a quem administra o computador: sudo apt install$wanted"
fi

say "O Tavro foi instalado em $lib e aparece no menu de aplicativos."
say "Para removê-lo: $lib/uninstall.sh"
