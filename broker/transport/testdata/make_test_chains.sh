#!/usr/bin/env bash
# Makes the certificate chains of the transport tests in the folder given as $1:
#   root.pem/key        trusted test root           other_root.pem  a root nobody trusts
#   inter.pem           intermediate under root
#   leaf.pem            localhost, broker.test, 127.0.0.1, ::1 (RSA 2048, by root)
#   leaf_chain.pem      leaf under the intermediate, with the intermediate appended
#   leaf_mismatch.pem   other.test and 10.1.2.3 only       expired.pem   expired in 2021
#   rsa1024.pem         1024-bit key                       rsa1016.pem   1016-bit key
#   ec256.pem           P-256 key                          ec163.pem / ec160.pem  weak curves
#   self_signed.pem     stands alone                       self_signed2.pem  another one
#   unknown_ca.pem      leaf by other_root                 client.pem    client certificate
#   expired_self_signed.pem  expired and alone
#   namesake.pem        names its issuer as subject but is signed by root
#   client_enc.key      the client key under a passphrase
# Every key is <name>.key beside its certificate. The tests use the copy checked in under
# testdata/chains; run this again only to replace it.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

SAN_OK="subjectAltName=DNS:localhost,DNS:broker.test,IP:127.0.0.1,IP:::1"
rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$1.key" 2>/dev/null; }
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:"$2" -out "$1.key" 2>/dev/null; }
ext_file() { printf '%s\n' "$@" > ext.cnf; }

# name, issuer, subject, extension lines...
sign() {
    local name=$1 issuer=$2 subject=$3
    shift 3
    ext_file "$@"
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
        -days 3650 -sha256 -extfile ext.cnf -out "$name.pem" 2>/dev/null
}

root() {
    rsa "$1" 2048
    openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -sha256 \
        -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign \
        -out "$1.pem" 2>/dev/null
}

root root "/CN=Vorna Test Root"
root other_root "/CN=Vorna Other Root"

rsa inter 2048
sign inter root "/CN=Vorna Test Intermediate" "basicConstraints=critical,CA:true" \
    "keyUsage=critical,keyCertSign,cRLSign"

rsa leaf 2048;          sign leaf root "/CN=localhost" "$SAN_OK" "extendedKeyUsage=serverAuth"
rsa leaf_by_inter 2048; sign leaf_by_inter inter "/CN=localhost" "$SAN_OK" "extendedKeyUsage=serverAuth"
cat leaf_by_inter.pem inter.pem > leaf_chain.pem; cp leaf_by_inter.key leaf_chain.key
rsa leaf_mismatch 2048; sign leaf_mismatch root "/CN=other.test" "subjectAltName=DNS:other.test,IP:10.1.2.3"
rsa rsa1024 1024;       sign rsa1024 root "/CN=localhost" "$SAN_OK"
rsa rsa1016 1016;       sign rsa1016 root "/CN=localhost" "$SAN_OK"
ec ec256 prime256v1;    sign ec256 root "/CN=localhost" "$SAN_OK"
ec ec163 sect163k1;     sign ec163 root "/CN=localhost" "$SAN_OK"
ec ec160 secp160r1;     sign ec160 root "/CN=localhost" "$SAN_OK"
rsa unknown_ca 2048;    sign unknown_ca other_root "/CN=localhost" "$SAN_OK"
rsa client 2048;        sign client root "/CN=vorna-client" "extendedKeyUsage=clientAuth"
openssl pkey -in client.key -aes256 -passout pass:secret -out client_enc.key 2>/dev/null
rsa namesake 2048;      sign namesake root "/CN=Vorna Test Root" "$SAN_OK"

for name in self_signed self_signed2; do
    rsa "$name" 2048
    openssl req -x509 -new -key "$name.key" -subj "/CN=localhost" -days 3650 -sha256 \
        -addext "$SAN_OK" -out "$name.pem" 2>/dev/null
done

# An expired leaf, issued by root through "openssl ca" with fixed dates in the past.
rsa expired 2048
mkdir -p ca_db && : > ca_db/index.txt && echo 1000 > ca_db/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = ca_db/index.txt
serial = ca_db/serial
new_certs_dir = ca_db
certificate = root.pem
private_key = root.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = copy
[any]
commonName = supplied
CNF
openssl req -new -key expired.key -subj "/CN=localhost" -addext "$SAN_OK" -out expired.csr 2>/dev/null
openssl ca -batch -config ca.cnf -startdate 20200101000000Z -enddate 20210101000000Z \
    -in expired.csr -out expired.pem -notext 2>/dev/null

# An expired certificate that stands alone.
rsa expired_self_signed 2048
openssl req -new -key expired_self_signed.key -subj "/CN=localhost" -addext "$SAN_OK" \
    -out expired_self_signed.csr 2>/dev/null
openssl ca -batch -config ca.cnf -selfsign -keyfile expired_self_signed.key -startdate 20200101000000Z \
    -enddate 20210101000000Z -in expired_self_signed.csr -out expired_self_signed.pem -notext 2>/dev/null

rm -rf ./*.csr ./*.srl ca_db ca.cnf ext.cnf leaf_by_inter.*
