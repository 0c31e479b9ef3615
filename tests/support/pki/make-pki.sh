#!/usr/bin/env bash
# Makes the test PKI that signs the project's own Mach-O test binaries.
# Run once; its output is committed so that builds and the demo need nothing
# but the repository. Every key here is test data: nothing in the product
# trusts these certificates unless a test or demo build adds the root's
# fingerprint to its own anchors.
#
# Usage: tests/support/pki/make-pki.sh [OUT_DIR]   (default: this folder)
# Entries already in OUT_DIR are kept, so that adding one leaves the others
# (and the root's fingerprint) as they are; an empty OUT_DIR gets a new PKI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/newcerts"
: >"$work/index.txt"

cat >"$work/ca.cnf" <<EOF
[ca]
default_ca = test_ca

[test_ca]
dir = $work
database = $work/index.txt
new_certs_dir = $work/newcerts
serial = $work/serial
default_md = sha256
policy = any_names
unique_subject = no
copy_extensions = none
email_in_dn = no

[any_names]
commonName = supplied
userId = optional
organizationalUnitName = optional
organizationName = optional
countryName = optional

[req]
distinguished_name = req_dn
prompt = no

[req_dn]
CN = placeholder
EOF

cat >"$work/ext.cnf" <<'EOF'
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[intermediate]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
# Developer ID intermediate marker, not critical (as on the real CA).
1.2.840.113635.100.6.2.6 = DER:05:00
EOF

# leaf_section NAME EKU [EXTRA_LINE...]: an end-entity profile.
leaf_section() {
  local name=$1 eku=$2
  shift 2
  printf '\n[%s]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n' "$name"
  printf 'extendedKeyUsage = critical,%s\nsubjectKeyIdentifier = hash\n' "$eku"
  printf 'authorityKeyIdentifier = keyid\n'
  printf '%s\n' "$@"
}
# The Developer ID Application leaf marker, critical as on real leaves.
marker='1.2.840.113635.100.6.1.13 = critical,DER:05:00'
{
  leaf_section leaf codeSigning "$marker"
  leaf_section leaf_no_marker codeSigning
  leaf_section leaf_no_codesign emailProtection "$marker"
  # An extension no verifier knows, marked critical.
  leaf_section leaf_unknown_critical codeSigning "$marker" '1.3.6.1.4.1.55555.7.1 = critical,DER:05:00'
  leaf_section tsa timeStamping
  printf '\n[intermediate_leaf_marker]\nbasicConstraints = critical,CA:TRUE\n'
  printf 'keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n'
  printf 'authorityKeyIdentifier = keyid\n1.2.840.113635.100.6.2.6 = DER:05:00\n%s\n' "$marker"
  # Apple's kernel-extension marker beside the Developer ID one, both
  # critical, as on current Developer ID leaves of large vendors.
  leaf_section leaf_kext_marker codeSigning "$marker" '1.2.840.113635.100.6.1.18 = critical,DER:05:00'
  # The Developer ID intermediate marker on a leaf: its place is the issuer.
  leaf_section leaf_intermediate_marker codeSigning "$marker" \
    '1.2.840.113635.100.6.2.6 = critical,DER:05:00'
  printf '\n[intermediate_critical_marker]\nbasicConstraints = critical,CA:TRUE\n'
  printf 'keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n'
  printf 'authorityKeyIdentifier = keyid\n1.2.840.113635.100.6.2.6 = critical,DER:05:00\n'
  # An issuing CA of a public certification authority: none of Apple's markers.
  printf '\n[public_intermediate]\nbasicConstraints = critical,CA:TRUE\n'
  printf 'keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n'
  printf 'authorityKeyIdentifier = keyid\n'
} >>"$work/ext.cnf"

