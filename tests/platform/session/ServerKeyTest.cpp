// The server's key pair for encrypted parameters: created on first use with
// private modes, once however many processes ask at the same time, never
// by a decryption, and an unusable key refused and kept as it is.
#include "platform/session/CryptoTestUtil.h"

namespace {

using namespace VELA::Test;

const std::set<std::string> kKeyFiles = {".lock", "param_rsa.pem", "param_rsa.pub.pem"};

class ServerKey : public RootTest {
protected:
    std::string KeyDir() const { return In("/var/lib/vela/keys"); }
};

// Processes that ask at the same time all get the one key pair made.
TEST_F(ServerKey, CreatedOnceOnFirstUseWithPrivateModes)
{
    const mode_t old = umask(0277);  // the modes must not depend on the umask
    const Gate gate;
    Children children(4, [&](int i) {
        gate.Wait();
        std::string pem;
        const int rc = VelaCgiPublicKeyPEM(pem);
        std::ofstream(In("/child" + std::to_string(i))) << pem;
        return rc == 0 ? 0 : 1;
    });
    for (int i = 0; i < 4; ++i) {
        gate.Post();  // all children start at once
    }
    EXPECT_EQ(std::vector<int>(4, 0), children.Wait());
    umask(old);
    const std::string pem = ReadText(KeyDir() + "/param_rsa.pub.pem");
    EXPECT_EQ(0, pem.find("-----BEGIN PUBLIC KEY-----\n"));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pem, ReadText(In("/child" + std::to_string(i)))) << i;
    }
    EXPECT_EQ(0700u, Mode(KeyDir()));
    EXPECT_EQ(0600u, Mode(KeyDir() + "/param_rsa.pem"));
    EXPECT_EQ(0644u, Mode(KeyDir() + "/param_rsa.pub.pem"));
    EXPECT_EQ(0600u, Mode(KeyDir() + "/.lock"));
    EXPECT_EQ(kKeyFiles, Names(KeyDir()));
    EXPECT_EQ(0, ReadText(KeyDir() + "/param_rsa.pem").find("-----BEGIN PRIVATE KEY-----\n"));

    const Ran text = RunTool({"openssl", "pkey", "-in", KeyDir() + "/param_rsa.pem", "-noout", "-text"});
    EXPECT_NE(std::string::npos, text.out.find("Private-Key: (3072 bit")) << text.out.substr(0, 80);
    EXPECT_EQ(pem, RunTool({"openssl", "pkey", "-in", KeyDir() + "/param_rsa.pem", "-pubout"}).out);
    std::string again;
    ASSERT_EQ(0, VelaCgiPublicKeyPEM(again));
    EXPECT_EQ(pem, again);
}

TEST_F(ServerKey, DecryptionNeverCreatesAKeyPair)
{
    LogCapture log;
    std::string text(512, 'A');  // the size of a 3072-bit ciphertext
    EXPECT_EQ(-1, VelaCgiDecryptParam(text));
    char key[33];
    EXPECT_EQ(-1, VELACloudServiceHubtokenGenerateToken(text.c_str(), key, sizeof(key)));
    EXPECT_EQ(0u, Mode(In("/var")));
    EXPECT_TRUE(log.Contains("no key pair for encrypted parameters"));
    ASSERT_EQ(0, system(("mkdir -p -m 0700 " + KeyDir()).c_str()));
    EXPECT_EQ(-1, VelaCgiDecryptParam(text));
    EXPECT_TRUE(DirEntries(KeyDir()).empty());
}

TEST_F(ServerKey, UnusableKeyFailsClosedAndIsKeptAsIs)
{
    TempDir keys;
    const std::string weak = OpensslKey(keys, "weak.pem", 1024);
    const std::string locked = OpensslKey(keys, "locked.pem", 2048, {"-aes256", "-pass", "pass:secret"});
    const std::string good = OpensslKey(keys, "good.pem", 2048);
    ASSERT_EQ(0, system(("mkdir -p -m 0700 " + KeyDir()).c_str()));
    const std::string priv = KeyDir() + "/param_rsa.pem";
    const struct { std::string content; mode_t mode; const char* log; } cases[] = {
        {"garbage", 0600, "cannot read the private key"}, {weak, 0600, "is not an RSA key of 2048"},
        {locked, 0600, "cannot read the private key"}, {good, 0640, "have mode 0600"},
    };
    for (const auto& c : cases) {
        WriteFile(priv, c.content, c.mode);
        LogCapture log;
        std::string pem = "stale";
        EXPECT_EQ(-1, VelaCgiPublicKeyPEM(pem)) << c.log;
        EXPECT_EQ("", pem);
        EXPECT_TRUE(log.Contains(c.log)) << c.log;
        EXPECT_EQ(c.content, ReadText(priv));  // never replaced
        EXPECT_EQ(0u, Mode(KeyDir() + "/param_rsa.pub.pem"));
    }
    ASSERT_EQ(0, unlink(priv.c_str()));
    ASSERT_EQ(0, symlink((keys.Path() + "/good.pem").c_str(), priv.c_str()));
    std::string pem;
    EXPECT_EQ(-1, VelaCgiPublicKeyPEM(pem));

    // The same key as a plain file with mode 0600 is used as it is.
    ASSERT_EQ(0, unlink(priv.c_str()));
    WriteFile(priv, good, 0600);
    ASSERT_EQ(0, VelaCgiPublicKeyPEM(pem));
    EXPECT_EQ(RunTool({"openssl", "pkey", "-in", keys.Path() + "/good.pem", "-pubout"}).out, pem);
    EXPECT_EQ(good, ReadText(priv));

    // The public key file beside it follows the private key.
    const std::string pub = KeyDir() + "/param_rsa.pub.pem";
    EXPECT_EQ(pem, ReadText(pub));
    EXPECT_EQ(0644u, Mode(pub));
    WriteFile(pub, "stale", 0644);
    ASSERT_EQ(0, VelaCgiPublicKeyPEM(pem));
    EXPECT_EQ(pem, ReadText(pub));
}

}  // namespace
