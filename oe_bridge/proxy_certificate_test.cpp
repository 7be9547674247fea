// The proxy's own certificate: made once, kept private, reused, and made
// again only when what is kept cannot be used.
#include "oe_bridge/proxy_certificate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace ostrella::oe {
namespace {

// Permission bits only, with 07777 masking out the file-type bits; 0 when stat fails, so a missing
// file fails the comparison.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ProxyCertificateTest, IsMadeOncePrivateAndReused) {
  testing::TempDir dir;
  // Neither level exists yet, so create_directories and the 0700 chmod both run.
  const auto folder = dir.path() / "config" / "ostrella";
  auto first = loadOrCreateCertificate(folder);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->replaced.empty());
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(first->keyFile), 0600u);
  EXPECT_EQ(first->keyFile, folder / "pop3-proxy.key");
  EXPECT_EQ(first->certificateFile, folder / "pop3-proxy.crt");
  EXPECT_TRUE(first->pem.starts_with("-----BEGIN CERTIFICATE-----"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);

  // The second call loads instead of creating: the same DER comes back and no replacement reason
  // is given.
  auto again = loadOrCreateCertificate(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->der, first->der);
  EXPECT_TRUE(again->replaced.empty());
}

TEST(ProxyCertificateTest, ProgramsStartingAtOnceMakeOnePair) {
  testing::TempDir dir;
  const auto folder = dir.path() / "ostrella";
  // Six threads race on a folder that does not exist yet; a slot stays empty when its call failed.
  std::vector<std::string> ders(6);
  {
    // The jthreads join when this block ends, so every slot has been written before the checks
    // below run.
    std::vector<std::jthread> threads;
    for (auto& der : ders)
      threads.emplace_back([&] {
        if (auto made = loadOrCreateCertificate(folder)) der = made->der;
      });
  }
  for (const auto& der : ders) {
    EXPECT_FALSE(der.empty());
    // All slots equal to the first means every thread got the one pair made under the folder lock.
    EXPECT_EQ(der, ders.front());
  }
}

TEST(ProxyCertificateTest, WhatCannotBeUsedIsMadeAgainAndSaysWhy) {
  struct {
    const char* name;
    std::function<void(const ProxyCertificate&)> spoil;
    std::string why;
  } cases[] = {
      {"key missing", [](const ProxyCertificate& c) { std::filesystem::remove(c.keyFile); }, ""},
      {"certificate garbled", [](const ProxyCertificate& c) { std::ofstream(c.certificateFile) << "garbage"; },
       "cannot read"},
      {"key of another pair",
       [](const ProxyCertificate& c) {
         // A second folder supplies a valid key that does not match the kept certificate; that
         // folder goes away when the lambda returns, after the copy.
         testing::TempDir other;
         auto pair = loadOrCreateCertificate(other.path());
         std::filesystem::copy_file(pair->keyFile, c.keyFile, std::filesystem::copy_options::overwrite_existing);
       },
       "does not match its key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto first = loadOrCreateCertificate(dir.path());
    ASSERT_TRUE(first);
    c.spoil(*first);
    auto again = loadOrCreateCertificate(dir.path());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NE(again->der, first->der);
    // A missing file reads as not found, so the new pair carries no reason; a spoiled one carries
    // load's message.
    if (c.why.empty()) EXPECT_TRUE(again->replaced.empty());
    else EXPECT_NE(again->replaced.find(c.why), std::string::npos) << again->replaced;
    // The new key is written through writeAtomically with 0600 again.
    EXPECT_EQ(modeOf(again->keyFile), 0600u);
  }
}

TEST(ProxyCertificateTest, FingerprintsInTheFormMailProgramsTake) {
  // The DER of a known text: digests checked against coreutils' sums.
  const std::string der = "abc";
  EXPECT_EQ(certificateFingerprint(der, "SHA256"),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
  EXPECT_EQ(certificateFingerprint(der, "SHA1"), "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D");
  EXPECT_EQ(certificateFingerprint(der, "MD5"), "90:01:50:98:3C:D2:4F:B0:D6:96:3F:7D:28:E1:7F:72");
  // An unknown digest name gives an empty string rather than an error.
  EXPECT_EQ(certificateFingerprint(der, "NO-SUCH-DIGEST"), "");
}

TEST(ProxyCertificateTest, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // A path under a regular file cannot be created, so create_directories fails and the message
  // names the folder.
  auto made = loadOrCreateCertificate(dir.path() / "file" / "ostrella");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message.find("ostrella"), std::string::npos);
}

}  // namespace
}  // namespace ostrella::oe