# issue NAME SUBJECT ISSUER EXTENSIONS START END [KEY]
# ISSUER "self" makes a self-signed root. Dates are YYYYMMDDHHMMSSZ. KEY is
# rsa (RSA-2048, the default) or ec (P-256).
# Serial numbers are random, so that entries made in later runs never repeat
# an issuer's serial.
issue() {
  local name=$1 subject=$2 issuer=$3 extensions=$4 start=$5 end=$6 key=${7:-rsa}
  if [ -e "$out/$name.pem" ]; then
    return
  fi
  if [ "$key" = ec ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/$name.key" 2>/dev/null
  else
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out/$name.key" 2>/dev/null
  fi
  openssl req -new -config "$work/ca.cnf" -key "$out/$name.key" -out "$work/$name.csr"
  local signer=(-cert "$out/$issuer.pem" -keyfile "$out/$issuer.key")
  if [ "$issuer" = self ]; then
    signer=(-selfsign -keyfile "$out/$name.key")
  fi
  openssl ca -batch -notext -preserveDN -rand_serial -config "$work/ca.cnf" "${signer[@]}" \
    -subj "$subject" -in "$work/$name.csr" -out "$out/$name.pem" \
    -extfile "$work/ext.cnf" -extensions "$extensions" \
    -startdate "$start" -enddate "$end" 2>/dev/null
}

from=20200101000000Z
until=20451231000000Z
team=T4RV0K3M9Q
foreign=F0RE1GN7QZ
tarvo="/UID=$team/CN=Developer ID Application: Tarvo Inc. ($team)/OU=$team/O=Tarvo Inc./C=US"
other="/UID=$foreign/CN=Developer ID Application: Kallion Software Oy ($foreign)/OU=$foreign/O=Kallion Software Oy/C=FI"

issue test-root "/CN=Tarvo Test Root CA/OU=Test PKI/O=Tarvo Test/C=US" self root "$from" "$until"
issue test-intermediate "/CN=Tarvo Test Developer ID CA/OU=Test PKI/O=Tarvo Test/C=US" \
  test-root intermediate "$from" "$until"

issue leaf-tarvo "$tarvo" test-intermediate leaf "$from" "$until"
issue leaf-foreign "$other" test-intermediate leaf "$from" "$until"
issue leaf-no-codesign "$tarvo" test-intermediate leaf_no_codesign "$from" "$until"
issue leaf-unknown-critical "$tarvo" test-intermediate leaf_unknown_critical "$from" "$until"
issue leaf-no-marker "$tarvo" test-intermediate leaf_no_marker "$from" "$until"

# An issuing certificate that carries an accepted signer name, above a leaf
# that does not: the name must be looked for on the leaf only.
issue intermediate-accepted-name \
  "/CN=Developer ID Application: Tarvo Inc./OU=$team/O=Tarvo Inc./C=US" \
  test-root intermediate "$from" "$until"
issue leaf-under-accepted-name "$other" intermediate-accepted-name leaf "$from" "$until"

# A chain that ended on 2024-01-01: valid only at a time a timestamp proves.
issue intermediate-expired "/CN=Tarvo Test Developer ID CA (expired)/OU=Test PKI/O=Tarvo Test/C=US" \
  test-root intermediate "$from" 20240101000000Z
issue leaf-expired-chain "$tarvo" intermediate-expired leaf "$from" 20231231000000Z

# A root nobody trusts, with a chain of the maker's names beneath it.
issue untrusted-root "/CN=Untrusted Test Root CA/OU=Test PKI/O=Nobody/C=US" self root "$from" "$until"
issue untrusted-intermediate "/CN=Untrusted Developer ID CA/OU=Test PKI/O=Nobody/C=US" \
  untrusted-root intermediate "$from" "$until"
issue leaf-untrusted "$tarvo" untrusted-intermediate leaf "$from" "$until"

# An issuer that carries the leaf marker, critical: accepted on a leaf only.
issue intermediate-leaf-marker "/CN=Tarvo Test Marked CA/OU=Test PKI/O=Tarvo Test/C=US" \
  test-root intermediate_leaf_marker "$from" "$until"
issue leaf-under-marked-intermediate "$tarvo" intermediate-leaf-marker leaf "$from" "$until"

# Apple's marker extensions, critical, each on its own certificate or out of place.
issue leaf-kext-marker "$tarvo" test-intermediate leaf_kext_marker "$from" "$until"
issue leaf-intermediate-marker "$tarvo" test-intermediate leaf_intermediate_marker "$from" "$until"
issue intermediate-critical-marker \
  "/CN=Tarvo Test Developer ID CA (critical marker)/OU=Test PKI/O=Tarvo Test/C=US" \
  test-root intermediate_critical_marker "$from" "$until"
issue leaf-under-critical-intermediate "$tarvo" intermediate-critical-marker leaf "$from" "$until"

# An ECDSA signer.
issue leaf-ecdsa "$tarvo" test-intermediate leaf "$from" "$until" ec

issue test-tsa "/CN=Tarvo Test Timestamp Authority/OU=Test PKI/O=Tarvo Test/C=US" \
  test-root tsa "$from" "$until"

# Leaves with two common names, the maker's last or first: a reader of the
# common name takes one of them, and which one decides who the signer is.
tarvo_cn="CN=Developer ID Application: Tarvo Inc. ($team)"
other_cn="CN=Developer ID Application: Kallion Software Oy ($foreign)"
issue leaf-two-names-maker-last "/UID=$team/$other_cn/$tarvo_cn/OU=$team/O=Tarvo Inc./C=US" \
  test-intermediate leaf "$from" "$until"
issue leaf-two-names-maker-first "/UID=$team/$tarvo_cn/$other_cn/OU=$team/O=Tarvo Inc./C=US" \
  test-intermediate leaf "$from" "$until"

# A chain to a root like a public certification authority's: not Apple's,
# trusted only where a system store holds it.
issue public-root "/CN=Kallion Public Root CA/O=Kallion Trust Services/C=FI" self root \
  "$from" "$until"
issue public-intermediate "/CN=Kallion Public Code Signing CA/O=Kallion Trust Services/C=FI" \
  public-root public_intermediate "$from" "$until"
issue leaf-under-public-root "$tarvo" public-intermediate leaf "$from" "$until"

openssl x509 -in "$out/test-root.pem" -outform DER | sha256sum | cut -d' ' -f1 | tr a-f A-F \
  >"$out/test-root.sha256"
echo "test PKI written to $out; root SHA-256 $(cat "$out/test-root.sha256")"
