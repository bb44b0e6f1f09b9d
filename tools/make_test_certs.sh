#!/bin/sh
# Makes the throwaway certificates of the emulated rental service (tools/fake_service.py).
#
#   tools/make_test_certs.sh DIR
#
# writes into DIR (created if missing), all PEM:
#   ca.pem                            the test CA: give it to the client as its trusted bundle
#                                     (MORVENTA_CA_FILE / ServiceConfig::ca_file)
#   server.pem, server.key            signed by ca.pem, for IP 127.0.0.1 and DNS "localhost"
#   untrusted.pem, untrusted.key      same names, but signed by another CA (other_ca.pem) that the
#                                     client does not trust
#   wronghost.pem, wronghost.key      signed by ca.pem, but only for DNS "wrong.example": a client
#                                     that dials 127.0.0.1 must refuse it
# Keys are EC P-256 (quick to make); certificates are valid for 30 days. Needs only openssl.
set -eu

dir=${1:?usage: make_test_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

ca() {  # name
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -subj "/CN=MORVENTA test $1" -keyout "$1.key" -out "$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2>/dev/null
}

leaf() {  # name ca subjectAltName
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=MORVENTA test service" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

ca ca
ca other_ca
leaf server ca "IP:127.0.0.1,DNS:localhost"
leaf untrusted other_ca "IP:127.0.0.1,DNS:localhost"
leaf wronghost ca "DNS:wrong.example"
rm -f ca.srl other_ca.srl
