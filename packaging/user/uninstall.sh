#!/bin/sh
# Removes what install.sh added for this user, as it wrote it down in
# ~/.local/lib/tavro-desktop/installed, as far as it is still what
# install.sh wrote, and the program's own folder. The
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

# The path a line of the record names: "d PATH" a folder install.sh made,
# "l PATH" the command link, "h HASH PATH" a file with the SHA-256 of what
# it wrote, "f PATH" a file that an older installer wrote down.
path_of() {
  case "$1" in
    "h "*)
      rest=${1#h }
      printf '%s' "${rest#* }"
      ;;
    *) printf '%s' "${1#? }" ;;
  esac
}

# Only paths under the home folder, and only what install.sh itself puts
# there: a record that names anything else is not followed.
while IFS= read -r line; do
  [ -n "$line" ] || continue
  path=$(path_of "$line")
  case "$path" in
    "$HOME"/*) ;;
    *) fail "o registro da instalação cita $path, fora da pasta pessoal; nada foi removido" ;;
  esac
  case "$path" in
    */../* | */..) fail "o registro da instalação cita $path; nada foi removido" ;;
  esac
done <"$record"

# Each file only while it is still what install.sh put there: a command the
# user replaced with a wrapper of their own, or an icon they changed, stays.
program=$lib/tavro-desktop
while IFS= read -r line; do
  path=$(path_of "$line")
  case "$line" in
    "l "*)
      if [ -L "$path" ] && [ "$(readlink "$path")" = "$program" ]; then rm -f "$path"; fi
      ;;
    "h "*)
      if [ -f "$path" ] && [ ! -L "$path" ] &&
        [ "$(sha256sum <"$path" | cut -d ' ' -f 1) $path" = "${line#h }" ]; then
        rm -f "$path"
      fi
      ;;
    "f "*)
      # Written down without a hash: a link is taken away only while it
      # leads to the program, a file as it is.
      if [ -L "$path" ]; then
        if [ "$(readlink "$path")" = "$program" ]; then rm -f "$path"; fi
      elif [ -f "$path" ]; then
        rm -f "$path"
      fi
      ;;
  esac
done <"$record"
# Reverse order puts a folder after everything inside it.
dirs=$(grep '^d ' "$record" | cut -c3- | sort -r) || true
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
