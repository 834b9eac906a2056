#include "agent/deployment_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/files.h"
#include "test_support.h"

namespace kv::agent {
namespace {

using testing::readWholeFile;
using testing::TempFolder;
using testing::writeFile;

const std::string kToken = "kvp_" + std::string(48, 'c');
const std::string kRefusal = "deployment record is not owned and protected by the system";

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the permission, set-id and sticky bits and drops the file type.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Points the record file into a temporary folder for one test.
class DeploymentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before saved_ is filled. TearDown still runs, and the empty
    // saved_ tells it that there is no path to restore.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the record must be owned by user 0";
    saved_ = deploymentFile;
    folder_ = root_ / "Library/Application Support/Kestrovane";
    deploymentFile = folder_ + "/deployment.json";
  }
  void TearDown() override {
    if (!saved_.empty()) deploymentFile = saved_;
  }

  // Runs the command and returns what it printed. The status goes through the pointer, so a test
  // can check that a failure printed nothing.
  std::string commandOutput(Status* error) {
    std::FILE* out = std::tmpfile();
    *error = deploymentCommand(out);
    return testing::readAndClose(out);
  }

  TempFolder root_;
  std::string folder_;
  std::string saved_;
};

TEST_F(DeploymentStore, RootOwnedAcceptsOnlyProtectedFilesOfTheRightType) {
  const std::string dir = root_ / "dir";
  const std::string file = root_ / "file";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  writeFile(file, "{}");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool ok;
  };
  // Only write access for group or others counts against the mode: 0775 fails on bit 0020 and 0757
  // on bit 0002. The owner must be user 0, while the group may be any.
  const Case cases[] = {
      {"0755", 0755, 0, 0, true},
      {"owner bits, set-id and sticky bits ignored", 07700, 0, 0, true},
      {"any group", 0755, 0, 4321, true},
      {"group-writable", 0775, 0, 0, false},
      {"other-writable", 0757, 0, 0, false},
      {"owned by another user", 0755, 65534, 0, false},
  };
  for (const Case& c : cases) {
    for (const auto& [path, type] : {std::pair{dir, FileType::Directory}, std::pair{file, FileType::Regular}}) {
      // The owner is set before the mode because chown can clear the set-id bits, which the 07700
      // case needs in place.
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      EXPECT_EQ(rootOwned(path, type).message(), c.ok ? "" : kRefusal) << c.name << " " << path;
    }
  }
  // The last case left both paths owned by another user. Without this reset the type checks below
  // would be refused for the owner and prove nothing about the type.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  EXPECT_EQ(rootOwned(dir, FileType::Regular).message(), kRefusal);
  EXPECT_EQ(rootOwned(file, FileType::Directory).message(), kRefusal);
  // The target is an acceptable file, so the refusal shows that the link itself is examined and
  // not followed.
  const std::string link = root_ / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(rootOwned(link, FileType::Regular).message(), kRefusal);
  const std::string fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(rootOwned(fifo, FileType::Regular).message(), kRefusal);

  // A missing path is told apart from a refused one, so callers can treat "no record" as a normal
  // state.
  const Status missing = rootOwned(root_ / "missing", FileType::Regular);
  EXPECT_TRUE(missing.notFound());
  EXPECT_EQ(missing.message(), "lstat " + root_.path() + "/missing: no such file or directory");
}

TEST_F(DeploymentStore, StoresLoadsAndRemovesTheRecord) {
  Status error;
  EXPECT_EQ(commandOutput(&error), "{\"present\":false}\n");  // no folder at all
  EXPECT_TRUE(error.ok());

  Deployment record;
  record.Version = 1;
  record.Server = "https://kv.example";
  record.Token = kToken;
  ASSERT_TRUE(storeDeployment(record).ok());
  EXPECT_EQ(modeOf(folder_), 0755u);
  EXPECT_EQ(modeOf(deploymentFile), 0644u);
  EXPECT_EQ(readWholeFile(deploymentFile),
            R"({"version":1,"server":"https://kv.example","token":")" + kToken + R"(","hostOnly":false})");
  // Counts the folder's entries; one means that just the record itself is there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1);  // no temporary left
  EXPECT_EQ(commandOutput(&error), R"({"present":true,"version":1,"server":"https://kv.example","token":")" + kToken +
                                       "\",\"hostOnly\":false}\n");

  ASSERT_TRUE(deprovision().ok());
  EXPECT_FALSE(std::filesystem::exists(deploymentFile));
  EXPECT_TRUE(std::filesystem::is_directory(folder_));
  // Removing a record that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(deprovision().ok());
  EXPECT_EQ(commandOutput(&error), "{\"present\":false}\n");
}

TEST_F(DeploymentStore, ReportsAStoredRecordNormalisedAndLenientlyRead) {
  ASSERT_EQ(std::filesystem::create_directories(folder_), true);
  // Keys are in mixed case, the server has an upper-case scheme and a trailing slash, and the
  // group has loose spaces. The report must show the clean values and drop the unknown key.
  writeFile(deploymentFile, R"({"Version":1,"SERVER":"HTTPS://kv.example/","token":")" + kToken +
                                R"(","group":"  a   b ","unknown":{"x":[1]},"hostonly":true})");
  Status error;
  EXPECT_EQ(commandOutput(&error), R"({"present":true,"version":1,"server":"https://kv.example","token":")" + kToken +
                                       "\",\"group\":\"a b\",\"hostOnly\":true}\n");
  EXPECT_TRUE(error.ok());
}

