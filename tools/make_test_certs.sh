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
#
# Every certificate is signed again until both numbers of its ECDSA signature (r and s) take the
# full 32 bytes. About one signature in 128 has a shorter one, and Wine's crypt32 (8.0) finds
# such a signature invalid (CERT_TRUST_IS_NOT_SIGNATURE_VALID): a Windows test program under
# Wine then refused the service's certificate for its whole run, every query failing with no
# request reaching the service. Real Windows, OpenSSL and GnuTLS all accept those signatures.
set -eu

dir=${1:?usage: make_test_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

# True when both numbers of the certificate's ECDSA signature (its last BIT STRING) are 32 bytes
# long: asn1parse prints each as hex without the sign byte DER may put before it.
full_signature() {  # cert.pem
    offset=$(openssl asn1parse -in "$1" | awk -F: '/BIT STRING/ { o = $1 } END { print o + 0 }')
    openssl asn1parse -in "$1" -strparse "$offset" |
        awk -F: '/INTEGER/ { n++; if (length($NF) != 64) short = 1 } END { exit !(n == 2 && !short) }'
}

ca() {  # name
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null
    until
        openssl req -x509 -new -key "$1.key" -days 30 -subj "/CN=MORVENTA test $1" -out "$1.pem" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        full_signature "$1.pem"
    do :; done
}

leaf() {  # name ca subjectAltName
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=MORVENTA test service" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
    until
        openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
            -extfile "$1.ext" -out "$1.pem" 2>/dev/null
        full_signature "$1.pem"
    do :; done
    rm -f "$1.csr" "$1.ext"
}

ca ca
ca other_ca
leaf server ca "IP:127.0.0.1,DNS:localhost"
leaf untrusted other_ca "IP:127.0.0.1,DNS:localhost"
leaf wronghost ca "DNS:wrong.example"
rm -f ca.srl other_ca.srl
