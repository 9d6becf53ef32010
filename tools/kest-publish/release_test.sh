#!/usr/bin/env bash
# A launcher release (scripts/release) with a throw-away certification authority
# made here: the build is stripped with its symbols kept, signed with the
# operator's PKCS#12 certificate, verified and offered with its minisign
# signature; a release without a certificate, with a wrong password, with a
# timestamp server that does not answer or with a signature that does not verify
# stops and offers nothing; the password never reaches a command line or the output.
# The timestamp comes from osslsigncode's built-in time-stamping authority with a
# certificate of the test's authority (--local-tsa, a test-only option; where
# osslsigncode has none, --no-timestamp, test-only as well); the
# profile's timestamp server is checked to be the one osslsigncode is asked, on an
# address where nothing answers (a network namespace of its own:
# scripts/private-network).
# Env: KEST_PUBLISH (the tool), KEST_SOURCE (the repository), KEST_WINDOWS_EXE
# (the Windows build of the launcher; when missing, a small Windows program
# stands in for it).
set -euo pipefail
: "${KEST_PUBLISH:?}" "${KEST_SOURCE:?}" "${KEST_WINDOWS_EXE:?}"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-release-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in osslsigncode openssl minisign x86_64-w64-mingw32-objcopy x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/bootstrap"
done
export CCACHE_DISABLE=1
unset KEST_CODESIGN_PKCS12 KEST_CODESIGN_PASSWORD KEST_CODESIGN_PASSWORD_FILE KEST_SIGN_PASSWORD || true

# ---- the build to release
if [ -f "$KEST_WINDOWS_EXE" ]; then
  exe=$KEST_WINDOWS_EXE
else
  echo "note: $KEST_WINDOWS_EXE is not built; a small Windows program stands in for it"
  printf 'int main(void) { return 0; }\n' >"$tmp/stand-in.c"
  x86_64-w64-mingw32-gcc -g -O1 -o "$tmp/kestlauncher.exe" "$tmp/stand-in.c" || fail "mingw-w64 gcc"
  exe=$tmp/kestlauncher.exe
fi

