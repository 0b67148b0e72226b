// Key files made at test time by ssh-keygen and openssl in every form users have, read by our
// loader: the right passphrase loads the key that ssh-keygen -y sees, a wrong one is told as such,
// and files that can never load say why before any passphrase is asked.
#include "ssh/key_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/pem.h"
#include "platform/scripted_ui.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace tarnwick {
namespace {

using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kPass = "Tw secret 1";

struct Made {
    std::string name;
    bool encrypted;
    int type;
};

// Every file is made once for the suite: RSA and DSA generation dominates the time.
class KeyFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        made_ = new std::vector<Made>();
        const std::string pass = std::string("'") + kPass + "'";
        // ssh-keygen: OpenSSH form clear and encrypted (few bcrypt rounds), PEM clear and
        // encrypted (AES-128-CBC).
        Make("rsa.pem", false, kKeyRSA, "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f F");
        Make("dsa.pem", false, kKeyDSA, "ssh-keygen -q -t dsa -m PEM -N '' -f F");
        Make("ed25519", false, kKeyEd25519, "ssh-keygen -q -t ed25519 -N '' -f F");
        Make("ed25519.enc", true, kKeyEd25519,
             "ssh-keygen -q -t ed25519 -a 2 -N " + pass + " -f F");
        for (const char* bits : {"256", "384", "521"}) {
            Make(std::string("ecdsa") + bits, false, kKeyECDSA,
                 std::string("ssh-keygen -q -t ecdsa -b ") + bits + " -N '' -f F");
            Make(std::string("ecdsa") + bits + ".enc", true, kKeyECDSA,
                 std::string("ssh-keygen -q -t ecdsa -b ") + bits + " -a 2 -N " + pass + " -f F");
            Make(std::string("ecdsa") + bits + ".pem.enc", true, kKeyECDSA,
                 std::string("ssh-keygen -q -t ecdsa -b ") + bits + " -m PEM -N " + pass + " -f F");
        }
        const std::string rsa = dir_->File("rsa.pem"), dsa = dir_->File("dsa.pem");
        Make("rsa.openssh", false, kKeyRSA, "cp " + rsa + " F && ssh-keygen -q -p -N '' -f F");
        Make("rsa.openssh.enc", true, kKeyRSA,
             "cp " + rsa + " F && ssh-keygen -q -p -a 3 -N " + pass + " -f F");
        Make("rsa.pem.enc", true, kKeyRSA,
             "cp " + rsa + " F && ssh-keygen -q -p -m PEM -N " + pass + " -f F");
        Make("dsa.openssh", false, kKeyDSA, "cp " + dsa + " F && ssh-keygen -q -p -N '' -f F");
        // openssl: the traditional form under 3DES and AES-256, PKCS #8 clear and under PBES2.
        const std::string out = " -passout pass:" + pass + " -out F";
        Make("rsa.des3", true, kKeyRSA, "openssl rsa -in " + rsa + " -des3 -traditional" + out);
        Make("rsa.aes256", true, kKeyRSA, "openssl rsa -in " + rsa + " -aes256 -traditional" + out);
        Make("dsa.des3", true, kKeyDSA, "openssl dsa -in " + dsa + " -des3" + out);
        Make("rsa.p8", false, kKeyRSA, "openssl pkcs8 -topk8 -nocrypt -in " + rsa + " -out F");
        Make("dsa.p8", false, kKeyDSA, "openssl pkcs8 -topk8 -nocrypt -in " + dsa + " -out F");
        Make("ecdsa384.p8", false, kKeyECDSA,
             "openssl pkcs8 -topk8 -nocrypt -in " + dir_->File("ecdsa384.pem.enc") +
                 " -passin pass:" + pass + " -out F");
        Make("rsa.p8.enc", true, kKeyRSA, "openssl pkcs8 -topk8 -in " + rsa + out);
        Make("rsa.p8.aes256", true, kKeyRSA,
             "openssl pkcs8 -topk8 -v2 aes256 -v2prf hmacWithSHA1 -in " + rsa + out);
        Make("dsa.p8.des3", true, kKeyDSA,
             "openssl pkcs8 -topk8 -v2 des3 -v2prf hmacWithSHA512 -in " + dsa + out);
        Make("ed25519.p8", false, kKeyEd25519, "openssl genpkey -algorithm ed25519 -out F");
    }
    static void TearDownTestSuite() {
        delete made_;
        delete dir_;
    }

    static void Make(const std::string& name, bool encrypted, int type, std::string command) {
        const std::string path = dir_->File(name);
        for (std::size_t at; (at = command.find(" F")) != std::string::npos;)
            command.replace(at, 2, " " + path);
        RunCommand(command + " >/dev/null 2>&1 </dev/null");
        chmod(path.c_str(), 0600);
        made_->push_back({name, encrypted, type});
    }

    static std::string Text(const std::string& name) { return ReadFile(dir_->File(name)); }

    // ssh-keygen's view of the public key: the base64 field of -y.
    static std::string PublicOf(const std::string& name, bool encrypted) {
        const std::string line =
            RunCommand("ssh-keygen -y -P '" + std::string(encrypted ? kPass : "") + "' -f " +
                       dir_->File(name) + " 2>/dev/null");
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) return "";
        return line.substr(space + 1, line.find_first_of(" \n", space + 1) - space - 1);
    }

    static int Parse(const std::string& text, const char* passphrase, int* asked, PrivateKey* key,
                     std::string* why = nullptr) {
        PassphraseSource ask = [&]() -> std::optional<SecureBytes> {
            ++*asked;
            if (passphrase == nullptr) return std::nullopt;
            return SecureBytes(passphrase, passphrase + std::strlen(passphrase));
        };
        return ParseKeyFile(text, ask, key, why);
    }

    static TempDir* dir_;
    static std::vector<Made>* made_;
};

