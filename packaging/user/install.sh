#!/bin/sh
# Installs the Tavro desktop shell for the user who runs it, without root:
# the program into ~/.local/lib/tavro-desktop/ (where it updates itself), a
# command in ~/.local/bin, the menu entry and the icons under
# $XDG_DATA_HOME (by default ~/.local/share). What it adds is written down in
# ~/.local/lib/tavro-desktop/installed as it goes, which uninstall.sh there
# follows. A file of that name that it did not write (the user's own icon
# or command) is never replaced. Running it again (a newer archive, say)
# replaces the program in one step.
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
case "$program$data" in
  *'
'*) fail "a pasta pessoal ou a de dados tem uma quebra de linha no nome" ;;
esac

# GIO (GLib 2.74, Debian 12) looks for the program of an entry before it
# turns "%%" back into "%", and so hides an entry whose path holds one.
case "$program" in
  *%*) say "install.sh: aviso: o caminho $program tem um \"%\", e alguns menus podem não mostrar o Tavro" ;;
esac

record=$lib/installed

# The path a line of the record names: "d PATH" a folder it made, "l PATH"
# the command link, "h HASH PATH" a file with the SHA-256 of what it wrote,
# and "f PATH" a file written down by an older installer, without its hash.
path_of() {
  case "$1" in
    "h "*)
      rest=${1#h }
      printf '%s' "${rest#* }"
      ;;
    *) printf '%s' "${1#? }" ;;
  esac
}
hash_of() { sha256sum <"$1" | cut -d ' ' -f 1; }

# Writes LINE into the record in place of whatever it said of PATH, at
# once: an installation cut short leaves a record of everything it placed
# so far, which uninstall.sh can follow.
note() { # note LINE PATH
  {
    if [ -f "$record" ]; then
      while IFS= read -r kept; do
        [ -z "$kept" ] || [ "$(path_of "$kept")" = "$2" ] || printf '%s\n' "$kept"
      done <"$record"
    fi
    printf '%s\n' "$1"
  } >"$record.new"
  mv -f "$record.new" "$record"
}

# Whether the record says that install.sh wrote the file at PATH and it
# still holds what was written (the user has not replaced or edited it).
still_ours() {
  [ -f "$record" ] && [ -f "$1" ] && [ ! -L "$1" ] || return 1
  now=$(hash_of "$1")
  while IFS= read -r line; do
    case "$line" in
      "h "*) [ "${line#h }" = "$now $1" ] && return 0 ;;
      # An older installer kept no hash, and had replaced whatever was
      # there: what it wrote down is taken as its own.
      "f "*) [ "${line#f }" = "$1" ] && return 0 ;;
    esac
  done <"$record"
  return 1
}

pending_dirs=""
make_dir() {
  # Folders are made one level at a time, so that each one this makes is
  # written down and the uninstaller can take it away again once empty. A
  # link there that leads to no folder (one left dangling) is not made
  # into anything: the installation stops and says so.
  [ -d "$1" ] && return 0
  if [ -L "$1" ] || [ -e "$1" ]; then
    if [ -f "$lib/uninstall.sh" ]; then
      fail "$1 não é uma pasta (um link que não leva a uma pasta, ou um arquivo); corrija-o e instale de novo, ou remova o que já foi posto com $lib/uninstall.sh"
    fi
    fail "$1 não é uma pasta (um link que não leva a uma pasta, ou um arquivo); corrija-o e instale de novo"
  fi
  make_dir "$(dirname "$1")"
  mkdir -m 755 "$1"
  if [ -n "${record_ready:-}" ]; then
    note "d $1" "$1"
  else
    pending_dirs="$pending_dirs
$1"
  fi
}

make_dir "$lib"
# The uninstaller comes first: from here on, whatever happens, there is
# one, and a record for it to follow.
cp "$here/uninstall.sh" "$lib/uninstall.sh.new"
chmod 755 "$lib/uninstall.sh.new"
mv -f "$lib/uninstall.sh.new" "$lib/uninstall.sh"
record_ready=1
printf '%s\n' "$pending_dirs" | while IFS= read -r dir; do
  [ -z "$dir" ] || note "d $dir" "$dir"
done
[ -f "$record" ] || : >"$record"
# Written beside its final name and renamed over it: a running shell keeps
# its old file, and a break at any moment leaves the old program or the new
# one, whole.
cp "$here/tavro-desktop" "$program.new"
chmod 755 "$program.new"
mv -f "$program.new" "$program"

# place NEW TARGET: the finished file NEW (in TARGET's folder) becomes
# TARGET. A file already there that install.sh did not write, or that the
# user has changed since, stays as it is: the new one is thrown away.
place() {
  chmod 644 "$1"
  if still_ours "$2"; then
    note "h $(hash_of "$1") $2" "$2"
    mv -f "$1" "$2"
  elif [ ! -e "$2" ] && [ ! -L "$2" ]; then
    note "h $(hash_of "$1") $2" "$2"
    # A hard link is made only where no name is: nothing put there
    # meanwhile is replaced. Where the file system has none, a move that
    # replaces nothing does the same.
    if ln "$1" "$2" 2>/dev/null; then
      rm -f "$1"
    elif [ -e "$2" ] || [ -L "$2" ] || ! mv -n "$1" "$2" 2>/dev/null || [ -e "$1" ]; then
      rm -f "$1"
      say "install.sh: $2 já existe e não é do Tavro; ficou como estava"
    fi
  else
    rm -f "$1"
    say "install.sh: $2 já existe e não é do Tavro; ficou como estava"
  fi
}
# A new file in the folder of TARGET, for place; the folder is made first.
new_beside() { mktemp "$(dirname "$1")/.tavro-desktop.XXXXXX"; }

# The menu entry starts this program by its full path, quoted as the
# desktop entry format asks: inside double quotes, backslash before
# " ` $ and \, then every backslash doubled for the file's string syntax, and
# % written %%.
quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
target=$data/applications/$entry_name
make_dir "$data/applications"
new=$(new_beside "$target")
sed -e "s|^Exec=.*|Exec=\"$(printf '%s' "$quoted" | sed -e 's/[|&\\]/\\&/g')\"|" \
  "$here/share/applications/$entry_name" >"$new"
place "$new" "$target"

for icon in "$here"/share/icons/hicolor/*/apps/*.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  target=$data/icons/hicolor/$size/apps/$(basename "$icon")
  make_dir "$(dirname "$target")"
  new=$(new_beside "$target")
  cp "$icon" "$new"
  place "$new" "$target"
done

# The command, unless something of another's already has that name.
command=$bin/tavro-desktop
if [ -L "$command" ] && [ "$(readlink "$command")" = "$program" ]; then
  note "l $command" "$command"
elif [ ! -e "$command" ] && [ ! -L "$command" ]; then
  make_dir "$bin"
  note "l $command" "$command"
  ln -s "$program" "$command" 2>/dev/null ||
    say "install.sh: $command já existe e não é do Tavro; ficou como estava"
else
  say "install.sh: $command já existe e não é do Tavro; ficou como estava"
fi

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
