#!/bin/sh
# Made once when the tests are configured: a CA, a certificate for localhost that it signs, and a
# release key. The install window test's builds of the program trust this CA and this key.
#   update_keys.sh FOLDER
set -eu
mkdir -p "$1"
cd "$1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Quarvel Window Test CA" -days 3650 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.pem \
  -subj /CN=localhost -days 3650 -CA ca.pem -CAkey ca.key \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext basicConstraints=CA:FALSE 2>/dev/null
openssl genpkey -algorithm ed25519 -out release.pem
openssl pkey -in release.pem -pubout -outform DER | tail -c 32 | base64 -w0 > release.pub.tmp
mv release.pub.tmp release.pub.b64