# ---- a certification authority, the operator's code signing certificate and a
# time-stamping certificate, all throw-away
ca=$tmp/ca
mkdir -p "$ca"
ossl() { openssl "$@" >"$tmp/openssl.out" 2>&1 || fail "openssl $1: $(cat "$tmp/openssl.out")"; }
make_ca() {  # name
  ossl req -x509 -newkey rsa:2048 -nodes -keyout "$ca/$1.key" -out "$ca/$1.pem" -days 2 -subj "/CN=$1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
issue() {  # name subject ca extended-key-usage
  ossl req -newkey rsa:2048 -nodes -keyout "$ca/$1.key" -out "$ca/$1.csr" -subj "/CN=$2"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$4" >"$ca/$1.ext"
  ossl x509 -req -in "$ca/$1.csr" -CA "$ca/$3.pem" -CAkey "$ca/$3.key" -CAcreateserial -out "$ca/$1.pem" -days 2 \
    -extfile "$ca/$1.ext"
}
make_ca "Test Root"
make_ca "Other Root"
issue code "KEST Test Publisher" "Test Root" codeSigning
issue tsa "KEST Test TSA" "Test Root" "critical,timeStamping"
password='pass phrase; $HOME "quoted" 42'
printf '%s' "$password" >"$tmp/ops-password"
ossl pkcs12 -export -in "$ca/code.pem" -inkey "$ca/code.key" -certfile "$ca/Test Root.pem" -out "$tmp/code.p12" \
  -passout "file:$tmp/ops-password"
root_ca="$ca/Test Root.pem"

# The timestamp of the releases that succeed: osslsigncode's built-in authority
# where it has one (newer than Debian 12's own), else none (--no-timestamp,
# test-only).
if osslsigncode sign --help 2>&1 | grep -q -- '-TSA-certs'; then
  timestamp=(--local-tsa "$ca/tsa.pem" "$ca/tsa.key")
else
  echo "note: this osslsigncode has no built-in time-stamping authority: the releases below are not timestamped"
  timestamp=(--no-timestamp)
fi

# ---- the operator's profile and publisher key, outside the repository
ops=$tmp/operator
mkdir -p "$ops"
minisign -G -W -p "$ops/kest.pub" -s "$ops/kest.key" >/dev/null || fail "minisign -G"
pub=$(sed -n 2p "$ops/kest.pub")
tsa_url=http://127.0.0.1:9/kest-timestamp
sed -e "s|\"RWQ\.\.\.replace-with-your-public-key\.\.\.\"|\"$pub\"|" \
  -e "s|^set(KEST_TIMESTAMP_URL .*|set(KEST_TIMESTAMP_URL \"$tsa_url\")|" \
  "$KEST_SOURCE/deploy/production.example.cmake" >"$ops/production.cmake"
grep -qF "\"$tsa_url\"" "$ops/production.cmake" || fail "the example profile has no KEST_TIMESTAMP_URL line"
curl -s -o /dev/null "$tsa_url" 2>/dev/null && fail "something answers on $tsa_url: run this in a namespace of its own"

# osslsigncode as the release runs it, with every command line it is given kept.
mkdir -p "$tmp/bin"
cat >"$tmp/bin/osslsigncode" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$tmp/osslsigncode-args"
exec $(command -v osslsigncode) "\$@"
EOF
chmod +x "$tmp/bin/osslsigncode"
export PATH="$tmp/bin:$PATH"

build=$tmp/build
out=$build/release  # a folder per version in it
game=$tmp/client
mkdir -p "$game/RustClient_Data"
printf 'client\n' >"$game/RustClient.exe"
printf 'data\n' >"$game/RustClient_Data/a.assets"
release() {  # expected-status args... (the output in $tmp/out and $tmp/err)
  local want=$1
  shift
  set +e
  "$KEST_SOURCE/scripts/release" "$ops/production.cmake" --build-dir "$build" --exe "$exe" \
    --publish-tool "$KEST_PUBLISH" "$@" >"$tmp/out" 2>"$tmp/err"
  local got=$?
  set -e
  [ "$got" = "$want" ] || fail "release $* exited $got, wanted $want: $(cat "$tmp/out" "$tmp/err")"
  ! grep -qF "$password" "$tmp/out" "$tmp/err" || fail "the password was written out"
}
publish=(-- --game-dir "$game" --out "$tmp/root" --sign-key "$ops/kest.key")

# ---- what stops a release, before anything is offered
release 1 "${publish[@]}"
grep -q "no Authenticode certificate" "$tmp/err" || fail "no certificate: $(cat "$tmp/err")"
grep -q -- "--unsigned" "$tmp/err" || fail "no certificate: the text does not name --unsigned"
release 1 --certificate "$tmp/code.p12" "${publish[@]}"
grep -q "no password for" "$tmp/err" || fail "no password: $(cat "$tmp/err")"
# A timestamp server that does not answer: the profile's address is the one asked.
KEST_CODESIGN_PASSWORD=$password release 1 --certificate "$tmp/code.p12" "${publish[@]}"
grep -qF "timestamp server that did not answer: $tsa_url" "$tmp/err" || fail "dead timestamp server: $(cat "$tmp/err")"
grep -qF -- "-ts $tsa_url " "$tmp/osslsigncode-args" || fail "osslsigncode was not given the profile's timestamp server"
grep -q "timestamping failed" "$tmp/err" || fail "the key was not read with the environment's password: $(cat "$tmp/err")"
printf 'wrong' >"$tmp/wrong-password"
KEST_CODESIGN_PASSWORD_FILE=$tmp/wrong-password release 1 --certificate "$tmp/code.p12" \
  "${timestamp[@]}" "${publish[@]}"
grep -q "osslsigncode could not sign" "$tmp/err" || fail "wrong password: $(cat "$tmp/err")"
# Signed, but by an authority the verification does not trust.
KEST_CODESIGN_PASSWORD=$password release 1 --certificate "$tmp/code.p12" "${timestamp[@]}" \
  --ca-file "$ca/Other Root.pem" "${publish[@]}"
grep -q "does not verify; nothing was released" "$tmp/err" || fail "untrusted signature: $(cat "$tmp/err")"
[ ! -e "$tmp/root" ] || fail "a stopped release published something"
[ -z "$(ls -A "$out" 2>/dev/null)" ] || fail "a stopped release left something in $out: $(ls -A "$out")"
grep -qF "$password" "$tmp/osslsigncode-args" && fail "the password was on osslsigncode's command line"

# ---- the release: password from a file, signed, timestamped, verified, published
KEST_CODESIGN_PASSWORD_FILE=$tmp/ops-password release 0 --certificate "$tmp/code.p12" \
  "${timestamp[@]}" --ca-file "$root_ca" "${publish[@]}"
grep -q "signed by /CN=KEST Test Publisher; the signature verifies" "$tmp/out" || fail "summary: $(cat "$tmp/out")"
version=$(sed -n 's/^KEST_VERSION=//p' "$build/generated/version.env")
out=$build/release/$version
grep -qx "release: published kestlauncher.exe $version" "$tmp/out" || fail "summary: $(cat "$tmp/out")"
# The symbols: the unstripped build, named by the stripped one's debug link.
cmp -s "$exe" "$out/kestlauncher.exe.debug" || fail "kestlauncher.exe.debug is not the unstripped build"
size=$(stat -c %s "$out/kestlauncher.exe")
[ "$size" -lt "$(stat -c %s "$exe")" ] || fail "the released build is not smaller than the unstripped one"
x86_64-w64-mingw32-objdump -h "$out/kestlauncher.exe" | grep -q '\.gnu_debuglink' || fail "no debug link"
x86_64-w64-mingw32-objdump -t "$out/kestlauncher.exe" | grep -q 'no symbols' || fail "symbols left in the release"
# The signature, checked here on its own: the chain and the timestamp.
osslsigncode verify -in "$out/kestlauncher.exe" -CAfile "$root_ca" -TSA-CAfile "$root_ca" >"$tmp/verify" 2>&1 ||
  fail "the released build does not verify: $(cat "$tmp/verify")"
if [ "${timestamp[0]}" = --local-tsa ]; then
  grep -q "Timestamp Server Signature verification: ok" "$tmp/verify" || fail "no timestamp: $(cat "$tmp/verify")"
fi
grep -q "Text description: KEST RUST Launcher" "$tmp/verify" || fail "description: $(cat "$tmp/verify")"
! osslsigncode verify -in "$out/kestlauncher.exe" >/dev/null 2>&1 || fail "a throw-away authority's signature verified against the system's roots"
# Offered: the signed bytes, with their minisign signature and version.
cmp -s "$out/kestlauncher.exe" "$tmp/root/launcher/kestlauncher.exe" || fail "the offered build is not the released one"
minisign -V -q -p "$ops/kest.pub" -m "$tmp/root/launcher/kestlauncher.exe" || fail "the offered build's minisign signature"
grep -q "\"version\": \"$version\"" "$tmp/root/config.json" || fail "offer: $(cat "$tmp/root/config.json")"
grep -q "\"md5\": \"$(md5sum <"$out/kestlauncher.exe" | cut -c1-32)\"" "$tmp/root/config.json" ||
  fail "offer's MD5: $(cat "$tmp/root/config.json")"
grep -qF "$password" "$tmp/osslsigncode-args" && fail "the password was on osslsigncode's command line"

# ---- the certificate and the password file named by the profile (paths from its
# folder); no kest-publish options: nothing published
cp "$tmp/code.p12" "$ops/codesign.p12"
cp "$tmp/ops-password" "$ops/codesign.password"
printf 'set(KEST_CODESIGN_PKCS12 "codesign.p12")\nset(KEST_CODESIGN_PASSWORD_FILE "codesign.password")\n' \
  >>"$ops/production.cmake"
rm -rf "$tmp/root"
release 0 "${timestamp[@]}" --ca-file "$root_ca"
grep -q "not published" "$tmp/out" || fail "without kest-publish options: $(cat "$tmp/out")"
[ ! -e "$tmp/root" ] || fail "published without kest-publish options"
osslsigncode verify -in "$out/kestlauncher.exe" -CAfile "$root_ca" -TSA-CAfile "$root_ca" >/dev/null 2>&1 ||
  fail "the build signed with the profile's certificate does not verify"
grep -qF -- "-pkcs12 $ops/codesign.p12 " "$tmp/osslsigncode-args" || fail "the profile's certificate was not used"
# The environment's password comes before the profile's file. A stopped release
# leaves the last one as it was.
before=$(cat "$out/kestlauncher.exe" "$out/kestlauncher.exe.debug" | sha256sum)
KEST_CODESIGN_PASSWORD=wrong release 1 "${timestamp[@]}" --ca-file "$root_ca"
grep -q "osslsigncode could not sign" "$tmp/err" || fail "the environment's password: $(cat "$tmp/err")"
[ "$(cat "$out/kestlauncher.exe" "$out/kestlauncher.exe.debug" | sha256sum)" = "$before" ] ||
  fail "a stopped release changed the last release"
[ ! -e "$out.tmp" ] || fail "a stopped release left its work folder"

# ---- an unsigned local build, on purpose
release 0 --unsigned "${publish[@]}"
grep -q "NOT Authenticode-signed" "$tmp/err" || fail "--unsigned gave no warning: $(cat "$tmp/err")"
! osslsigncode verify -in "$out/kestlauncher.exe" >/dev/null 2>&1 || fail "--unsigned signed"
cmp -s "$out/kestlauncher.exe" "$tmp/root/launcher/kestlauncher.exe" || fail "the unsigned build was not offered"
echo "release: ok"
