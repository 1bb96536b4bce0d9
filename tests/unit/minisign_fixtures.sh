#!/bin/sh
# Makes the keys and signatures the signature suite checks, with the real
# minisign, in the folder named by $1 (made anew). The data signed holds
# bytes of every value, so the check is tried on more than text.
#
#   tests/unit/minisign_fixtures.sh FOLDER
set -eu
folder="$1"
rm -rf "$folder"
mkdir -p "$folder"
cd "$folder"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i * 7 % 256 for i in range(100000)))' \
  >installer.exe
{
  minisign -G -W -p a.pub -s a.sec
  minisign -G -W -p b.pub -s b.sec
  minisign -S -s a.sec -m installer.exe -x hashed.minisig
  minisign -S -l -s a.sec -m installer.exe -x legacy.minisig
  minisign -S -s a.sec -m installer.exe -x comment.minisig -t 'Tavro 0.2.0 für Windows'
  minisign -S -s a.sec -m installer.exe -x release.minisig \
    -t 'tavro-desktop version=0.2.0 target=windows-x86_64-nsis'
  minisign -S -s b.sec -m installer.exe -x other.minisig
} </dev/null >/dev/null 2>&1
