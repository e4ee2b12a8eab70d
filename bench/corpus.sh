#!/usr/bin/env bash
# Fetches the benchmark corpus: pairs of released executables (old and new
# version of the same file) taken from Debian 12 packages. The packages are
# only downloaded with `apt-get download` and unpacked with `dpkg-deb -x`;
# nothing is installed.
#
#   bench/corpus.sh                         # into bench/.cache
#   OV3_BENCH_CACHE=/some/dir bench/corpus.sh
#
# Result, in the cache folder:
#   deb/               the downloaded packages (kept, so a rerun fetches nothing)
#   pkg/NAME_ARCH_VER/ each package unpacked
#   READY              one line per pair: "OLD-PATH NEW-PATH KIND", written last,
#                      so its presence means the corpus is complete
#
# The i386 and armhf files come from packages of those architectures, which
# apt only offers once dpkg knows them. When they are missing this script runs
# `dpkg --add-architecture i386 armhf` and `apt-get update` (as root, or
# through sudo). That only changes what apt can download, installs nothing,
# and happens only when this script runs, never in the build or the tests.
#
# The archive offers one Debian release (12) with its point and security
# updates, so the two versions of a pair are two updates of that release.
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE=$(realpath -m "${OV3_BENCH_CACHE:-bench/.cache}")
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo

# The pairs: KIND PACKAGE ARCH OLD-VERSION NEW-VERSION PATH-IN-PACKAGE.
# KIND names the file format and machine: elf-x86-64, elf-i386, elf-armhf,
# pe32, pe32+. The versions are those the archive offered when the list was
# written; `apt-cache madison PACKAGE:ARCH` shows the current ones.
PAIRS=$(
    cat <<'EOF'
elf-x86-64 libssl3    amd64 3.0.17-1~deb12u2 3.0.20-1~deb12u2 usr/lib/x86_64-linux-gnu/libcrypto.so.3
elf-x86-64 libssl3    amd64 3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/lib/x86_64-linux-gnu/libssl.so.3
elf-x86-64 postgresql-15 amd64 15.18-0+deb12u1 15.20-0+deb12u1 usr/lib/postgresql/15/bin/postgres
elf-x86-64 libxml2    amd64 2.9.14+dfsg-1.3~deb12u4 2.9.14+dfsg-1.3~deb12u6 usr/lib/x86_64-linux-gnu/libxml2.so.2.9.14
elf-x86-64 openssl    amd64 3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/bin/openssl
elf-x86-64 curl       amd64 7.88.1-10+deb12u5 7.88.1-10+deb12u15 usr/bin/curl
elf-i386   libssl3    i386  3.0.17-1~deb12u2 3.0.20-1~deb12u2 usr/lib/i386-linux-gnu/libcrypto.so.3
elf-i386   libxml2    i386  2.9.14+dfsg-1.3~deb12u4 2.9.14+dfsg-1.3~deb12u6 usr/lib/i386-linux-gnu/libxml2.so.2.9.14
elf-i386   openssl    i386  3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/bin/openssl
elf-i386   postgresql-15 i386 15.18-0+deb12u1 15.20-0+deb12u1 usr/lib/postgresql/15/bin/postgres
elf-armhf  libssl3    armhf 3.0.17-1~deb12u2 3.0.20-1~deb12u2 usr/lib/arm-linux-gnueabihf/libcrypto.so.3
elf-armhf  libxml2    armhf 2.9.14+dfsg-1.3~deb12u4 2.9.14+dfsg-1.3~deb12u6 usr/lib/arm-linux-gnueabihf/libxml2.so.2.9.14
elf-armhf  openssl    armhf 3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/bin/openssl
elf-armhf  postgresql-15 armhf 15.18-0+deb12u1 15.20-0+deb12u1 usr/lib/postgresql/15/bin/postgres
pe32+      systemd-boot-efi amd64 252.38-1~deb12u1 252.39-1~deb12u2 usr/lib/systemd/boot/efi/systemd-bootx64.efi
pe32+      systemd-boot-efi amd64 252.38-1~deb12u1 252.39-1~deb12u2 usr/lib/systemd/boot/efi/linuxx64.efi.stub
pe32+      grub-efi-amd64-signed amd64 1+2.06+13+deb12u1 1+2.06+13+deb12u2 usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed
pe32       systemd-boot-efi i386 252.38-1~deb12u1 252.39-1~deb12u2 usr/lib/systemd/boot/efi/systemd-bootia32.efi
pe32       systemd-boot-efi i386 252.38-1~deb12u1 252.39-1~deb12u2 usr/lib/systemd/boot/efi/linuxia32.efi.stub
pe32       grub-efi-ia32-signed i386 1+2.06+13+deb12u1 1+2.06+13+deb12u2 usr/lib/grub/i386-efi-signed/grubia32.efi.signed
elf-x86-64 firefox-esr amd64 140.12.0esr-1~deb12u1 153.9.0esr-1~deb12u1 usr/lib/firefox-esr/libxul.so
EOF
)