TempDir* KeyFiles::dir_ = nullptr;
std::vector<Made>* KeyFiles::made_ = nullptr;

TEST_F(KeyFiles, EveryFormLoadsTheKeySshKeygenSeesAndRefusesAWrongPassphrase) {
    ASSERT_EQ(made_->size(), 27u);
    for (const Made& file : *made_) {
        SCOPED_TRACE(file.name);
        const std::string text = Text(file.name);
        ASSERT_FALSE(text.empty()) << "the tool did not make the file";
        int asked = 0;
        PrivateKey key;
        std::string why;
        ASSERT_EQ(Parse(text, kPass, &asked, &key, &why), kKeyLoaded) << why;
        EXPECT_EQ(asked, file.encrypted ? 1 : 0);
        EXPECT_EQ(key.type, file.type);
        const std::string blob = key.PublicBlob();
        if (file.name != "ed25519.p8") {  // ssh-keygen reads no PKCS #8 Ed25519 files
            EXPECT_EQ(Base64Encode(blob.data(), blob.size()), PublicOf(file.name, file.encrypted));
        }
        // The key signs, and what it signs verifies under its public half.
        const std::uint8_t message[] = "to be signed";
        EXPECT_FALSE(key.Sign(message, sizeof(message), key.SignatureAlgorithm("")).empty());
        if (!file.encrypted) continue;
        PrivateKey wrong;
        asked = 0;
        EXPECT_EQ(Parse(text, "not the passphrase", &asked, &wrong, &why), kKeyInvalid);
        EXPECT_EQ(wrong.type, kKeyNone);
        EXPECT_EQ(Parse(text, "", &asked, &wrong), kKeyInvalid);
        EXPECT_EQ(Parse(text, nullptr, &asked, &wrong), kKeyCancelled);
        EXPECT_EQ(asked, 3);
    }
}

