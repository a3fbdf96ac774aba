#pragma once
// RSA key fixtures of the signing tests and the fakes that check RSA signatures: one key
// generated per process, written in the PEM forms users hold (PKCS#8, PKCS#8 encrypted as
// `openssl pkcs8 -topk8` writes it by default, PKCS#1 and the old encrypted PKCS#1), and the
// check of an RSASSA-PKCS1-v1_5 SHA-256 signature with its public half.
#include <string>
#include <string_view>

namespace quillon::test {

enum class RsaPemForm {
  Pkcs8,
  Pkcs8Encrypted,  // PBES2: PBKDF2 with HMAC-SHA256 and AES-256-CBC
  Pkcs1,
  Pkcs1Encrypted,  // "Proc-Type: 4,ENCRYPTED" header lines
};

// The process's test key (2048 bits) in that form; the encrypted forms under `passphrase`.
std::string rsa_test_key_pem(RsaPemForm form, std::string_view passphrase = "");
// A second key, for signatures that must not verify.
std::string rsa_other_key_pem();
// Whether `signature` (raw bytes) is the test key's signature of `message`.
bool rsa_test_key_verifies(std::string_view message, std::string_view signature);

}  // namespace quillon::test