TEST_F(DeploymentStore, RefusesUnsafeOversizedOrDamagedRecords) {
  ASSERT_EQ(std::filesystem::create_directories(folder_), true);
  const std::string valid = R"({"version":1,"server":"https://kv.example","token":")" + kToken + "\"}";
  Status error;

  writeFile(deploymentFile, valid + std::string(kDeploymentSizeMax - valid.size(), ' '));
  EXPECT_NE(commandOutput(&error), "");
  EXPECT_TRUE(error.ok()) << error.message();

  writeFile(deploymentFile, valid + std::string(kDeploymentSizeMax + 1 - valid.size(), ' '));
  EXPECT_EQ(commandOutput(&error), "");
  EXPECT_EQ(error.message(), "deployment record unreadable");

  writeFile(deploymentFile, R"({"version":1,"server":"https://kv.example","token":"kvp_1"})");
  commandOutput(&error);
  EXPECT_EQ(error.message(), "stored deployment is invalid");

  writeFile(deploymentFile, "{\"version\":1,");
  commandOutput(&error);
  EXPECT_FALSE(error.ok());
  EXPECT_NE(error.message(), "deployment record unreadable");  // the reader's own message

  std::string deep(5000, '[');
  writeFile(deploymentFile, deep);
  commandOutput(&error);
  EXPECT_FALSE(error.ok());

  writeFile(deploymentFile, valid);
  ASSERT_EQ(::chmod(folder_.c_str(), 0775), 0);
  commandOutput(&error);
  EXPECT_EQ(error.message(), kRefusal);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);

  const std::string elsewhere = root_ / "elsewhere.json";
  writeFile(elsewhere, valid);
  std::filesystem::remove(deploymentFile);
  ASSERT_EQ(::symlink(elsewhere.c_str(), deploymentFile.c_str()), 0);
  commandOutput(&error);
  EXPECT_EQ(error.message(), kRefusal);
}

TEST_F(DeploymentStore, StoringRefusesAnUnprotectedFolderAndKeepsTheOldRecord) {
  ASSERT_EQ(std::filesystem::create_directories(folder_), true);
  writeFile(deploymentFile, "old");
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  Deployment record;
  record.Version = 1;
  // The record has no server or token, yet the folder is what gets reported. The old content must
  // survive the refused write.
  EXPECT_EQ(storeDeployment(record).message(), kRefusal);
  EXPECT_EQ(readWholeFile(deploymentFile), "old");
}

// Changes the effective user for one scope; the real user stays root, so
// the change can be undone.
class EffectiveUser {
 public:
  explicit EffectiveUser(uid_t uid) { ok_ = ::seteuid(uid) == 0; }
  ~EffectiveUser() {
    // Switches back only if the constructor's change worked. Getting root back is allowed because
    // the real user id was never changed.
    if (ok_) (void)::seteuid(0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

TEST_F(DeploymentStore, WritingNeedsTheAdministrator) {
  {
    // The block ends the switch before the fixture cleans up, and before the check below looks at
    // the folder as root.
    EffectiveUser nobody(65534);
    ASSERT_TRUE(nobody.ok());
    Deployment record;
    EXPECT_EQ(storeDeployment(record).message(), "provisioning requires root (the installer)");
    EXPECT_EQ(deprovision().message(), "removing the deployment requires root");
    // The token is well formed, so the arguments parse and the call gets as far as the check for
    // root.
    EXPECT_EQ(provisionCommand({"--token", kToken}).message(), "provisioning requires root (the installer)");
  }
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(DeploymentStore, FoldersItCreatesAreOpenToEveryReaderWhateverTheUmask) {
  // Provisioning under an installer's umask of 077: the folders created for
  // the record must still let every user read it; folders that were there
  // keep their mode.
  const std::string library = root_ / "Library";
  ASSERT_EQ(::mkdir(library.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
  const mode_t saved = ::umask(077);
  Deployment record;
  record.Version = 1;
  record.Server = "https://kv.example";
  record.Token = kToken;
  const Status stored = storeDeployment(record);
  ::umask(saved);
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(modeOf(root_.path()), 0711u);
  EXPECT_EQ(modeOf(library), 0711u);
  EXPECT_EQ(modeOf(library + "/Application Support"), 0755u);
  EXPECT_EQ(modeOf(folder_), 0755u);
  EXPECT_EQ(modeOf(deploymentFile), 0644u);

  EffectiveUser nobody(65534);
  ASSERT_TRUE(nobody.ok());
  Status error;
  EXPECT_EQ(commandOutput(&error), R"({"present":true,"version":1,"server":"https://kv.example","token":")" + kToken +
                                       "\",\"hostOnly\":false}\n");
  EXPECT_TRUE(error.ok()) << error.message();
}

TEST(MakeFolders, GivesEachFolderItCreatesExactlyTheModeAsked) {
  testing::TempFolder root;
  const mode_t saved = ::umask(077);
  const Status made = makeFolders(root / "a/b/c", 0755);
  const Status again = makeFolders(root / "a/b/c", 0700);
  const Status closed = makeFolders(root / "a/d", 0700);
  ::umask(saved);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(again.ok() && closed.ok());
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(root / folder), 0755u) << folder;
  EXPECT_EQ(modeOf(root / "a/d"), 0700u);
  EXPECT_EQ(modeOf(root.path()), 0700u);  // there before: untouched

  writeFile(root / "file", "x");
  EXPECT_FALSE(makeFolders(root / "file", 0755).ok());
  EXPECT_FALSE(makeFolders(root / "file/sub", 0755).ok());
}

}  // namespace
}  // namespace kv::agent