# apt offers foreign packages only for architectures dpkg knows, and only
# after its lists were read once.
ensure_architectures() {
    local have added=0
    have=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ') "
    for arch in $(awk '{ print $3 }' <<<"$PAIRS" | sort -u); do
        if [[ "$have" != *" $arch "* ]]; then
            echo "dpkg --add-architecture $arch (lets apt-get download fetch $arch packages)" >&2
            $sudo dpkg --add-architecture "$arch"
            added=1
        fi
    done
    if [ "$added" -eq 1 ] || ! apt-cache show libssl3 >/dev/null 2>&1; then
        $sudo apt-get update >/dev/null
    fi
}

# fetch PACKAGE ARCH VERSION -> prints the folder the package is unpacked in
fetch() {
    local pkg=$1 arch=$2 version=$3
    local dir="$CACHE/pkg/${pkg}_${arch}_${version//[:~+]/_}"
    if [ ! -f "$dir/.unpacked" ]; then
        mkdir -p "$CACHE/deb"
        local before after deb
        before=$(ls "$CACHE/deb")
        (cd "$CACHE/deb" && apt-get download "$pkg:$arch=$version" >/dev/null 2>"$CACHE/deb/.err") || {
            echo "apt-get download $pkg:$arch=$version failed:" >&2
            cat "$CACHE/deb/.err" >&2
            return 1
        }
        after=$(ls "$CACHE/deb")
        # apt names the file with the version's colon written as %3a; the
        # new file is the one that was not there before (or the same name,
        # when it had been downloaded by an earlier, interrupted run).
        deb=$(comm -13 <(echo "$before") <(echo "$after") | head -n1)
        [ -n "$deb" ] || deb=$(ls "$CACHE/deb" | grep -F "${pkg}_${version/:/%3a}_${arch}.deb" | head -n1)
        rm -rf "$dir"
        mkdir -p "$dir"
        dpkg-deb -x "$CACHE/deb/$deb" "$dir"
        touch "$dir/.unpacked"
    fi
    echo "$dir"
}

# check_kind FILE KIND: fails unless FILE's header says it is of KIND, so a
# path that moved in a new package version cannot slip in as the wrong file.
check_kind() {
    local file=$1 kind=$2 desc
    desc=$(file -bL "$file")
    case $kind in
    elf-x86-64) [[ $desc == "ELF 64-bit LSB"*"x86-64"* ]] ;;
    elf-i386) [[ $desc == "ELF 32-bit LSB"*"Intel 80386"* ]] ;;
    elf-armhf) [[ $desc == "ELF 32-bit LSB"*"ARM"* ]] ;;
    pe32) [[ $desc == "PE32 executable"* ]] ;;
    pe32+) [[ $desc == "PE32+ executable"* ]] ;;
    *) false ;;
    esac || {
        echo "$file is not $kind: $desc" >&2
        return 1
    }
}

command -v file >/dev/null || $sudo apt-get install -y --no-install-recommends file >/dev/null
ensure_architectures
mkdir -p "$CACHE"
rm -f "$CACHE/READY"
lines=()
while read -r kind pkg arch old new path; do
    [ -n "$kind" ] || continue
    oldfile="$(fetch "$pkg" "$arch" "$old")/$path"
    newfile="$(fetch "$pkg" "$arch" "$new")/$path"
    # Libraries are often installed as symlinks to the versioned name.
    oldfile=$(realpath "$oldfile")
    newfile=$(realpath "$newfile")
    check_kind "$oldfile" "$kind"
    check_kind "$newfile" "$kind"
    lines+=("$oldfile $newfile $kind")
    echo "$kind $(stat -c %s "$oldfile") -> $(stat -c %s "$newfile") bytes: ${path##*/} of $pkg:$arch $old -> $new" >&2
done <<<"$PAIRS"
printf '%s\n' "${lines[@]}" >"$CACHE/READY.tmp"
mv "$CACHE/READY.tmp" "$CACHE/READY"
echo "corpus of ${#lines[@]} pairs ready: $CACHE/READY" >&2