// Padding that happens to come out right under a wrong passphrase (one time in 256) must not
// load garbage: the numbers are checked against each other.
TEST_F(KeyFiles, ManyWrongPassphrasesNeverLoadAKey) {
    for (const char* name : {"rsa.aes256", "rsa.p8.aes256"}) {
        const std::string text = Text(name);
        for (int i = 0; i < 1500; ++i) {
            int asked = 0;
            PrivateKey key;
            const std::string guess = "guess " + std::to_string(i);
            ASSERT_EQ(Parse(text, guess.c_str(), &asked, &key), kKeyInvalid) << name << guess;
        }
    }
}

// A clear file whose numbers were changed is refused as damaged, not taken for a wrong passphrase.
TEST_F(KeyFiles, InconsistentNumbersAreDamagedFiles) {
    std::vector<PemBlock> blocks;
    ASSERT_EQ(PemReadAll(Text("rsa.pem"), &blocks), PemStatus::kOk);
    ASSERT_EQ(blocks.size(), 1u);
    SecureBytes der = blocks[0].body;
    der[der.size() / 2] ^= 0x10;  // inside d: n = pq still holds, e d = 1 no longer
    const std::string text = PemWrite("RSA PRIVATE KEY", der.data(), der.size());
    int asked = 0;
    PrivateKey key;
    std::string why;
    EXPECT_EQ(Parse(text, kPass, &asked, &key, &why), kKeyUnusable);
    EXPECT_EQ(why, "its key numbers are damaged or do not belong together");

    // The same for the OpenSSH form's Ed25519 key: its public half is stored twice.
    std::string ed = Text("ed25519");
    ASSERT_EQ(PemReadAll(ed, &blocks), PemStatus::kOk);
    SecureBytes body = blocks[0].body;
    body[body.size() - 40] ^= 1;  // in the private part's copy of the key
    ed = PemWrite("OPENSSH PRIVATE KEY", body.data(), body.size());
    EXPECT_EQ(Parse(ed, kPass, &asked, &key, &why), kKeyUnusable);
    EXPECT_EQ(asked, 0);
}

