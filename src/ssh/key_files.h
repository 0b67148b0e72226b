// Private-key files: reading a key for public-key login from the forms users have.
//
//   - "-----BEGIN RSA/DSA/EC PRIVATE KEY-----" (PKCS #1, DSA and SEC 1 numbers), clear or with
//     "DEK-Info:" DES-EDE3-CBC, AES-128-CBC, AES-192-CBC or AES-256-CBC (the MD5 key derivation of
//     the traditional form);
//   - "-----BEGIN OPENSSH PRIVATE KEY-----" with Ed25519, ECDSA P-256/384/521, RSA or DSA keys,
//     clear or with aes128/192/256-ctr or -cbc under bcrypt-pbkdf;
//   - "-----BEGIN PRIVATE KEY-----" (PKCS #8) and "-----BEGIN ENCRYPTED PRIVATE KEY-----" (PBES2
//     with PBKDF2 over HMAC-SHA1/SHA-256/SHA-512 and AES-CBC or DES-EDE3-CBC).
//
// The form and its cipher are judged before the passphrase is asked for, so a file that can never
// load says why at once. What a file holds is checked against itself (RSA: n = p q and
// e d = 1 modulo p - 1 and q - 1; DSA: y = g^x; ECDSA and Ed25519: the private part gives the
// public one; the OpenSSH form's check words), so that a wrong passphrase is told apart from a
// corrupt file and the question can be asked again.
//
//   InstallKeyFileLoader();                  // once at start-up: PrivateKeyList reads files so
//   PrivateKeyList::Instance().Load(path);   // asks "Password for certificate <path>:"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bcrypt_pbkdf.h"
#include "crypto/pbkdf2.h"
#include "crypto/secure.h"
#include "crypto/wire.h"
#include "ssh/private_keys.h"

namespace tarnwick {

// The passphrase of an encrypted file, or nothing when the user cancelled.
using PassphraseSource = std::function<std::optional<SecureBytes>()>;

// The most passphrase stretching a file may ask for. A file that asks for more is refused before
// the passphrase is asked for; callers that read many untrusted files lower the limits so that no
// single file can hold them up.
struct KeyFileWorkLimits {
    std::uint32_t bcryptRounds = kBcryptMaxRounds;
    std::uint32_t pbkdf2Iterations = kPbkdf2MaxIterations;
};

// Reads a key from the text of a key file. Returns kKeyLoaded; kKeyCancelled when ask gave
// nothing; kKeyInvalid when the passphrase is wrong (asking again may help); kKeyUnusable with
// the reason in why for every file that cannot load whatever the passphrase. ask is called only
// for encrypted files, at most once.
[[nodiscard]] int ParseKeyFile(std::string_view text, const PassphraseSource& ask, PrivateKey* key,
                               std::string* why, const KeyFileWorkLimits& limits = {});

// The loader of PrivateKeyList: refuses files that other users may read, reads the file, asks
// through Ui() for the passphrase, and tells the user through Ui() why a file cannot be used.
[[nodiscard]] int LoadKeyFile(const std::string& path, PrivateKey* key);

// One private key in the wire form that key files and the agent protocol share: string type,
// then the type's fields (Ed25519: public key, seed and public key; RSA: n, e, d, iqmp, p, q;
// DSA: p, q, g, y, x; ECDSA: curve name, point, scalar), checked as key files are. The comment
// that follows is left to the caller. False for anything else.
[[nodiscard]] bool ReadWireKey(WireReader& in, PrivateKey* key);

// Makes LoadKeyFile the loader of PrivateKeyList.
void InstallKeyFileLoader();

}  // namespace tarnwick
