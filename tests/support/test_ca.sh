#!/usr/bin/env bash
# A certificate authority of the test's own, made with openssl in a folder the test owns.
#
# Sourced:   . test_ca.sh
#   test_ca_make DIR                       DIR/ca.pem and DIR/ca.key: the authority
#   test_ca_cert DIR NAME SAN [DAYS]       DIR/NAME.pem (leaf, then the authority) and
#                                          DIR/NAME.key, signed by the authority of DIR, for
#                                          SAN ("DNS:a.example,IP:127.0.0.1"); DAYS < 0 gives
#                                          a certificate that has expired
#   test_ca_self DIR NAME SAN              a self-signed DIR/NAME.pem and DIR/NAME.key
#   test_ca_store DIR STORE                STORE as a system's certificate folder holds the
#                                          authority: the file and its hash link
# As a command:  test_ca.sh make|cert|self|store ARGS...
# Keys are P-256: quick to make, and what a current certificate authority hands out.

test_ca_key() { # key file
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
    chmod 600 "$1"
}

test_ca_make() {
    mkdir -p "$1"
    test_ca_key "$1/ca.key"
    openssl req -x509 -new -key "$1/ca.key" -out "$1/ca.pem" -days 30 -subj "/CN=velmora test CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
}

test_ca_cert() { # dir name san [days]
    local dir=$1 name=$2 san=$3 days=${4:-30}
    test_ca_key "$dir/$name.key"
    openssl req -new -key "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" 2>/dev/null
    printf '%s\n' "subjectAltName=$san" "basicConstraints=critical,CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days "$days" -extfile "$dir/$name.ext" \
        -out "$dir/$name.leaf" 2>/dev/null
    # The chain a server sends: its own certificate, then the authority's.
    cat "$dir/$name.leaf" "$dir/ca.pem" >"$dir/$name.pem"
    rm -f "$dir/$name.csr" "$dir/$name.ext" "$dir/$name.leaf"
}

test_ca_self() { # dir name san
    local dir=$1 name=$2 san=$3
    mkdir -p "$dir"
    test_ca_key "$dir/$name.key"
    openssl req -x509 -new -key "$dir/$name.key" -out "$dir/$name.pem" -days 30 -subj "/CN=$name" \
        -addext "subjectAltName=$san" 2>/dev/null
}

test_ca_store() { # dir store
    mkdir -p "$2"
    cp "$1/ca.pem" "$2/velmora-test-ca.pem"
    # OpenSSL, and Qt with it, look a certificate folder up by subject hash.
    ln -sf velmora-test-ca.pem "$2/$(openssl x509 -in "$1/ca.pem" -noout -subject_hash).0"
    cp "$1/ca.pem" "$2/ca-certificates.crt"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    what=$1
    shift
    case $what in
    make) test_ca_make "$@" ;;
    cert) test_ca_cert "$@" ;;
    self) test_ca_self "$@" ;;
    store) test_ca_store "$@" ;;
    *) echo "test_ca.sh: make|cert|self|store" >&2; exit 2 ;;
    esac
fi
