#!/bin/sh
# Removes what install.sh added for this user, as it wrote it down in
# ~/.local/lib/tavro-desktop/installed, and the program's own folder. The
# user's data (the session under $XDG_DATA_HOME/<identifier>, the cache
# under $XDG_CACHE_HOME/<identifier>) stays: it is theirs, not the
# program's; the message at the end names it.
set -eu

say() { printf '%s\n' "$*" >&2; }
fail() {
  say "uninstall.sh: $*"
  exit 1
}

[ "$(id -u)" -ne 0 ] || fail "remova o Tavro com o usuário que o instalou, sem sudo nem root"
[ -n "${HOME:-}" ] || fail "a pasta pessoal (HOME) não está definida"
lib=$HOME/.local/lib/tavro-desktop
record=$lib/installed
[ -f "$record" ] || fail "o Tavro não está instalado para este usuário ($record não existe)"

# Only paths under the home folder, and only what install.sh itself puts
# there: a record that names anything else is not followed.
while IFS= read -r line; do
  path=${line#? }
  case "$path" in
    "$HOME"/*) ;;
    *) fail "o registro da instalação cita $path, fora da pasta pessoal; nada foi removido" ;;
  esac
  case "$path" in
    */../* | */..) fail "o registro da instalação cita $path; nada foi removido" ;;
  esac
done <"$record"

# Reverse order puts a folder after everything inside it.
dirs=$(grep '^d ' "$record" | cut -c3- | sort -r) || true
grep '^f ' "$record" | cut -c3- | while IFS= read -r path; do
  if [ -L "$path" ] || [ -f "$path" ]; then rm -f "$path"; fi
done
# The program's folder is wholly its own: the program, this script, the
# record, and whatever an update left beside the program.
rm -rf "$lib"
# Folders that install.sh made, each only once empty: a folder that holds
# something of the user's now stays.
printf '%s\n' "$dirs" | while IFS= read -r dir; do
  if [ -n "$dir" ] && [ -d "$dir" ]; then rmdir "$dir" 2>/dev/null || true; fi
done
say "O Tavro foi removido. Os seus dados ficaram; para apagá-los também, apague as pastas do"
say "identificador dele em ${XDG_DATA_HOME:-$HOME/.local/share} e ${XDG_CACHE_HOME:-$HOME/.cache}."