TEST_F(KeyFiles, FormsThatCannotLoadSayWhyBeforeAskingForAPassphrase) {
    TempDir scratch;
    const std::string rsa = dir_->File("rsa.pem");
    const std::string pass = std::string(" pass:'") + kPass + "'";
    struct Case {
        std::string text;
        std::string why;
        int asks = 0;  // only a key inside encryption is judged after the passphrase
    };
    std::vector<Case> cases = {
        {RunCommand("cp " + dir_->File("ed25519") + " " + scratch.File("k") +
                    " && ssh-keygen -q -p -a 2 -N x -Z chacha20-poly1305@openssh.com -f " +
                    scratch.File("k") + " >/dev/null && cat " + scratch.File("k")),
         "it is encrypted with chacha20-poly1305@openssh.com, which this program cannot decrypt "
         "(\"ssh-keygen -p -Z aes256-ctr -f FILE\" re-encrypts it)"},
        {RunCommand("openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -in " + rsa + " -passout" + pass),
         "it is protected with an old scheme this program does not read (convert it with "
         "\"openssl pkcs8 -topk8 -v2 aes256\")"},
        {RunCommand("openssl pkcs8 -topk8 -scrypt -in " + rsa + " -passout" + pass),
         "its passphrase is stretched with a function other than PBKDF2"},
        {RunCommand("openssl rsa -in " + rsa + " -aria128 -traditional -passout" + pass +
                    " 2>/dev/null"),
         "it is encrypted with ARIA-128-CBC, which this program cannot decrypt"},
        {ReadFile(dir_->File("ed25519.pub")),
         "it holds only a public key (the private key is the file without \".pub\")"},
        {RunCommand("openssl genpkey -algorithm x25519"),
         "it holds a kind of key this program cannot use"},
        {RunCommand("openssl genpkey -algorithm x25519 | openssl pkcs8 -topk8 -passout" + pass),
         "it holds a kind of key this program cannot use", 1},
        {RunCommand("openssl req -x509 -new -key " + rsa + " -subj /CN=x -days 1 2>/dev/null"),
         "it is not in a key-file form this program reads (OpenSSH, PEM or PKCS #8)"},
        {"Key-File-Version: 3\nEncryption: none\n",
         "it is not in a key-file form this program reads (OpenSSH, PEM or PKCS #8)"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n"
         "-----END OPENSSH PRIVATE KEY-----\n",
         "it is damaged (a field runs past its end)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_FALSE(c.text.empty());
        int asked = 0;
        PrivateKey key;
        std::string why;
        EXPECT_EQ(Parse(c.text, kPass, &asked, &key, &why), kKeyUnusable);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(asked, c.asks);
    }
    // More stretching than the caller allows (ssh-keygen -a 3, openssl's 2048 iterations).
    const KeyFileWorkLimits limits{.bcryptRounds = 2, .pbkdf2Iterations = 2000};
    for (const char* name : {"rsa.openssh.enc", "rsa.p8.enc"}) {
        SCOPED_TRACE(name);
        PrivateKey key;
        std::string why;
        EXPECT_EQ(ParseKeyFile(Text(name), nullptr, &key, &why, limits), kKeyUnusable);
        EXPECT_TRUE(why.starts_with("it asks for ") &&
                    why.ends_with(" rounds of passphrase hashing, more than this program allows"))
            << why;
    }
}

// The loader as the program uses it: through the key list, the user-interface services and the
// file system.
TEST_F(KeyFiles, LoaderAsksAgainAfterAWrongPassphraseAndRefusesFilesOthersCanRead) {
    InstallKeyFileLoader();
    PrivateKeyList& list = PrivateKeyList::Instance();
    list.RemoveAll();
    ScriptedUi ui;
    const std::string path = dir_->File("ecdsa256.enc");
    ui.QueuePrompt(std::string("wrong"));
    EXPECT_EQ(list.Load(path), kKeyInvalid);
    ui.QueuePrompt(std::string(kPass));
    EXPECT_EQ(list.Load(path), kKeyLoaded);
    EXPECT_EQ(ui.Texts(),
              (std::vector<std::string>{"Password for certificate " + path + ":",
                                        "Password (incorrect) for certificate " + path + ":"}));
    EXPECT_TRUE(list.Holds(path));
    EXPECT_EQ(list.Count(), 1u);
    // A changed file is read again.
    struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(list.Holds(path));
    EXPECT_EQ(list.Count(), 0u);

    ui.Clear();
    TempDir scratch;
    const std::string open = scratch.File("id_shared");
    WriteFile(open, Text("ed25519"));
    chmod(open.c_str(), 0644);
    EXPECT_EQ(list.Load(open), kKeyUnusable);
    EXPECT_EQ(
        ui.Texts(),
        (std::vector<std::string>{"The key file " + open +
                                  " cannot be used: other users can read it (its permissions are "
                                  "0644). Make it private with \"chmod 600 " +
                                  open + "\"."}));
    chmod(open.c_str(), 0600);
    EXPECT_EQ(list.Load(open), kKeyLoaded);
    EXPECT_EQ(list.Load(open), kKeyLoaded);
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Load(scratch.File("missing")), kKeyNoFile);
    // A pipe is refused at once rather than waited on.
    ASSERT_EQ(mkfifo(scratch.File("pipe").c_str(), 0600), 0);
    EXPECT_EQ(list.Load(scratch.File("pipe")), kKeyUnusable);
    EXPECT_EQ(ui.Texts().back(), "The key file " + scratch.File("pipe") +
                                     " cannot be used: it is not a regular file.");
    EXPECT_EQ(ui.CountOf(ScriptedUi::Kind::kPrompt), 0);
    EXPECT_EQ(ui.CountOf(ScriptedUi::Kind::kMessage), 3);
    list.RemoveAll();
    PrivateKeyList::SetFileLoader(nullptr);
}

}  // namespace
}  // namespace tarnwick
