// The server's key pair for encrypted parameters: created on first use with
// private modes, once however many processes ask at the same time, never
// by a decryption, and an unusable key refused and kept as it is.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/session/CryptoTestUtil.h"
#include "support/TestSupport.h"
#include "vela/cgi.h"
#include "vela/vlibc.h"

namespace {

using namespace VELA::Test;

class ServerKey : public ::testing::Test {
protected:
    ServerKey() : env_("VELA_ROOT", root_.Path().c_str()) { VELA::System::RootReset(); }
    ~ServerKey() override { VELA::System::RootReset(); }
    std::string KeyDir() const { return root_.Path() + "/var/lib/vela/keys"; }
    std::set<std::string> KeyDirEntries() const
    {
        std::set<std::string> names;
        if (DIR* d = opendir(KeyDir().c_str())) {
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                    names.insert(e->d_name);
                }
            }
            closedir(d);
        }
        return names;
    }

    TempDir root_;
    ScopedEnv env_;
};

TEST_F(ServerKey, CreatedOnFirstUseWithPrivateModes)
{
    const mode_t old = umask(0277);  // the modes must not depend on the umask
    std::string pem;
    const int rc = VelaCgiPublicKeyPEM(pem);
    umask(old);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0, pem.find("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_EQ(0700u, Mode(KeyDir()));
    EXPECT_EQ(0600u, Mode(KeyDir() + "/param_rsa.pem"));
    EXPECT_EQ(0644u, Mode(KeyDir() + "/param_rsa.pub.pem"));
    EXPECT_EQ(0600u, Mode(KeyDir() + "/.lock"));
    EXPECT_EQ((std::set<std::string>{".lock", "param_rsa.pem", "param_rsa.pub.pem"}), KeyDirEntries());
    EXPECT_EQ(pem, ReadFile(KeyDir() + "/param_rsa.pub.pem"));
    EXPECT_EQ(0, ReadFile(KeyDir() + "/param_rsa.pem").find("-----BEGIN PRIVATE KEY-----\n"));

    const Ran text = RunTool({"openssl", "pkey", "-in", KeyDir() + "/param_rsa.pem", "-noout", "-text"});
    EXPECT_NE(std::string::npos, text.out.find("Private-Key: (3072 bit")) << text.out.substr(0, 80);
    const Ran pub = RunTool({"openssl", "pkey", "-in", KeyDir() + "/param_rsa.pem", "-pubout"});
    EXPECT_EQ(pem, pub.out);

    std::string again;
    ASSERT_EQ(0, VelaCgiPublicKeyPEM(again));
    EXPECT_EQ(pem, again);
}

TEST_F(ServerKey, ConcurrentFirstUseEndsWithOneKeyPair)
{
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }
            std::string pem;
            const int rc = VelaCgiPublicKeyPEM(pem);
            std::ofstream(root_.Path() + "/child" + std::to_string(i)) << pem;
            _exit(rc == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // all children start at once
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string onDisk = ReadFile(KeyDir() + "/param_rsa.pub.pem");
    ASSERT_FALSE(onDisk.empty());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(onDisk, ReadFile(root_.Path() + "/child" + std::to_string(i))) << i;
    }
    EXPECT_EQ(onDisk, RunTool({"openssl", "pkey", "-in", KeyDir() + "/param_rsa.pem", "-pubout"}).out);
    EXPECT_EQ((std::set<std::string>{".lock", "param_rsa.pem", "param_rsa.pub.pem"}), KeyDirEntries());
}

TEST_F(ServerKey, DecryptionNeverCreatesAKeyPair)
{
    LogCapture log;
    std::string text(512, 'A');  // the size of a 3072-bit ciphertext
    EXPECT_EQ(-1, VelaCgiDecryptParam(text));
    char key[33];
    EXPECT_EQ(-1, VELACloudServiceHubtokenGenerateToken(text.c_str(), key, sizeof(key)));
    EXPECT_EQ(0u, Mode(root_.Path() + "/var"));
    EXPECT_TRUE(log.Contains("no key pair for encrypted parameters"));
    ASSERT_EQ(0, system(("mkdir -p -m 0700 " + KeyDir()).c_str()));
    EXPECT_EQ(-1, VelaCgiDecryptParam(text));
    EXPECT_EQ(std::set<std::string>(), KeyDirEntries());
}

TEST_F(ServerKey, UnusableKeyFailsClosedAndIsKeptAsIs)
{
    TempDir keys;
    const std::string weak = OpensslKey(keys, "weak.pem", 1024);
    const std::string locked = OpensslKey(keys, "locked.pem", 2048, {"-aes256", "-pass", "pass:secret"});
    const std::string good = OpensslKey(keys, "good.pem", 2048);
    ASSERT_EQ(0, system(("mkdir -p -m 0700 " + KeyDir()).c_str()));
    const std::string priv = KeyDir() + "/param_rsa.pem";
    const struct {
        std::string content;
        mode_t mode;
        const char* log;
    } cases[] = {
        {"garbage", 0600, "cannot read the private key"},
        {weak, 0600, "is not an RSA key of 2048"},
        {locked, 0600, "cannot read the private key"},
        {good, 0640, "have mode 0600"},
    };
    for (const auto& c : cases) {
        WriteFile(priv, c.content, c.mode);
        LogCapture log;
        std::string pem = "stale";
        EXPECT_EQ(-1, VelaCgiPublicKeyPEM(pem)) << c.log;
        EXPECT_EQ("", pem);
        EXPECT_TRUE(log.Contains(c.log)) << c.log;
        EXPECT_EQ(c.content, ReadFile(priv));  // never replaced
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
    EXPECT_EQ(good, ReadFile(priv));

    // The public key file beside it follows the private key.
    const std::string pub = KeyDir() + "/param_rsa.pub.pem";
    EXPECT_EQ(pem, ReadFile(pub));
    EXPECT_EQ(0644u, Mode(pub));
    WriteFile(pub, "stale", 0644);
    ASSERT_EQ(0, VelaCgiPublicKeyPEM(pem));
    EXPECT_EQ(pem, ReadFile(pub));
}

}  // namespace
