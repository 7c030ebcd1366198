/*
 * Tests TFrameHookList on hook libraries from the test data: the order in which hooks run, sharing
 * of one loaded library, when Configure is required, error codes with their log lines, where a
 * bare library name is searched, and a region invert. The fixture records every log message in
 * lines, so a test can read lines.back() right after a failing Add.
 */
#include "runtime/FrameHook.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "TestSupport.h"
#include "runtime/FFLog.h"
#include "runtime/platform/Library.h"

namespace qv {
namespace {

// Builds <test data>/hooks/lib<name><module suffix>.
std::string Hook(const char* name) { return test::TestDataDir() + "/hooks/lib" + name + test::kModuleSuffix; }

class FrameHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadSystemLibraries());
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetOnLog([this](const TLogSender*, std::uint64_t, TLogLevel, const std::string& m) { lines.push_back(m); });
  }
  // The handler captures this, so it is removed before the fixture is destroyed.
  void TearDown() override { FFLogger().SetOnLog(nullptr); }

  std::vector<std::string> lines;
  std::uint8_t pixels[16 * 8] = {};
  // One plane of 16 bytes per row over pixels, which gives a 16 by 8 picture.
  QvHookPicture Picture() { return {{pixels, nullptr, nullptr, nullptr}, {16, 0, 0, 0}}; }
};

TEST_F(FrameHookTest, HooksRunInTheOrderAddedAndShareOneLoadedLibrary) {
  const std::size_t before = FrameHookLibraryCount();
  TFrameHookList hooks;
  ASSERT_EQ(hooks.Add({Hook("stamp_hook"), "1"}), 0);
  ASSERT_EQ(hooks.Add({Hook("stamp_hook"), "2"}), 0);  // same library, its own context
  EXPECT_EQ(FrameHookLibraryCount(), before + 1);
  pixels[0] = 3;
  QvHookPicture pic = Picture();
  hooks.Process(pic, 0, 16, 8, 0);
  // 16 = (3 * 2 + 1) * 2 + 2. Running hook "2" before hook "1" would give (3 * 2 + 2) * 2 + 1 =
  // 17, so the value checks the order in which the hooks were added.
  EXPECT_EQ(pixels[0], (3 * 2 + 1) * 2 + 2);

  ASSERT_TRUE(test::LibraryLoaded(Hook("stamp_hook")));
  // A reference of our own keeps the library loaded while its stamp_hook_released counter is read;
  // 2 means both contexts were released.
  void* lib = platform::OpenLibrary(Hook("stamp_hook"));
  ASSERT_NE(lib, nullptr);
  auto released = reinterpret_cast<int (*)()>(platform::LibrarySymbol(lib, "stamp_hook_released"));
  ASSERT_NE(released, nullptr);
  hooks.Release();
  EXPECT_TRUE(hooks.Empty());
  EXPECT_EQ(released(), 2);
  platform::CloseLibrary(lib);  // our own reference only; the cache keeps it loaded
  EXPECT_TRUE(test::LibraryLoaded(Hook("stamp_hook")));
}

TEST_F(FrameHookTest, ConfigureIsOptionalOnlyWithoutArguments) {
  TFrameHookList hooks;
  EXPECT_EQ(hooks.Add({Hook("bare_hook")}), 0);
  QvHookPicture pic = Picture();
  hooks.Process(pic, 0, 16, 8, 0);
  EXPECT_EQ(pixels[0], 1);
  // The same library that loads without arguments is refused once an argument needs Configure.
  EXPECT_EQ(hooks.Add({Hook("bare_hook"), "x"}), kHookMissingExport);
  EXPECT_EQ(lines.back(), "Failed to find Configure entrypoint in " + Hook("bare_hook"));
}

TEST_F(FrameHookTest, RefusalsCarryTheirCodesAndLines) {
  TFrameHookList hooks;
  EXPECT_EQ(hooks.Add({Hook("no_process_hook")}), kHookMissingExport);
  EXPECT_EQ(lines.back(), "Failed to find Process entrypoint in " + Hook("no_process_hook"));
  EXPECT_EQ(hooks.Add({Hook("refusing_hook"), "a"}), kHookConfigureRefused);
  EXPECT_EQ(lines.back(), "Failed to Configure " + Hook("refusing_hook"));
  EXPECT_EQ(hooks.Add({Hook("no_such_hook")}), kHookNotLoadable);
  EXPECT_NE(lines.back().find("no_such_hook"), std::string::npos) << lines.back();
  EXPECT_TRUE(hooks.Empty());
}

TEST_F(FrameHookTest, ABareNameIsFoundBesideTheProgramButNotInTheWorkingFolder) {
  namespace fs = std::filesystem;
  const std::string name = "libqv_beside_" + std::to_string(getpid()) + test::kModuleSuffix;
  const fs::path beside = test::Utf8Path(test::ProgramFolder()) / name;
  test::CopyFileOver(Hook("bare_hook"), beside);
  TFrameHookList hooks;
  const int found = hooks.Add({name});
  // The error code is ignored because the file may still be locked while the library is loaded.
  std::error_code ec;  // Windows keeps a loaded library's file
  fs::remove(beside, ec);
  EXPECT_EQ(found, 0);

  const fs::path work = fs::temp_directory_path() / ("qv_hook_cwd_" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::string plantedName = std::string("libqv_cwd_hook") + test::kModuleSuffix;
  test::CopyFileOver(Hook("bare_hook"), work / plantedName);
  const fs::path old = fs::current_path();
  fs::current_path(work);
  const int planted = hooks.Add({plantedName});
  fs::current_path(old);
  fs::remove_all(work, ec);
  // The same library under a bare name in the working folder is not found.
  EXPECT_EQ(planted, kHookNotLoadable);
}

TEST_F(FrameHookTest, InvertsTheConfiguredRegion) {
  TFrameHookList hooks;
  ASSERT_EQ(hooks.Add({Hook("invert_hook"), "2", "1", "3", "2"}), 0);
  for (auto& p : pixels) p = 10;
  QvHookPicture pic = Picture();
  hooks.Process(pic, 0, 16, 8, 40000);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      // The arguments select columns 2 to 4 and rows 1 to 2; inverting turns 10 into 255 - 10 =
      // 245 there and leaves every other byte at 10.
      ASSERT_EQ(pixels[y * 16 + x], inside ? 245 : 10) << x << "," << y;
    }
}

}  // namespace
}  // namespace qv
